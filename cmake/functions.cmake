# Every library target is the set of .cc files of its folder (recursively),
# so adding a source file needs no edit here.
function(veltris_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cc" "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# One test executable per folder under tests/, discovered by CTest.
#
# With VELTRIS_UNITY_TESTS a suite compiles its files in batches of
# VELTRIS_UNITY_BATCH, each batch one translation unit: GoogleTest's and
# nlohmann-json's headers are then parsed, and their templates compiled, once
# per batch instead of once per file. So a test file's file-local names (its
# anonymous namespace) must differ from those of the other files of its
# suite; a file that cannot share a unit (host headers that clash with the
# layer's names) is marked SKIP_UNITY_BUILD_INCLUSION in tests/CMakeLists.txt.
function(veltris_test_suite name dir)
  veltris_glob_sources(_srcs ${dir})
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  veltris_use_pch(${name} veltris_pch_test)
  if(VELTRIS_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRIS_UNITY_BATCH})
  endif()
  veltris_test_entries(${name})
endfunction()

# The CTest entries of a test executable, written after each link by
# cmake/test_batches.cmake: one entry per GoogleTest suite running its cases
# in one process, and one of its own for each slow case that
# scripts/test_costs.txt lists. Until the executable is built, ctest shows
# "<name>_NOT_BUILT" in its place.
function(veltris_test_entries name)
  set(_list "${PROJECT_SOURCE_DIR}/scripts/test_costs.txt")
  set(_script "${PROJECT_SOURCE_DIR}/cmake/test_batches.cmake")
  set(_tests "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>"
      -D "TEST_NAME=${name}"
      -D "OWN_PROCESS_LIST=${_list}"
      -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TIMEOUT=300"
      -D "OUTPUT=${_tests}"
      -P "${_script}"
    VERBATIM)
  # A change of the list or of the script links again, which writes the
  # entries again.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${_list}" "${_script}")
  file(WRITE "${_include}"
    "if(EXISTS \"${_tests}\")\n"
    "  include(\"${_tests}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# One executable per tool: tools/<name>.cc or tools/<name>/*.cc
function(veltris_tool name)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    veltris_glob_sources(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  else()
    set(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cc)
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN})
  veltris_use_pch(${name} veltris_pch_program)
endfunction()

# A library target from the sources of its folder; an INTERFACE target while
# the folder has none yet, so dependants link either way.
function(veltris_library name dir)
  veltris_glob_sources(_srcs ${dir})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
    veltris_use_pch(${name} veltris_pch_product)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# A stand-in shared object: a small library the build produces so that tests
# can place it on a machine where a Windows library would be
# (${PROJECT_BINARY_DIR}/stand_ins/<name>.so).
function(veltris_stand_in_library name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/stand_ins)
endfunction()

# Embeds files into an executable as resources that platform::FindResourceW
# finds by type and name, as Windows finds a program's resources:
#
#   veltris_add_resources(TARGET veltris_install RESOURCES
#     ZIPRES 102 skin.zip          # text type, numeric name
#     CUSTOM 103 engine.dll
#     RT_RCDATA CONFIG data.json   # RT_* type, text name
#     ICON 101 app.ico)            # an icon file: RT_GROUP_ICON 101 + its RT_ICON images
#
# A type is an RT_* name, a number, ICON, or a text; a name is a number or a
# text (letters, digits, '_', '.', '-'; texts compare case-insensitively).
# Relative file paths are taken from the calling folder's source folder. The
# bytes go in with the assembler's .incbin (fast for files of many MB) in a
# source generated for the executable itself, so no linker drops them; that
# source registers them with the platform before main. An ICON's file is read
# when CMake configures (it must exist then; editing it reconfigures); its
# images get RT_ICON ids counting from 1 across the target's icons.
# Call it once per executable, with all of its resources.
function(veltris_add_resources)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET" "RESOURCES")
  if(NOT ARG_TARGET OR NOT ARG_RESOURCES)
    message(FATAL_ERROR "veltris_add_resources: TARGET and RESOURCES are required")
  endif()
  list(LENGTH ARG_RESOURCES _n)
  math(EXPR _rem "${_n} % 3")
  if(NOT _rem EQUAL 0)
    message(FATAL_ERROR "veltris_add_resources: RESOURCES takes <type> <name> <file> triples")
  endif()
  set(_rt_CURSOR 1)
  set(_rt_BITMAP 2)
  set(_rt_ICON 3)
  set(_rt_MENU 4)
  set(_rt_DIALOG 5)
  set(_rt_STRING 6)
  set(_rt_RCDATA 10)
  set(_rt_GROUP_CURSOR 12)
  set(_rt_GROUP_ICON 14)
  set(_rt_VERSION 16)
  set(_rt_HTML 23)
  set(_rt_MANIFEST 24)

  string(MAKE_C_IDENTIFIER "vres_${ARG_TARGET}" _sym)
  set(_asm "")
  set(_decl "")
  set(_table "")
  set(_deps "")
  set(_index 0)
  set(_icon_id 1)
  set(_seen "")
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 3)
    math(EXPR _j "${_i} + 1")
    math(EXPR _k "${_i} + 2")
    list(GET ARG_RESOURCES ${_i} _type)
    list(GET ARG_RESOURCES ${_j} _name)
    list(GET ARG_RESOURCES ${_k} _file)
    get_filename_component(_file "${_file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(_file MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "veltris_add_resources: unusable file path ${_file}")
    endif()
    # The name: a number or a text.
    if(_name MATCHES "^[0-9]+$")
      if(_name GREATER 65535)
        message(FATAL_ERROR "veltris_add_resources: resource id ${_name} above 65535")
      endif()
      set(_name_c "nullptr, ${_name}")
      set(_name_key "#${_name}")
    elseif(_name MATCHES "^[A-Za-z0-9_.-]+$")
      set(_name_c "\"${_name}\", 0")
      string(TOUPPER "${_name}" _name_key)
    else()
      message(FATAL_ERROR "veltris_add_resources: bad resource name '${_name}'")
    endif()

    if(_type STREQUAL "ICON")
      # An .ico file: header (reserved, type 1, count), 16-byte entries
      # (12 bytes of description, 4-byte size, 4-byte offset), images.
      if(NOT EXISTS "${_file}")
        message(FATAL_ERROR "veltris_add_resources: icon ${_file} not found")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_file}")
      file(READ "${_file}" _hdr LIMIT 6 HEX)
      string(LENGTH "${_hdr}" _hlen)
      if(NOT _hlen EQUAL 12 OR NOT _hdr MATCHES "^00000100")
        message(FATAL_ERROR "veltris_add_resources: ${_file} is not an icon file")
      endif()
      string(SUBSTRING "${_hdr}" 8 2 _c0)
      string(SUBSTRING "${_hdr}" 10 2 _c1)
      math(EXPR _count "0x${_c1}${_c0}")
      math(EXPR _dirlen "${_count} * 16")
      file(READ "${_file}" _dir OFFSET 6 LIMIT ${_dirlen} HEX)
      file(SIZE "${_file}" _fsize)
      # The group resource: the header, then per image its 12 bytes of
      # description and its 16-bit RT_ICON id.
      set(_group "0x00,0x00,0x01,0x00,0x${_c0},0x${_c1}")
      math(EXPR _lastimg "${_count} - 1")
      foreach(_m RANGE 0 ${_lastimg})
        math(EXPR _p "${_m} * 32")
        foreach(_b RANGE 0 11)
          math(EXPR _q "${_p} + ${_b} * 2")
          string(SUBSTRING "${_dir}" ${_q} 2 _byte)
          string(APPEND _group ",0x${_byte}")
        endforeach()
        # Bytes 8-11: the image's size, 12-15: its offset (little-endian).
        set(_size_hex "")
        set(_off_hex "")
        foreach(_b 3 2 1 0)
          math(EXPR _q "${_p} + (8 + ${_b}) * 2")
          string(SUBSTRING "${_dir}" ${_q} 2 _byte)
          string(APPEND _size_hex "${_byte}")
          math(EXPR _q "${_p} + (12 + ${_b}) * 2")
          string(SUBSTRING "${_dir}" ${_q} 2 _byte)
          string(APPEND _off_hex "${_byte}")
        endforeach()
        math(EXPR _isize "0x${_size_hex}")
        math(EXPR _ioff "0x${_off_hex}")
        math(EXPR _iend "${_ioff} + ${_isize}")
        if(_iend GREATER _fsize)
          message(FATAL_ERROR "veltris_add_resources: ${_file} has an image past its end")
        endif()
        math(EXPR _lo "${_icon_id} % 256")
        math(EXPR _hi "${_icon_id} / 256")
        string(APPEND _group ",${_lo},${_hi}")
        set(_s "${_sym}_${_index}")
        string(APPEND _asm "  \".balign 16\\n.globl ${_s}\\n.hidden ${_s}\\n${_s}:\\n.incbin \\\"${_file}\\\",${_ioff},${_isize}\\n.globl ${_s}_end\\n.hidden ${_s}_end\\n${_s}_end:\\n.byte 0\\n\"\n")
        string(APPEND _decl "extern const unsigned char ${_s}[] VRES_HIDDEN;\nextern const unsigned char ${_s}_end[] VRES_HIDDEN;\n")
        string(APPEND _table "      {nullptr, 3, nullptr, ${_icon_id}, ${_s}, static_cast<std::size_t>(${_s}_end - ${_s})},\n")
        math(EXPR _index "${_index} + 1")
        math(EXPR _icon_id "${_icon_id} + 1")
      endforeach()
      set(_s "${_sym}_${_index}")
      string(APPEND _asm "  \".balign 16\\n.globl ${_s}\\n.hidden ${_s}\\n${_s}:\\n.byte ${_group}\\n.globl ${_s}_end\\n.hidden ${_s}_end\\n${_s}_end:\\n.byte 0\\n\"\n")
      string(APPEND _decl "extern const unsigned char ${_s}[] VRES_HIDDEN;\nextern const unsigned char ${_s}_end[] VRES_HIDDEN;\n")
      string(APPEND _table "      {nullptr, 14, ${_name_c}, ${_s}, static_cast<std::size_t>(${_s}_end - ${_s})},\n")
      set(_type_key "#14")
      math(EXPR _index "${_index} + 1")
    else()
      set(_rt "")
      if(_type MATCHES "^RT_([A-Z_]+)$")
        set(_rt "${_rt_${CMAKE_MATCH_1}}")
      endif()
      if(NOT _rt STREQUAL "")
        set(_type_c "nullptr, ${_rt}")
        set(_type_key "#${_rt}")
      elseif(_type MATCHES "^[0-9]+$" AND NOT _type GREATER 65535)
        set(_type_c "nullptr, ${_type}")
        set(_type_key "#${_type}")
      elseif(_type MATCHES "^[A-Za-z0-9_.-]+$")
        set(_type_c "\"${_type}\", 0")
        string(TOUPPER "${_type}" _type_key)
      else()
        message(FATAL_ERROR "veltris_add_resources: bad resource type '${_type}'")
      endif()
      set(_s "${_sym}_${_index}")
      string(APPEND _asm "  \".balign 16\\n.globl ${_s}\\n.hidden ${_s}\\n${_s}:\\n.incbin \\\"${_file}\\\"\\n.globl ${_s}_end\\n.hidden ${_s}_end\\n${_s}_end:\\n.byte 0\\n\"\n")
      string(APPEND _decl "extern const unsigned char ${_s}[] VRES_HIDDEN;\nextern const unsigned char ${_s}_end[] VRES_HIDDEN;\n")
      string(APPEND _table "      {${_type_c}, ${_name_c}, ${_s}, static_cast<std::size_t>(${_s}_end - ${_s})},\n")
      math(EXPR _index "${_index} + 1")
    endif()
    if("${_type_key}/${_name_key}" IN_LIST _seen)
      message(FATAL_ERROR "veltris_add_resources: ${_type} ${_name} given twice")
    endif()
    list(APPEND _seen "${_type_key}/${_name_key}")
    list(APPEND _deps "${_file}")
  endforeach()

  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_resources.cc")
  set(_content "// Generated by veltris_add_resources for ${ARG_TARGET}; do not edit.\n")
  string(APPEND _content "#include <cstddef>\n\n#include \"platform/resources.h\"\n\n")
  string(APPEND _content "#define VRES_HIDDEN __attribute__((visibility(\"hidden\")))\n\n")
  string(APPEND _content "__asm__(\n  \".pushsection .rodata.veltris_resources,\\\"a\\\",@progbits\\n\"\n${_asm}  \".popsection\\n\");\n\n")
  string(APPEND _content "extern \"C\" {\n${_decl}}\n\n")
  string(APPEND _content "namespace {\n\nstruct ResourceRegistration {\n  ResourceRegistration() {\n")
  string(APPEND _content "    static const platform::EmbeddedResource table[] = {\n${_table}    };\n")
  string(APPEND _content "    platform::RegisterResources(table, sizeof(table) / sizeof(table[0]));\n  }\n};\n\n")
  string(APPEND _content "const ResourceRegistration registration;\n\n}  // namespace\n")
  file(GENERATE OUTPUT "${_out}" CONTENT "${_content}")
  target_sources(${ARG_TARGET} PRIVATE "${_out}")
  set_source_files_properties("${_out}" TARGET_DIRECTORY ${ARG_TARGET} PROPERTIES
    GENERATED TRUE OBJECT_DEPENDS "${_deps}")
endfunction()
