#!/bin/sh
# doc_blocks.sh PREFIX WORK DOCUMENT EXAMPLES_BUILD [console-only]: does what a document shows,
# in its order, in WORK, with the installed zemra on PATH, the package on CMAKE_PREFIX_PATH
# and the examples' images on ZEMRA_IMAGE_PATH. A block fenced as
# ```LANG PATH is written to PATH; in a ```console block each "$ " line is run (it must
# succeed) and the other lines are what the commands print, compared whole (a console block
# that shows no output is not compared). Any other block fails the test: every block is run.
# With a fifth argument, console-only (for README.md), only the console blocks are run.
set -eu
. "$(dirname "$0")/hide_build_tree.sh"
prefix=$(cd "$1" && pwd) work=$2 guide=$3 examples=$4 mode=${5:-all}
rm -rf "$work"
mkdir -p "$work/blocks" "$work/root"
chmod -R 755 "$work"
awk -v out="$work/blocks" -v only="$mode" '
  inside == "" && only == "console-only" && /^```/ && !/^```console$/ { inside = "skip"; next }
  inside == "" && /^```[a-z]+ [^ ]+$/ { n++; inside = "file"; print "file " n " " $2 > (out "/plan"); next }
  inside == "" && /^```console$/ { n++; inside = "console"; print "console " n > (out "/plan");
                                   printf "" > (out "/" n ".cmd"); printf "" > (out "/" n ".expected"); next }
  inside == "" && /^```/ { print "guide line " NR ": a block that is neither ```LANG PATH nor ```console" > "/dev/stderr"; bad = 1; inside = "bad"; next }
  inside != "" && /^```$/ { inside = ""; next }
  inside == "file" { print > (out "/" n) }
  inside == "console" && /^\$ / { print substr($0, 3) > (out "/" n ".cmd"); next }
  inside == "console" { print > (out "/" n ".expected") }
  END { exit bad }
' "$guide"
test -s "$work/blocks/plan" || { echo "no code blocks in $guide" >&2; exit 1; }
export PATH="$prefix/bin:$PATH" CMAKE_PREFIX_PATH="$prefix" CMAKE_GENERATOR=Ninja
export ZEMRA_IMAGE_PATH="$examples/pattern_player:$examples/vector_logger:$examples/vector_recorder"
cd "$work/root"
fail=0
while read -r kind n path; do
  if [ "$kind" = file ]; then
    mkdir -p "$(dirname "$path")"
    cp "$work/blocks/$n" "$path"
    continue
  fi
  : >"$work/blocks/$n.actual"
  while IFS= read -r command; do
    sh -c "$command" >>"$work/blocks/$n.actual" 2>&1 || {
      echo "guide block $n: '$command' failed:" >&2; cat "$work/blocks/$n.actual" >&2; exit 1; }
  done <"$work/blocks/$n.cmd"
  if [ -s "$work/blocks/$n.expected" ] &&
      ! diff -u "$work/blocks/$n.expected" "$work/blocks/$n.actual" >&2; then
    echo "guide block $n prints other than it shows (above: - guide, + printed)" >&2
    fail=1
  fi
done <"$work/blocks/plan"
exit "$fail"
