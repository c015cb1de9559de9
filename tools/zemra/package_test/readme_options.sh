#!/bin/sh
# readme_options.sh ZEMRA README: README's option list is `zemra run --help`'s, row for row and
# word for word (the columns may differ).
set -eu
zemra=$1 readme=$2
squeeze() { sed -e 's/^ *//' -e 's/  */ /g'; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$zemra" run --help | sed -n '/^options:$/,$p' | sed 1d | squeeze >"$tmp/help"
sed -n '/^options:$/,/^```$/p' "$readme" | sed -e 1d -e '$d' | squeeze >"$tmp/readme"
test -s "$tmp/readme" || { echo "README.md has no options: list" >&2; exit 1; }
status=0
diff -u "$tmp/help" "$tmp/readme" || status=1
[ $status -eq 0 ] || echo "README.md's option list differs from zemra run --help (above: - help, + README)" >&2
exit $status
