# Every library target is the set of .cc files of its folder (recursively),
# so adding a source file needs no edit here.
function(veltris_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cc" "${dir}/*.cpp")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# One test executable per folder under tests/, discovered by CTest.
function(veltris_test_suite name dir)
  veltris_glob_sources(_srcs ${dir})
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
endfunction()

# A library target from the sources of its folder; an INTERFACE target while
# the folder has none yet, so dependants link either way.
function(veltris_library name dir)
  veltris_glob_sources(_srcs ${dir})
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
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
