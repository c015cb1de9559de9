#!/bin/sh
# new_project.sh PREFIX WORK: what a new user does, with the installed zemra on PATH and the
# package found only through the -DCMAKE_PREFIX_PATH that zemra new prints for a prefix CMake
# would not search: zemra new, then its own commands to configure, build, test and run.
set -eu
. "$(dirname "$0")/hide_build_tree.sh"
prefix=$(cd "$1" && pwd -P) work=$2
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$work"
cd "$work"
export PATH="$prefix/bin:$PATH"
zemra new --help | head -1 | grep -qx "usage: zemra new NAME"
unset CMAKE_PREFIX_PATH
export CMAKE_GENERATOR=Ninja
zemra new greeter >made.out
printf '%s\n' "zemra: made greeter/; build, test and run it with" \
  "  cmake -S greeter -B greeter/build -DCMAKE_PREFIX_PATH=$prefix && cmake --build greeter/build && ctest --test-dir greeter/build" \
  "  zemra run greeter/build/greeter.so --connect greeter/greeter.connect" >made.expected
diff -u made.expected made.out
status=0
zemra new greeter 2>refused.txt || status=$?
test "$status" -eq 2 && grep -qx "zemra new: greeter already exists; nothing was written" refused.txt
sed -n 2p made.out | sh >build.out 2>&1 || { cat build.out; exit 1; }
echo "$(sed -n 3p made.out) --virtual-time --for 1s --view plain" | sh >run.out 2>&1 ||
  { cat run.out; exit 1; }
printf '%s\n' "   0.000s  -- booted" \
  "   0.000s  [OSystemLogger] greeter [0] greeter: initialised" \
  "   0.000s  [OSystemLogger] greeter [0] greeter: started" \
  "   0.000s  -- started" \
  "   1.000s  -- stopping" \
  "   1.000s  [OSystemLogger] greeter [0] greeter: stopped after 0 greetings" \
  "   1.000s  -- stopped" \
  "   1.000s  -- end of run" >expected.out
diff -u expected.out run.out
