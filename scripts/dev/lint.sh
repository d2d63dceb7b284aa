#!/bin/sh
# Checks every shell script with shellcheck and every Python program with
# pyflakes3, in the source tree or in DIR:
#   lint.sh [DIR]
# A file is a shell script when its name ends in .sh or its first line starts
# it with sh or bash, a Python program when its name ends in .py or its first
# line starts it with python. Build trees, releases and git's own files are
# left out. Each finding is one line, FILE:LINE:COLUMN: and what is wrong.
# Exits 1 when either checker finds anything, 77 (CTest's skip)
# when one of them is missing.
set -eu
cd "${1:-$(dirname "$0")/../..}"

for checker in shellcheck pyflakes3; do
    if ! command -v $checker >/dev/null; then
        echo "lint.sh: $checker is missing (scripts/dev/install-deps.sh test installs it)" >&2
        exit 77
    fi
done

# Prints the files of kind $1 (sh or python), one a line.
files_of_kind() {
    find . -type d \( -name .git -o -name 'build*' -o -name dist -o -name node_modules \
        -o -name __pycache__ \) -prune -o -type f -print |
        sort |
        while IFS= read -r file; do
            case $file in
            *.sh) kind='sh' ;;
            *.py) kind='python' ;;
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

status=0
# -x follows the files the scripts source (scripts/dev/lib.sh), as they do.
files_of_kind sh | xargs -r -d '\n' shellcheck -x -f gcc || status=1
files_of_kind python | xargs -r -d '\n' pyflakes3 || status=1
exit $status
