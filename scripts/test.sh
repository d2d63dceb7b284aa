#!/bin/sh
# Installs what is missing, builds and runs the whole test suite: natively,
# for amd64 and for armhf (under qemu-arm) linked against Debian 11's C
# library, each with its Debian package through lintian, the last two also on
# later Debian releases' C libraries; under ASan and UBSan, under valgrind's
# memcheck, and a short fuzzing run.
#   test.sh [native] [amd64] [armhf] [sanitize] [memcheck] [fuzz]   (default: all)
set -eu
cd "$(dirname "$0")/.."

stages=${*:-native amd64 armhf sanitize memcheck fuzz}

extras="test package"
for stage in $stages; do
    case $stage in
    native | amd64) ;;
    armhf) extras="$extras cross" ;;
    sanitize | memcheck | fuzz) extras="$extras check" ;;
    *) echo "test.sh: unknown stage: $stage" >&2; exit 2 ;;
    esac
done
# shellcheck disable=SC2086
scripts/install-deps.sh $extras

build_and_test() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}

for stage in $stages; do
    echo "== $stage"
    case $stage in
    native) build_and_test default ;;
    amd64)
        build_and_test amd64
        ctest --preset amd64-glibc-2.31
        ;;
    armhf)
        build_and_test armhf
        # The same programs on the C libraries of later Debian releases.
        ctest --preset armhf-glibc-2.36
        ctest --preset armhf-glibc-2.41
        ;;
    sanitize) build_and_test sanitize ;;
    memcheck)
        cmake --preset default
        cmake --build --preset default
        ctest --preset memcheck
        ;;
    fuzz)
        cmake --preset sanitize
        cmake --build --preset sanitize
        # New inputs go to a scratch corpus; the committed seeds stay as they are.
        corpus=$(mktemp -d)
        build/sanitize/fuzz/fuzz_command_line -max_total_time="${FUZZ_SECONDS:-60}" \
            -close_fd_mask=3 -print_final_stats=1 "$corpus" fuzz/corpus
        rm -rf "$corpus"
        # Replies longer than two frames and their leftovers reach nothing new.
        corpus=$(mktemp -d)
        build/sanitize/fuzz/fuzz_reply_path -max_total_time="${FUZZ_SECONDS:-60}" \
            -max_len=1024 -close_fd_mask=3 -print_final_stats=1 "$corpus" fuzz/reply_corpus
        rm -rf "$corpus"
        ;;
    esac
done
