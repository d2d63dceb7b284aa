#!/bin/sh
# Installs what is missing, builds and runs the whole test suite: natively,
# for armhf under qemu-arm, under ASan and UBSan, under valgrind's memcheck,
# a short fuzzing run, and the Debian packages through lintian.
#   test.sh [native] [armhf] [sanitize] [memcheck] [fuzz] [packages]
# (default: all of them)
set -eu
cd "$(dirname "$0")/.."

stages=${*:-native armhf sanitize memcheck fuzz packages}

extras="test"
for stage in $stages; do
    case $stage in
    native) ;;
    armhf) extras="$extras cross" ;;
    packages) extras="$extras cross package" ;;
    sanitize | memcheck | fuzz) extras="$extras check" ;;
    *) echo "test.sh: unknown stage: $stage" >&2; exit 2 ;;
    esac
done
# shellcheck disable=SC2086
scripts/install-deps.sh $extras

binary_dir() {
    if [ "$1" = default ]; then echo build; else echo "build/$1"; fi
}

build_and_test() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}

for stage in $stages; do
    echo "== $stage"
    case $stage in
    native) build_and_test default ;;
    armhf) build_and_test armhf ;;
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
        ;;
    packages)
        for preset in default armhf; do
            cmake --preset $preset >/dev/null
            cmake --build --preset $preset
            dir=$(mktemp -d)
            cpack --config "$(binary_dir $preset)/CPackConfig.cmake" -G DEB -B "$dir" >/dev/null
            # Errors fail the stage; warnings are shown.
            lintian --fail-on error "$dir"/*.deb
            cp "$dir"/*.deb build/
            rm -rf "$dir"
        done
        ;;
    esac
done
