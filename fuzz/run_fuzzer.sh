#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS on a copy of its seed corpus in a temporary folder of
# its own, so that neither the tree nor a parallel run is written; crash inputs land in that
# folder and are kept (the path is printed) only when the run fails. Prints the executions.
# Usage: run_fuzzer.sh TARGET CORPUS_DIR SECONDS [extra libFuzzer flags...]
set -uo pipefail
target=$(realpath "$1") corpus=$(realpath -m "$2") seconds=$3
shift 3
name=$(basename "$target")
work=$(mktemp -d "${TMPDIR:-/tmp}/zemra-fuzz-$name.XXXXXX") || exit 1
mkdir "$work/corpus" "$work/artifacts"
if [ -d "$corpus" ]; then cp -R "$corpus"/. "$work/corpus/"; fi
# Each run starts in its own folder: libFuzzer's -jobs logs and any file or folder the target
# makes (TMPDIR) land there.
cd "$work" || exit 1
TMPDIR="$work" "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  "$@" "$work/corpus" >"$work/log" 2>&1
status=$?
executions=$(grep -h 'stat::number_of_executed_units' "$work/log" fuzz-*.log 2>/dev/null |
  awk '{sum += $2} END {print sum + 0}')
echo "$name: $executions executions in ${seconds}s, exit $status"
if [ "$status" -ne 0 ] || ls "$work/artifacts" | grep -q .; then
  tail -n 60 "$work/log"
  echo "$name: FAILED; inputs and log kept in $work"
  exit 1
fi
rm -rf "$work"
