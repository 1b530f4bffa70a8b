# Fails when an include runs against the arrows below: a library including a
# header of a floor it may not use, a room of src/ including a room it may not
# use, or a library above platform/ including a host system header (POSIX);
# and when a program is started, a library loaded or the shell asked to open
# anything outside the one door (common/process/trusted_start.cc, below); and
# when the units of base/ or of src/install/ include each other in a circle
# (below).
#
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
#
# The floors, bottom up, each with the floors it may include (besides its
# own headers):
#
#   platform    nothing
#   kit         platform                 (the window kit, beside base)
#   base        platform
#   common, downloader, report_sdk       platform base
#   ipc         platform base common downloader report_sdk
#   src         every floor below; the kit only from the rooms that may
#
# The rooms of src/, bottom up, each with the rooms it may include (besides
# its own headers). config/ is the ground floor every room stands on; the
# install pipeline (every room but ui/ and app/) includes no kit header, so
# it builds and tests without the window kit; app/ (start-up) stands on top
# and no room includes it.
#
#   config      nothing
#   report      config
#   store       config report
#   shell       config report
#   diagnosis   config report
#   install     config report store shell
#   ui          config report store shell diagnosis install      + kit
#   app         config report store shell diagnosis install ui   + kit
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is required")
endif()

set(_floors platform kit base common downloader report_sdk ipc src)
set(_floor_platform "")
set(_floor_kit platform)
set(_floor_base platform)
set(_floor_common platform base)
set(_floor_downloader platform base)
set(_floor_report_sdk platform base)
set(_floor_ipc platform base common downloader report_sdk)
set(_floor_src platform base common downloader report_sdk ipc kit)

set(_rooms config report store shell diagnosis install ui app)
set(_room_config "")
set(_room_report config)
set(_room_store config report)
set(_room_shell config report)
set(_room_diagnosis config report)
set(_room_install config report store shell)
set(_room_ui config report store shell diagnosis install kit)
set(_room_app config report store shell diagnosis install ui kit)

set(_faults "")
foreach(_floor ${_floors})
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_floor}/*.h" "${SOURCE_DIR}/${_floor}/*.cc")
  foreach(_file ${_files})
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    set(_room "")
    if(_floor STREQUAL "src")
      if(_rel MATCHES "^src/([^/]+)/")
        set(_room "${CMAKE_MATCH_1}")
      endif()
      if(NOT _room IN_LIST _rooms)
        string(APPEND _faults "  ${_rel}: lies in no room of src/ the table knows\n")
        continue()
      endif()
    endif()
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _inc "${_line}")
      string(REGEX MATCH "^[^/]+" _top "${_inc}")
      if(_top STREQUAL "report")
        set(_top report_sdk)  # the SDK's headers are included as report/...
      endif()
      if(NOT _top IN_LIST _floors)
        continue()  # a library's own header, or a system one in quotes
      endif()
      if(_top STREQUAL _floor AND NOT _floor STREQUAL "src")
        continue()
      endif()
      if(_floor STREQUAL "src")
        # Inside src/: the room's arrows, which also say who uses the kit.
        set(_target "${_top}")
        if(_top STREQUAL "src")
          set(_target "")
          if(_inc MATCHES "^src/([^/]+)/")
            set(_target "${CMAKE_MATCH_1}")
          endif()
          if(_target STREQUAL _room)
            continue()
          endif()
          if(NOT _target IN_LIST _room_${_room})
            string(APPEND _faults "  ${_rel}: ${_inc} (room ${_room} may include: ${_room_${_room}})\n")
          endif()
          continue()
        endif()
        if(_top STREQUAL "kit" AND NOT "kit" IN_LIST _room_${_room})
          string(APPEND _faults "  ${_rel}: ${_inc} (the install pipeline includes no kit header)\n")
          continue()
        endif()
      endif()
      if(NOT _top IN_LIST _floor_${_floor})
        string(APPEND _faults "  ${_rel}: ${_inc} (${_floor} may include: ${_floor_${_floor}})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# No circle among the units of base/ and of src/install/ (a unit is x.h with
# its x.cc): the floor every library stands on, and the install jobs, are
# each built bottom up, each unit on the units below it. The units that
# stand in a circle are those left once every unit that includes none of the
# rest, or that none of the rest includes, is taken away; the includes among
# them are reported.
set(_circle_faults "")
foreach(_folder base src/install)
  set(_units "")
  file(GLOB _unit_files "${SOURCE_DIR}/${_folder}/*.h" "${SOURCE_DIR}/${_folder}/*.cc")
  list(SORT _unit_files)
  string(MAKE_C_IDENTIFIER "${_folder}" _key)
  foreach(_file ${_unit_files})
    get_filename_component(_unit "${_file}" NAME_WE)
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    list(APPEND _units ${_unit})
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${_folder}/[^\"/]+\\.h\"")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^[^\"]*\"${_folder}/([^\"/]+)\\.h\".*$" "\\1" _to "${_line}")
      if(_to STREQUAL _unit)
        continue()
      endif()
      list(APPEND _to_${_key}_${_unit} ${_to})
      list(APPEND _line_${_key}_${_unit}_${_to} "  ${_rel}: ${_folder}/${_to}.h")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _units)
  set(_left ${_units})
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    foreach(_unit ${_left})
      set(_out FALSE)
      foreach(_to ${_to_${_key}_${_unit}})
        if(_to IN_LIST _left)
          set(_out TRUE)
        endif()
      endforeach()
      set(_in FALSE)
      foreach(_from ${_left})
        if(_unit IN_LIST _to_${_key}_${_from})
          set(_in TRUE)
        endif()
      endforeach()
      if(NOT _out OR NOT _in)
        list(REMOVE_ITEM _left ${_unit})
        set(_changed TRUE)
      endif()
    endforeach()
  endwhile()
  foreach(_unit ${_left})
    set(_targets ${_to_${_key}_${_unit}})
    list(REMOVE_DUPLICATES _targets)
    foreach(_to ${_targets})
      if(_to IN_LIST _left)
        list(JOIN _line_${_key}_${_unit}_${_to} "\n" _shown)
        string(APPEND _circle_faults "${_shown}\n")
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
foreach(_floor ${_floors})
  if(_floor STREQUAL "platform")
    continue()
  endif()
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

# One door: every start of a program, every library load and every shell
# open above platform/ passes through common/process/trusted_start.cc, which
# checks where the file lies (an admin-only folder at its real place, held)
# before it starts or loads it. A call of the layer's process-start,
# shell-open, library-load or service-creation functions anywhere else, or a
# construction of the 7z kit's engine library, would bypass that check.
# Comments and string literals are not code.
set(_door_files common/process/trusted_start.cc)
set(_door_calls "CreateProcess[A-Za-z]*|ShellExecute[A-Za-z]*|LoadLibrary[A-Za-z]*|CreateServiceW?|CreateServiceA")
set(_door_faults "")
foreach(_floor base common downloader report_sdk ipc src)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_floor}/*.h" "${SOURCE_DIR}/${_floor}/*.cc")
  foreach(_file ${_files})
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    if(_rel IN_LIST _door_files)
      continue()
    endif()
    file(STRINGS "${_file}" _lines REGEX "(${_door_calls}|Bit7zLibrary)")
    foreach(_line ${_lines})
      string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" _code "${_line}")
      string(REGEX REPLACE "//.*$" "" _code "${_code}")
      string(REGEX REPLACE "/\\*.*\\*/" "" _code "${_code}")
      if(_code MATCHES "(^|[^A-Za-z0-9_])(${_door_calls})([^A-Za-z0-9_]|$)")
        string(STRIP "${_line}" _shown)
        string(APPEND _door_faults "  ${_rel}: ${CMAKE_MATCH_2} (${_shown})\n")
      elseif(_code MATCHES "Bit7zLibrary([ \t]+[A-Za-z_][A-Za-z_0-9]*)?[ \t]*[({]|Bit7zLibrary>[ \t]*[({]")
        string(STRIP "${_line}" _shown)
        string(APPEND _door_faults "  ${_rel}: Bit7zLibrary (${_shown})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_faults)
  message(FATAL_ERROR "Includes that run against the arrows of the library floors or of the "
    "rooms of src/ (cmake/check_layers.cmake lists them):\n${_faults}"
    "Hand the lower floor or room a hook instead, or move the code down to where its users may reach it.")
endif()
if(_circle_faults)
  message(FATAL_ERROR "Includes that close a circle among the units of base/ or of src/install/ (x.h with its x.cc):\n"
    "${_circle_faults}"
    "Hand the lower unit a hook (as base/log_line.h takes the log's sink), or move the code to a unit above "
    "both.")
endif()
if(_posix_faults)
  message(FATAL_ERROR "Host system headers included above platform/:\n${_posix_faults}"
    "Call the platform layer instead (files.h, sockets.h, crt_environment.h, ...).")
endif()
if(_door_faults)
  message(FATAL_ERROR "Starts, loads or shell opens outside the door "
    "(common/process/trusted_start.cc):\n${_door_faults}"
    "Start, load or open through common/process/trusted_start.h, which checks where the file lies.")
endif()
