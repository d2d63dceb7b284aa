#!/bin/sh
# Shows that scripts/lint.sh catches what it is for: in a copy of the source
# tree, one fault of each kind is planted at a time (an unquoted expansion in
# a shell script, a bashism in a script found by its first line alone, an
# undefined name in Python), and lint.sh must fail naming it. A clean copy
# must pass.
# The planted lines are text for the copy, single-quoted to stay as written.
# shellcheck disable=SC2016
set -eu
cd "$(dirname "$0")/.."
src=$(pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Copies the tree, without build trees and releases, to a new directory and
# prints its path.
copy_tree() {
    copy=$(mktemp -d "$work/tree.XXXXXX")
    tar -C "$src" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . |
        tar -C "$copy" -xf -
    printf '%s\n' "$copy"
}

failed=0
# A checker missing is lint.sh's 77, a skip here too.
check_clean() {
    status=0
    out=$(scripts/lint.sh "$(copy_tree)" 2>&1) || status=$?
    if [ $status -eq 77 ]; then
        printf '%s\n' "$out" >&2
        exit 77
    elif [ $status -ne 0 ]; then
        printf 'lint-plants.sh: the unplanted copy fails:\n%s\n' "$out" >&2
        failed=1
    fi
}

# plant FILE LINE EXPECTED: appends LINE to FILE in a new copy; lint.sh must
# then fail with EXPECTED in its report.
plant() {
    copy=$(copy_tree)
    printf '%s\n' "$2" >>"$copy/$1"
    if out=$(scripts/lint.sh "$copy" 2>&1); then
        echo "lint-plants.sh: $1 with '$2' passed" >&2
        failed=1
    elif ! printf '%s\n' "$out" | grep -qF "$3"; then
        printf 'lint-plants.sh: %s with %s failed without %s:\n%s\n' "$1" "'$2'" "$3" "$out" >&2
        failed=1
    else
        echo "caught: $1 with '$2' ($3)"
    fi
}

check_clean
plant scripts/demo.sh 'rm -f $out' SC2086
plant .ci/run '[ "$0" == run ] || true' SC3014
plant tests/rig.py 'print(planted_name)' "undefined name 'planted_name'"
exit $failed
