#!/bin/sh
# run_examples.sh PREFIX BUILD EXAMPLES WORK: the installed zemra runs the examples' images by
# name (ZEMRA_IMAGE_PATH) for three seconds of virtual time; the LEDs, the logger's lines and
# the recorder's file must be what the objects make.
set -eu
. "$(dirname "$0")/hide_build_tree.sh"
prefix=$1 build=$2 examples=$3 work=$4
rm -rf "$work"
mkdir -p "$work/fs"
chmod -R 755 "$work"
cd "$work"
export ZEMRA_IMAGE_PATH="$build/pattern_player:$build/vector_logger:$build/vector_recorder"
fail=0
expect() {  # expect FILE LINE: LINE is a whole line of FILE
  grep -qxF -- "$2" "$1" || { echo "missing from $1: $2" >&2; fail=1; }
}

"$prefix/bin/zemra" run patternPlayer vectorLogger --connect "$examples/vector_logger/vector_logger.connect" \
  --virtual-time --for 3s --view plain >logger.out 2>&1 || { cat logger.out; exit 1; }
expect logger.out "   0.000s  LEDs ●○○○○○"
expect logger.out "   0.256s  LEDs ○●○○○○"
expect logger.out "   1.536s  LEDs ●○○○○○"
expect logger.out "   0.000s  [vectorLogger] vector 1: 6 commands, 6 frames of 256 ms"
expect logger.out "   1.536s  [vectorLogger] vector 2: 6 commands, 6 frames of 256 ms"
expect logger.out "   3.000s  -- end of run"

"$prefix/bin/zemra" run patternPlayer vectorRecorder \
  --connect "$examples/vector_recorder/vector_recorder.connect" --fs-root fs \
  --virtual-time --for 4s --view none >recorder.out 2>&1 || { cat recorder.out; exit 1; }
printf 'vector %d: 6 commands, 6 frames of 256 ms\n' 1 2 3 >expected.txt
cmp -s expected.txt fs/vectors.txt || { echo "fs/vectors.txt:"; cat fs/vectors.txt; fail=1; }

# A name that is nowhere is one line and status 2.
status=0
"$prefix/bin/zemra" run noSuchImage >missing.out 2>&1 || status=$?
test "$status" -eq 2 || { echo "status $status for a missing image" >&2; fail=1; }
expect missing.out \
  "zemra run: noSuchImage: no image noSuchImage.so beside zemra, in ZEMRA_IMAGE_PATH or in the current folder"
test "$(wc -l <missing.out)" -eq 1 || { cat missing.out; fail=1; }

test "$fail" -eq 0 || cat logger.out
exit "$fail"
