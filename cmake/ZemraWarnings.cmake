# Warnings as errors for every target of the project.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation)
# GCC's own checks; clang (the fuzz preset) does not know them and would fail on the flag.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wduplicated-cond -Wlogical-op)
endif()
# GCC 12 reports these from inside the standard library's inlined string code at -O3, where
# they are false; they stay warnings there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds)
endif()

# Test targets: one GoogleTest executable per folder, registered with CTest.
function(zemra_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZEMRA_BUILD_TESTS)
    return()
  endif()
  # While several folders are written at once, a test source listed before it is saved is
  # skipped with a warning on a developer's machine; CI (CI set) takes every listed file.
  if(NOT DEFINED ENV{CI})
    set(present "")
    foreach(source ${ARG_SOURCES})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        list(APPEND present ${source})
      else()
        message(WARNING "${name}: ${source} is missing and left out of this build")
      endif()
    endforeach()
    set(ARG_SOURCES ${present})
    if(NOT ARG_SOURCES)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zemra_test_folder GTest::gtest_main GTest::gmock)
  # Every test parses GoogleTest once, through one precompiled header (testkit/CMakeLists.txt).
  target_precompile_headers(${name} REUSE_FROM zemra_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
