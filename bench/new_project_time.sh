#!/usr/bin/env bash
# A new user's time from `zemra new` to a running object: install the build into a temporary
# prefix, then zemra new, configure, build (the image and its unit test) against the package
# with only CMAKE_PREFIX_PATH, and run the object for 1 s of virtual time. The floor is the same
# configure and build of a bare CMake project of one shared library and one GoogleTest test,
# which any C++ object with a unit test costs, and a run of /bin/true. Each is the best of
# REPEAT (3) tries. Usage: bench/new_project_time.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
repeat=${REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PATH="$work/prefix/bin:$PATH" CMAKE_GENERATOR=Ninja

seconds() { date +%s.%N; }
best() {  # best NAME COMMAND...: the shortest of REPEAT runs, in seconds
  local name=$1 shortest=
  shift
  for _ in $(seq "$repeat"); do
    rm -rf "$work/try" && mkdir "$work/try" && chmod 755 "$work/try"
    local start end
    start=$(seconds)
    (cd "$work/try" && "$@") >/dev/null 2>&1
    end=$(seconds)
    shortest=$(echo "$start $end $shortest" | awk '{ d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3 }')
  done
  echo "$shortest"
}

new_user() {
  zemra new hello
  cmake -S hello -B hello/build -DCMAKE_PREFIX_PATH="$work/prefix"
  cmake --build hello/build
  zemra run hello/build/hello.so --connect hello/hello.connect --virtual-time --for 1s --view none
}

floor_project() {
  mkdir bare
  printf 'int Answer() { return 42; }\n' >bare/answer.cpp
  printf '#include <gtest/gtest.h>\nint Answer();\nTEST(A, B) { EXPECT_EQ(Answer(), 42); }\n' >bare/answer_test.cpp
  cat >bare/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(bare LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_library(answer MODULE answer.cpp)
find_package(GTest REQUIRED)
add_executable(answer_test answer_test.cpp answer.cpp)
target_link_libraries(answer_test PRIVATE GTest::gtest_main)
CMAKE
  cmake -S bare -B bare/build
  cmake --build bare/build
  /bin/true
}

user=$(best user new_user)
floor=$(best floor floor_project)
awk -v u="$user" -v f="$floor" 'BEGIN {
  printf "zemra new to a running object: %.2f s; floor (bare CMake project with a test): %.2f s; ratio %.2f\n", u, f, u / f }'
