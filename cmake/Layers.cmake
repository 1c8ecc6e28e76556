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
  # A program's time limit: ThreadSanitizer makes the longest ones (the server's) run for many
  # minutes, longer still on a machine of two cores where another program runs beside them.
  set(_timeout 1200)
  if(KR_TSAN)
    set(_timeout 2400)
  endif()
  # One CTest entry per program: each program runs all of its tests in one process (the
  # start-up list and the sanitizer runtime start once, not once per test).
  if(NOT arg_SHARDS)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout})
    set_property(TARGET ${name} PROPERTY KR_TEST_NAMES ${name})
    return()
  endif()
  set(_names)
  math(EXPR _last "${arg_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    math(EXPR _n "${_i} + 1")
    add_test(NAME ${name}_${_n} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}_${_n} PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT
                         "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${_i}")
    list(APPEND _names ${name}_${_n})
  endforeach()
  set_property(TARGET ${name} PROPERTY KR_TEST_NAMES ${_names})
endfunction()

# Batched builds: the sources of a target are compiled in batches of KR_UNITY_BATCH, each
# batch one translation unit that includes its sources by their path from the source root,
# so the standard and project headers are parsed once per batch rather than once per source.
# The batch files name no absolute path, so a compiler cache serves another checkout of the
# tree. Sources with compile definitions of their own, generated sources and those marked
# KR_UNITY_ALONE stay apart. KR_UNITY_BATCH=1 builds every source alone.
set(KR_UNITY_BATCH 8 CACHE STRING "Sources per batched translation unit (1: no batching)")
# Names that many sources define for themselves in their anonymous namespace (the unit's
# name for its assertions, a test's expected code): a batch gives each source's its own
# spelling, so that two sources of one batch do not meet.
set(KR_UNITY_SOURCE_NAMES kUnit kMisfit RunCases)
# Names that a few sources each define for themselves (cmake/unity-apart.txt: a source's
# path, then those names): two sources that share such a name never share a batch.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-apart.txt _apart_lines REGEX "^[^#]")
foreach(_line ${_apart_lines})
  string(REGEX REPLACE "[ \t]+" ";" _names "${_line}")
  list(POP_FRONT _names _path)
  set(KR_UNITY_APART_${_path} ${_names})
endforeach()

function(kr_unity target)
  if(KR_UNITY_BATCH LESS_EQUAL 1)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_batched)
  foreach(_s ${_sources})
    get_filename_component(_abs ${_s} ABSOLUTE)
    get_source_file_property(_defs ${_abs} COMPILE_DEFINITIONS)
    get_source_file_property(_apart ${_abs} KR_UNITY_ALONE)
    if(_abs MATCHES "\\.cpp$" AND _abs MATCHES "^${CMAKE_SOURCE_DIR}/" AND NOT _defs AND NOT _apart)
      list(APPEND _batched ${_abs})
    endif()
  endforeach()
  list(LENGTH _batched _count)
  if(_count LESS 2)
    return()
  endif()
  # Each source goes to the first batch with room that holds none of its names; batch _i
  # keeps its text in _text_i, its size in _size_i and its sources' names in _names_i.
  set(_batches 0)
  set(_open 1)
  foreach(_s ${_batched})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_s})
    set(_mine ${KR_UNITY_APART_${_rel}})
    set(_at 0)
    set(_i ${_open})
    while(_at EQUAL 0 AND _i LESS_EQUAL _batches)
      if(_size_${_i} LESS KR_UNITY_BATCH)
        set(_at ${_i})
        foreach(_name ${_mine})
          if(_name IN_LIST _names_${_i})
            set(_at 0)
            break()
          endif()
        endforeach()
      endif()
      math(EXPR _i "${_i} + 1")
    endwhile()
    if(_at EQUAL 0)
      math(EXPR _batches "${_batches} + 1")
      set(_at ${_batches})
      set(_size_${_at} 0)
      set(_names_${_at})
      set(_text_${_at} "")
    endif()
    math(EXPR _size_${_at} "${_size_${_at}} + 1")
    foreach(_name ${KR_UNITY_SOURCE_NAMES})
      string(APPEND _text_${_at} "#define ${_name} ${_name}_${_size_${_at}}\n")
    endforeach()
    string(APPEND _text_${_at} "#include \"${_rel}\"\n")
    foreach(_name ${KR_UNITY_SOURCE_NAMES})
      string(APPEND _text_${_at} "#undef ${_name}\n")
    endforeach()
    list(APPEND _names_${_at} ${_mine})
    while(_open LESS_EQUAL _batches AND _size_${_open} EQUAL KR_UNITY_BATCH)
      math(EXPR _open "${_open} + 1")
    endwhile()
  endforeach()
  set(_units)
  foreach(_i RANGE 1 ${_batches})
    set(_unit ${CMAKE_BINARY_DIR}/unity/${target}_${_i}.cpp)
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text_${_i}}")
    list(APPEND _units ${_unit})
  endforeach()
  # The sources stay listed (for tools that read the target), but only the batches compile.
  set_source_files_properties(${_batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${_units})
  # A batch's sources are headers to the compiler: their anonymous namespaces are not its own.
  set_source_files_properties(${_units} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS
                              $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Batches every library and program defined in the current folder.
function(kr_unity_all)
  get_property(_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "EXECUTABLE")
      kr_unity(${_t})
    endif()
  endforeach()
endfunction()
