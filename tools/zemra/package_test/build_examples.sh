#!/bin/sh
# build_examples.sh PREFIX BUILD EXAMPLES: configures the examples with only CMAKE_PREFIX_PATH,
# builds them and runs their unit tests.
set -eu
. "$(dirname "$0")/hide_build_tree.sh"
prefix=$1 build=$2 examples=$3
rm -rf "$build"
cmake -S "$examples" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build" -j 2 >/dev/null
ctest --test-dir "$build" --output-on-failure -j 2
