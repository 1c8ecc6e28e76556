# One static library per source folder and one test program per test folder.
# Sources are collected from the folder so that adding a unit needs no edit here.

# Records that the library's units' start-up entries are the layer that `function`
# (declared in `header`) answers; the library's test program runs that layer.
function(kr_units target header function)
  set_target_properties(${target} PROPERTIES KR_UNITS_HEADER ${header} KR_UNITS_FUNCTION
                                                                    ${function})
endfunction()

# kr_library(name folder [UNITS function] libraries...): with UNITS, the layer's entries
# are declared in <folder>/<name>Units.h.
function(kr_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "UNITS" "")
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT _src)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${arg_UNPARSED_ARGUMENTS})
    return()
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_UNPARSED_ARGUMENTS})
  if(arg_UNITS)
    kr_units(${name} ${folder}/${name}Units.h ${arg_UNITS})
  endif()
endfunction()

# kr_tests(name folder layer [SHARDS n]): the program links the layer's library (and so the
# layers below it) and runs the start-up entries of that layer and of those below, nothing
# above. With SHARDS the program's tests are split into n CTest entries (name_1 .. name_n), each
# running its share in a process of its own, so that a large program runs on several cores.
function(kr_tests name folder layer)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "SHARDS" "")
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT _src)
    return()
  endif()
  get_target_property(_header ${layer} KR_UNITS_HEADER)
  get_target_property(_function ${layer} KR_UNITS_FUNCTION)
  if(NOT _header OR NOT _function)
    message(FATAL_ERROR "kr_tests(${name}): ${layer} declares no start-up layer")
  endif()
  set(_units ${CMAKE_BINARY_DIR}/testunits/${name}.cpp)
  file(CONFIGURE OUTPUT ${_units} CONTENT
       "// The start-up layer of ${name}.\n#include \"${_header}\"\n#include \"tests/TestMain.h\"\n\nconst rtl::TUnitLayer& testmain::TestedUnits() {\n  return ${_function}();\n}\n")
  add_executable(${name} ${_src} ${_units})
  if(KR_TSAN)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/TsanClockLocks.cpp)
  endif()
  target_link_libraries(${name} PRIVATE testmain ${layer})
  # One CTest entry per program: each program runs all of its tests in one process (the
  # start-up list and the sanitizer runtime start once, not once per test).
  if(NOT arg_SHARDS)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
    set_property(TARGET ${name} PROPERTY KR_TEST_NAMES ${name})
    return()
  endif()
  set(_names)
  math(EXPR _last "${arg_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    math(EXPR _n "${_i} + 1")
    add_test(NAME ${name}_${_n} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}_${_n} PROPERTIES TIMEOUT 1200 ENVIRONMENT
                         "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${_i}")
    list(APPEND _names ${name}_${_n})
  endforeach()
  set_property(TARGET ${name} PROPERTY KR_TEST_NAMES ${_names})
endfunction()
