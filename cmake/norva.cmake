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

# norva_test(NAME DIR dir DEPS ... [LABELS ...])
# One GoogleTest program per test folder, each case registered with CTest.
function(norva_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} norva_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  norva_apply_settings(${name})
  set(props "")
  set(props_keyword "")
  if(ARG_LABELS)
    set(props_keyword PROPERTIES)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    ${props_keyword} ${props})
endfunction()

# norva_test_costs(FILE)
# FILE lists the slowest test cases, one "Suite.Case seconds" a line (# starts a comment):
# CTest starts them first, so that a parallel run does not end waiting on one of them.
# A name that no longer exists is ignored.
function(norva_test_costs file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(out "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_./]+)[ \t]+([0-9]+)[ \t]*$")
      string(APPEND out "set_tests_properties(${CMAKE_MATCH_1} PROPERTIES COST ${CMAKE_MATCH_2})\n")
    elseif(NOT line MATCHES "^[ \t]*(#.*)?$")
      message(FATAL_ERROR "${file}: not \"Suite.Case seconds\": ${line}")
    endif()
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/test_costs.cmake)
  file(WRITE ${generated} "${out}")
  # Read after the cases of every program of the folder are known.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES [[${generated}]])")
endfunction()
