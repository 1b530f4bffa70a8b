#!/bin/sh
# A program of the installed product (launcher, uninstaller, client): it
# appends its name and arguments to "program_journal.jsonl" at the machine
# root and exits with 0.
json_str() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/	/\\t/g' | tr -d '\r\n')"
}
args=""
for a in "$@"; do
  [ -n "$args" ] && args="$args,"
  args="$args$(json_str "$a")"
done
printf '{"program":%s,"arguments":[%s],"command_line":%s,"time":%s}\n' \
  "$(json_str "${PLATFORM_IMAGE_PATH:-$0}")" "$args" "$(json_str "${PLATFORM_COMMAND_LINE:-}")" "$(date +%s)" \
  >> "${VELTRIS_MACHINE:?the machine root is not set}/program_journal.jsonl"
exit 0
