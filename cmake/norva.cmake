# Project-wide compile settings and the helpers that declare our targets.

# Warnings become errors through CMAKE_COMPILE_WARNING_AS_ERROR, which our presets and
# CI turn on; a packager's plain build with another compiler or optimiser still builds.
set(NORVA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
set(NORVA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(norva_apply_settings target)
  target_compile_options(${target} PRIVATE ${NORVA_WARNINGS})
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  if(NORVA_SANITIZE)
    target_compile_options(${target} PRIVATE ${NORVA_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${NORVA_SANITIZER_FLAGS})
    # Our instrumented copies of the standard library's inline functions stay inside
    # the program: exported, they would take the place of JavaScriptCore's own copies
    # (it is built without RTTI) and UBSan's vptr check would fail on its objects.
    target_compile_options(${target} PRIVATE -fvisibility-inlines-hidden)
  endif()
endfunction()

# norva_library(NAME DIR dir [RECURSE] [DEPS ...])
# One static library per subsystem folder; every .cpp of the folder belongs to it,
# so adding a source file needs no edit here.
function(norva_library name)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    # A subsystem that has no sources yet still takes part in the link graph.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  norva_apply_settings(${name})
endfunction()

function(norva_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  norva_apply_settings(${name})
endfunction()

# norva_test(NAME DIR dir DEPS ... [LABELS ...] [COST seconds])
# One GoogleTest program per test folder, each case registered with CTest. COST, about
# the seconds the program's slowest cases take under the sanitizers, makes CTest start
# them first, so that a parallel run does not end waiting on them.
function(norva_test name)
  cmake_parse_arguments(ARG "" "DIR;COST" "DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} norva_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  norva_apply_settings(${name})
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  set(props_keyword "")
  if(props)
    set(props_keyword PROPERTIES)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${props_keyword} ${props})
endfunction()
