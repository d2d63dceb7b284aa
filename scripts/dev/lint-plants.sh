#!/bin/sh
# Shows that scripts/dev/lint.sh catches what it is for: in copies of a few of
# the tree's files, at their places in a scratch tree, a fault of each kind
# is planted at the end of a file (an unquoted expansion in a shell script,
# a bashism in a script found by its first line alone, an undefined name in
# Python, a misformatted line of C++, and a memset() whose size and fill
# value are swapped), and lint.sh must fail, reporting each at its file and
# line. clang-tidy compiles the copies as the build tree BUILD (build
# unless given) does the originals:
#   lint-plants.sh [BUILD]
# One run of lint.sh over those files alone does for all of them, as it
# is slow where the programs are emulated (shellcheck). That the tree
# itself is clean is the lint test's to show.
# The planted lines are text for the copy, single-quoted to stay as written.
# shellcheck disable=SC2016
set -eu
build=$(cd "${1:-$(dirname "$0")/../../build}" && pwd)
cd "$(dirname "$0")/../.."
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
# scripts/dev/lib.sh is what demo.sh sources, which shellcheck -x reads too;
# main.cpp includes line.h; the clang tools read their settings from the
# top of the tree.
tar -cf - scripts/dev/lib.sh tool/line.h .clang-format .clang-tidy | tar -C "$copy" -xf -
# The build's compile commands, with the copies of tool/ in place of the
# originals. lint.sh says so when there are none.
if [ -f "$build/compile_commands.json" ]; then
    mkdir "$copy/build"
    sed "s|$PWD/tool/|$copy/tool/|g" "$build/compile_commands.json" >"$copy/build/compile_commands.json"
fi

# plant FILE LINE EXPECTED: appends LINE to FILE in the copy, and adds to
# $wanted the report lint.sh must give of it: the file, the line and EXPECTED.
wanted=""
plant() {
    tar -cf - "$1" | tar -C "$copy" -xf -
    printf '%s\n' "$2" >>"$copy/$1"
    wanted="$wanted./$1:$(wc -l <"$copy/$1"):*$3*
"
}

plant scripts/demo.sh 'rm -f $out' SC2086
plant .ci/run '[ "$0" == run ] || true' SC3014
plant tests/rig.py 'print(planted_name)' "undefined name 'planted_name'"
plant tool/line.cpp 'int  planted_spaces;' 'code should be clang-formatted'
plant tool/main.cpp 'void planted_clear(char *p, size_t n) { memset(p, n, 0); }' \
    bugprone-suspicious-memset-usage

status=0
report=$(scripts/dev/lint.sh "$copy" "$copy/build" 2>&1) || status=$?
if [ $status -eq 77 ]; then
    printf '%s\n' "$report" >&2
    exit 77
fi
failed=0
if [ $status -ne 1 ]; then
    echo "lint-plants.sh: lint.sh exited $status over the planted faults, not 1" >&2
    failed=1
fi
while IFS= read -r pattern; do
    [ -n "$pattern" ] || continue
    found=""
    while IFS= read -r line; do
        # shellcheck disable=SC2254 # the pattern is a glob on purpose
        case $line in $pattern) found=$line ;; esac
    done <<REPORT
$report
REPORT
    if [ -n "$found" ]; then
        echo "caught: $found"
    else
        echo "lint-plants.sh: nothing like $pattern in lint.sh's report:" >&2
        failed=1
    fi
done <<WANTED
$wanted
WANTED
[ $failed -eq 0 ] || printf '%s\n' "$report" >&2
exit $failed
