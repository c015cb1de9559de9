#!/usr/bin/env bash
# --rate in wall time: 4 s of robot time at rate 4 should take about 1 s. Prints the paced
# run's wall time as a ratio to that ideal, beside the floor of the same run unpaced (virtual
# time as fast as it goes: what pacing adds to), and checks that the paced run's LED record is
# the unpaced one's, so frames stay 512 ms apart in robot time.
# Usage: bench/paced_run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
zemra="$build/tools/zemra/zemra"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fs"
run() {  # name, options...
  local name=$1
  shift
  local began ended
  began=$(date +%s.%N)
  "$zemra" run --for 4s --view none --fs-root "$work/fs" --vcd "$work/$name.vcd" "$@" >/dev/null
  ended=$(date +%s.%N)
  awk -v a="$began" -v b="$ended" 'BEGIN { print b - a }'
}
floor=$(run unpaced --virtual-time)
paced=$(run paced --rate 4)
same=yes
cmp -s "$work/unpaced.vcd" "$work/paced.vcd" || same=no
printf 'rate 4, 4 s of robot time: %.3f s wall, ratio %.2f to the ideal 1 s; unpaced floor %.3f s; LED record as unpaced: %s\n' \
  "$paced" "$paced" "$floor" "$same"
[ "$same" = yes ]
