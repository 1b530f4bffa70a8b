# Precompiled headers: the standard library, nlohmann-json and fmt (and, for
# the tests, GoogleTest) make up most of what every source file parses, so
# they are parsed once per kind of target and reused by all of that kind.
#
# A precompiled header only serves compiles with the same optimisation level,
# sanitizers and position-independence as the one that made it, so there is
# one holder per kind, each created where that kind's flags apply:
#   veltris_pch_product  static libraries of the product (its flags, with the
#                        fuzz instrumentation when the fuzz targets are built)
#   veltris_pch_program  tools and benchmarks (the product's flags, executables)
#   veltris_pch_test     test suites and their peers (VELTRIS_TEST_FLAGS)
#   veltris_pch_fuzz     the libFuzzer targets (fuzz/CMakeLists.txt)
# Headers only: no host header that could meet the platform layer's names.
option(VELTRIS_PCH "Reuse precompiled standard, nlohmann-json and fmt headers" ON)

set(VELTRIS_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <fmt/format.h> <fmt/xchar.h> <nlohmann/json.hpp>)

# veltris_pch_holder(NAME LIBRARY|PROGRAM [HEADERS extra...] [LINK libs...])
function(veltris_pch_holder name kind)
  if(NOT VELTRIS_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "HEADERS;LINK")
  set(_stub "${PROJECT_BINARY_DIR}/pch/${name}.cc")
  if(kind STREQUAL "LIBRARY")
    file(GENERATE OUTPUT "${_stub}" CONTENT "// The holder of a precompiled header; nothing to build.\n")
    add_library(${name} STATIC "${_stub}")
  else()
    file(GENERATE OUTPUT "${_stub}" CONTENT "// The holder of a precompiled header; nothing to build.\nint main() { return 0; }\n")
    add_executable(${name} "${_stub}")
  endif()
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${ARG_LINK})
  target_precompile_headers(${name} PRIVATE ${VELTRIS_PCH_HEADERS} ${ARG_HEADERS})
endfunction()

# veltris_use_pch(TARGET HOLDER): TARGET's sources start from HOLDER's header.
function(veltris_use_pch target holder)
  if(VELTRIS_PCH AND TARGET ${holder})
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
