#!/bin/sh
# new_project.sh PREFIX WORK: what a new user does, with the installed zemra on PATH and the
# package found through CMAKE_PREFIX_PATH alone: zemra new, configure, build, test, run.
set -eu
. "$(dirname "$0")/hide_build_tree.sh"
prefix=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
cd "$work"
export PATH="$prefix/bin:$PATH"
zemra new --help | head -1 | grep -qx "usage: zemra new NAME"
zemra new greeter >/dev/null
status=0
zemra new greeter 2>refused.txt || status=$?
test "$status" -eq 2 && grep -qx "zemra new: greeter already exists; nothing was written" refused.txt
cmake -S greeter -B greeter/build -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build greeter/build >/dev/null
ctest --test-dir greeter/build --output-on-failure
zemra run greeter/build/greeter.so --connect greeter/greeter.connect \
  --virtual-time --for 1s --view plain >run.out 2>&1 || { cat run.out; exit 1; }
printf '%s\n' "   0.000s  -- booted" \
  "   0.000s  [OSystemLogger] greeter [0] greeter: initialised" \
  "   0.000s  [OSystemLogger] greeter [0] greeter: started" \
  "   0.000s  -- started" \
  "   1.000s  -- stopping" \
  "   1.000s  [OSystemLogger] greeter [0] greeter: stopped after 0 greetings" \
  "   1.000s  -- stopped" \
  "   1.000s  -- end of run" >expected.out
diff -u expected.out run.out
