#!/bin/sh
# Checks every shell script with shellcheck, every Python program with
# pyflakes3 and every C++ source with clang-format (.clang-format) and
# clang-tidy (.clang-tidy), in the source tree or in DIR:
#   lint.sh [DIR [BUILD]]
# clang-tidy compiles each C++ source file as the build tree BUILD (DIR/build
# unless given) does, from its compile_commands.json, which the default
# preset writes. A file is a shell script when its name ends in .sh or its
# first line starts it with sh or bash, a Python program when its name ends
# in .py or its first line starts it with python, C++ when its name ends in
# .cpp or .h. Build trees, releases and git's own files are left out. Each
# finding is one line, FILE:LINE:COLUMN: and what is wrong. Exits 1 when any
# checker finds anything, 77 (CTest's skip) when one of them, or the
# compile database, is missing.
set -eu
tree=${1:-$(dirname "$0")/../..}
build=${2:-$tree/build}

for checker in shellcheck pyflakes3 clang-format clang-tidy; do
    if ! command -v $checker >/dev/null; then
        echo "lint.sh: $checker is missing (scripts/dev/install-deps.sh lint installs it)" >&2
        exit 77
    fi
done
if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint.sh: $build/compile_commands.json is missing (cmake --preset default writes it)" >&2
    exit 77
fi
build=$(cd "$build" && pwd)
cd "$tree"

# Prints the files of kind $1 (sh, python or cxx), one a line.
files_of_kind() {
    find . -type d \( -name .git -o -name 'build*' -o -name dist -o -name node_modules \
        -o -name __pycache__ \) -prune -o -type f -print |
        sort |
        while IFS= read -r file; do
            case $file in
            *.sh) kind='sh' ;;
            *.py) kind='python' ;;
            *.cpp | *.h) kind='cxx' ;;
            *)
                case $(head -n 1 "$file" 2>/dev/null) in
                '#!'*python*) kind='python' ;;
                '#!'*/sh | '#!'*/sh\ * | '#!'*bash*) kind='sh' ;;
                *) kind="" ;;
                esac
                ;;
            esac
            if [ "$kind" = "$1" ]; then printf '%s\n' "$file"; fi
        done
}

# Prints of what a clang tool said in file $1 only the findings' own lines,
# each FILE:LINE:COLUMN: with FILE as lint.sh names it, not the source lines,
# carets, notes and counts around them; or, when it said no such line (it
# failed to run), all of it. A file that does not compile is a finding.
findings_of() {
    finding='^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
    if grep -qE "$finding" "$1"; then
        grep -E "$finding" "$1" | sed "s|^$PWD/|./|"
    else
        cat "$1"
    fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# clang-tidy, a process for each file at once: each of main.cpp, the
# simulated slave and the reply-path fuzzer takes seconds. Each one's output
# goes to a file of its own, so that no two mix, named .failed when it found
# anything.
tidy() {
    mkdir "$scratch/tidy"
    # shellcheck disable=SC2016 # the inner shell's own
    xargs -r -d '\n' -P "$(nproc)" -I '{}' sh -c \
        'out=$1/$(printf %s "$3" | tr ./ __); clang-tidy --quiet -p "$2" "$3" >"$out" 2>&1 ||
            mv "$out" "$out.failed"' sh "$scratch/tidy" "$build" '{}' || true
    set -- "$scratch"/tidy/*.failed
    [ -e "$1" ] || return 0
    # A finding in a header comes once for each file that includes it.
    for file; do findings_of "$file"; done | sort -u
    return 1
}

status=0
# -x follows the files the scripts source (scripts/dev/lib.sh), as they do.
files_of_kind sh | xargs -r -d '\n' shellcheck -x -f gcc || status=1
files_of_kind python | xargs -r -d '\n' pyflakes3 || status=1
files_of_kind cxx | xargs -r -d '\n' clang-format --dry-run --Werror >"$scratch/format" 2>&1 || {
    status=1
    findings_of "$scratch/format"
}
files_of_kind cxx | grep '\.cpp$' | tidy || status=1
exit $status
