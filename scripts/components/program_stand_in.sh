#!/bin/sh
# A program of the installed product (launcher, uninstaller, client): it
# appends its name and arguments to "program_journal.jsonl" at the machine
# root and exits with 0.
nl='
'
tab='	'
cr=$(printf '\r')
# js: $1 as a JSON string, backslash, quote and tab escaped, CR and LF
# dropped (a variable, not output: a command substitution is a process).
json_str() {
  s=$1 js=
  while :; do
    case $s in
      *[\\\"$tab$cr$nl]*) ;;
      *) break ;;
    esac
    pre=${s%%[\\\"$tab$cr$nl]*}
    s=${s#"$pre"}
    c=${s%"${s#?}"}
    s=${s#?}
    case $c in
      \\) js=$js$pre'\\' ;;
      \") js=$js$pre'\"' ;;
      "$tab") js=$js$pre'\t' ;;
      *) js=$js$pre ;;
    esac
  done
  js="\"$js$s\""
}

args=
for a in "$@"; do
  json_str "$a"
  args="$args${args:+,}$js"
done
json_str "${PLATFORM_IMAGE_PATH:-$0}"; line="{\"program\":$js,\"arguments\":[$args]"
json_str "${PLATFORM_COMMAND_LINE:-}"; line="$line,\"command_line\":$js"
printf '%s,"time":%s}\n' "$line" "$(date +%s)" >> "${VELTRIS_MACHINE:?the machine root is not set}/program_journal.jsonl"
exit 0
