# Shell steps more than one script needs; sourced, not run.
# shellcheck shell=sh

# Says something as the running script: its name without .sh first.
say() {
    name=${0##*/}
    echo "${name%.sh}: $*"
}

# Waits up to 5 s for a program started in the background to write its
# first line to FILE (the simulated slave prints its terminal's path), and
# prints that line.
first_line() {
    tries=0
    until [ -s "$1" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "nothing appeared in $1 within 5 s" >&2
            return 1
        fi
        sleep 0.05
    done
    head -n 1 "$1"
}

# Removes the scratch directory $work on every way out of the script, a
# signal included, unless $1 is not empty (a *_KEEP variable): then it says
# where $work is kept.
remove_work_on_exit() {
    keep_work=$1
    trap remove_work EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# $work is the sourcing script's.
# shellcheck disable=SC2154
remove_work() {
    status=$?
    if [ -n "$keep_work" ]; then
        say "kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
    exit $status
}

# The line of project() in CMakeLists.txt that gives the version, the one
# place it is set, as a sed pattern: the indent, the version, the rest.
version_line='^\( *VERSION \)\([0-9][0-9.]*\)\( *\)$'

# Prints the version.
project_version() {
    sed -n "s/$version_line/\\2/p" CMakeLists.txt
}

# Sets the version to $1 (the release check's next release).
set_project_version() {
    sed -i "s/$version_line/\\1$1\\3/" CMakeLists.txt
}

# Sets version (project()'s), commit and SOURCE_DATE_EPOCH (the commit's
# time, exported) for the tree in the current directory: from git in a
# clone, and in the project's source archive unpacked from
# packaging/source-commit, which git archive fills in.
# shellcheck disable=SC2034 # version and commit are for the sourcing script
release_facts() {
    version=$(project_version)
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
        commit=$(git rev-parse HEAD)
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    else
        read -r commit SOURCE_DATE_EPOCH <packaging/source-commit
        case $SOURCE_DATE_EPOCH in
        '' | *[!0-9]*)
            echo "packaging/source-commit holds no commit and time: not a clone nor a source archive" >&2
            return 1
            ;;
        esac
    fi
    export SOURCE_DATE_EPOCH
}

# Clones the commit under test, $commit of the tree $src (the sourcing
# script's), into DIR, with objects of its own: nothing of the work tree's
# state, uncommitted changes included, is part of it.
# shellcheck disable=SC2154
clone() {
    git clone -q --no-hardlinks "$src" "$1"
    git -C "$1" checkout -q --detach "$commit"
}

# Prints the tenth field, the value, of the first record of type $1 (fpr,
# uid) in gpg's --with-colons listing on standard input.
gpg_field() {
    sed -n "/^$1:/{s/^\\([^:]*:\\)\\{9\\}\\([^:]*\\).*/\\2/p;q}"
}
