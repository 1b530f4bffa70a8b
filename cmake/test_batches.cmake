# Writes the CTest entries of one GoogleTest executable, run after it links:
#
#   cmake -D TEST_EXECUTABLE=<path> -D TEST_NAME=<suite executable's name>
#         -D OWN_PROCESS_LIST=<file> -D WORKING_DIRECTORY=<dir> -D TIMEOUT=<s>
#         -D OUTPUT=<file> -P test_batches.cmake
#
# Every test process costs a fixed start-up and exit (loading the libraries,
# and under ASan its runtime's set-up and the leak check at exit: about
# 0.15 s of CPU each), more than most test cases themselves. So the cases of
# one GoogleTest suite run together in one process, one CTest entry
# "<executable>/<Suite>.*", except the cases OWN_PROCESS_LIST names (the slow
# ones, one "Suite.Case" per line, first word; scripts/test_costs.txt): each
# of those keeps an entry of its own, "Suite.Case", so that the slow ones
# spread over the parallel slots. A suite whose cases all run apart has no
# batch entry.
cmake_minimum_required(VERSION 3.25)

foreach(_var TEST_EXECUTABLE TEST_NAME OWN_PROCESS_LIST WORKING_DIRECTORY TIMEOUT OUTPUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "test_batches: ${_var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "test_batches: ${TEST_EXECUTABLE} --gtest_list_tests failed (${_result}):\n${_listing}\n${_errors}")
endif()

set(_own "")
if(EXISTS "${OWN_PROCESS_LIST}")
  file(STRINGS "${OWN_PROCESS_LIST}" _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^([^ ]+)")
      list(APPEND _own "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

# The listing: a suite's line "Suite." (maybe "  # TypeParam = ..."), then
# its cases indented, "  Case" (maybe "  # GetParam() = ...").
string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _listing "${_listing}")
set(_suites "")
set(_suite "")
foreach(_line IN LISTS _listing)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
    set(_cases_${_suite} "")
  elseif(_line MATCHES "^  ([^ ]+)" AND NOT _suite STREQUAL "")
    list(APPEND _cases_${_suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(_props "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${TIMEOUT}")
set(_text "")
foreach(_suite IN LISTS _suites)
  set(_apart "")
  set(_together 0)
  foreach(_case IN LISTS _cases_${_suite})
    set(_name "${_suite}.${_case}")
    if(_name IN_LIST _own)
      list(APPEND _apart "${_name}")
      string(APPEND _text
        "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_name}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${_name}]==] PROPERTIES ${_props} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    else()
      math(EXPR _together "${_together} + 1")
    endif()
  endforeach()
  if(_together GREATER 0)
    set(_filter "${_suite}.*")
    if(_apart)
      list(JOIN _apart ":" _minus)
      string(APPEND _filter "-${_minus}")
    endif()
    set(_name "${TEST_NAME}/${_suite}.*")
    # A skipped case does not make its batch skipped: the others ran.
    string(APPEND _text
      "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_filter}]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${_name}]==] PROPERTIES ${_props})\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}.new" "${_text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
