#!/usr/bin/env bash
# Whole-system check in real time: run the blinker for 5 s with the real clock and measure the
# time between LED frame edges in the LED record. Every interval should be 512 ms; prints the
# largest deviation seen. Usage: bench/realtime_leds.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
zemra="$build/tools/zemra/zemra"
work=$(mktemp -d)
mkdir "$work/fs"
trap 'rm -rf "$work"' EXIT
"$zemra" run --for 5s --view none --fs-root "$work/fs" --vcd "$work/leds.vcd" >/dev/null
# Times (us) that carry a change: the frame edges. The LEDs of one frame are published one
# after another, so changes within 5 ms of an edge belong to it.
# The initial values ($dumpvars) are no edge.
awk '/^\$dumpvars/ { initial = 1; next }
     /^\$end/ { initial = 0; next }
     /^#/ { t = substr($1, 2); next }
     /^[01]/ && !initial { if (last == "" || t - last > 5000) { print t; last = t } }' "$work/leds.vcd" |
  awk 'NR == 1 { prev = $1; next }
       { d = $1 - prev; prev = $1; n++;
         dev = d - 512000; if (dev < 0) dev = -dev; if (dev > worst) worst = dev;
         sum += d }
       END { if (n == 0) { print "no frame edges seen"; exit 1 }
             printf "frame edges: %d intervals, mean %.3f ms, worst deviation %.3f ms (limit 20 ms)\n",
                    n, sum / n / 1000, worst / 1000;
             exit (worst > 20000) }'
