# Fails when a library includes a header of a floor above its own, or of a
# sibling library on its own floor, or when a library above platform/
# includes a host system header (POSIX). Floors, bottom up:
#   platform <- base <- common, downloader, report_sdk <- ipc <- src
# Inside src, the install pipeline (everything but src/ui) builds without the
# front ends, so only src/ui includes src/ui, and the program's entry file
# (src/app/main.cc), which is the executable on top of both.
#
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is required")
endif()

set(_rank_platform 0)
set(_rank_base 1)
set(_rank_common 2)
set(_rank_downloader 2)
set(_rank_report_sdk 2)
set(_rank_ipc 3)
set(_rank_src 4)
set(_floors platform base common downloader report_sdk ipc src)

set(_faults "")
foreach(_floor ${_floors})
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_floor}/*.h" "${SOURCE_DIR}/${_floor}/*.cc")
  foreach(_file ${_files})
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _inc "${_line}")
      string(REGEX MATCH "^[^/]+" _top "${_inc}")
      if(_top STREQUAL "report")
        set(_top report_sdk)  # the SDK's headers are included as report/...
      endif()
      list(FIND _floors "${_top}" _known)
      if(_known EQUAL -1 OR _top STREQUAL _floor)
        if(_top STREQUAL "src" AND _inc MATCHES "^src/ui/" AND NOT _rel MATCHES "^src/ui/" AND NOT _rel STREQUAL "src/app/main.cc")
          string(APPEND _faults "  ${_rel}: ${_inc} (the pipeline does not include the front ends)\n")
        endif()
        continue()
      endif()
      if(NOT _rank_${_top} LESS _rank_${_floor})
        string(APPEND _faults "  ${_rel}: ${_inc}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# Nothing above platform/ calls POSIX: sockets, mappings, files and
# processes of the machine go through the layer, so its rules (drives,
# hosts map, loopback-only) hold for every caller. A library above it
# includes none of the host's system headers.
set(_posix_headers
  "sys/[^>]*" "unistd\\.h" "fcntl\\.h" "netinet/[^>]*" "arpa/[^>]*" "dirent\\.h" "netdb\\.h"
  "poll\\.h" "pthread\\.h" "spawn\\.h" "dlfcn\\.h" "semaphore\\.h" "termios\\.h" "pwd\\.h"
  "grp\\.h" "link\\.h" "elf\\.h" "ifaddrs\\.h" "net/[^>]*" "linux/[^>]*")
list(JOIN _posix_headers "|" _posix_pattern)
set(_posix_faults "")
foreach(_floor base common downloader report_sdk ipc src)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_floor}/*.h" "${SOURCE_DIR}/${_floor}/*.cc")
  foreach(_file ${_files})
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(${_posix_pattern})>")
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" _inc "${_line}")
      string(APPEND _posix_faults "  ${_rel}: <${_inc}>\n")
    endforeach()
  endforeach()
endforeach()

if(_faults)
  message(FATAL_ERROR "Includes that run up or across the library floors "
    "(platform <- base <- common, downloader, report_sdk <- ipc <- src):\n${_faults}"
    "Hand the lower floor a hook instead, or move the code to its floor.")
endif()
if(_posix_faults)
  message(FATAL_ERROR "Host system headers included above platform/:\n${_posix_faults}"
    "Call the platform layer instead (files.h, sockets.h, crt_environment.h, ...).")
endif()
