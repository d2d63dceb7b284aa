#!/bin/sh
# Installs what is missing, builds and runs the whole test suite: natively,
# for amd64, armhf and arm64 (under qemu-user, and armhf on emulated boards)
# linked against Debian 11's C library, each with its Debian package through
# lintian and also on later Debian releases' C libraries; under
# ASan and UBSan, under valgrind's memcheck, a short fuzzing run, and the
# README's commands on fresh amd64 roots of this machine's Debian release and
# of the stable one (scripts/roots/roots.sh names them), and on fresh armhf and
# arm64 roots of both and an armel root of the first, run under qemu-user as
# on such a board; the release made twice, by two
# users on two clones, bit for bit the same, its signature, bill of materials
# and relinking checked, and rebuilt bit for bit from its own files with no
# network in a fresh root, and its apt repository installed from, upgraded
# to a next release and purged in fresh Debian 12 and 11 roots. Every stage
# runs even after
# one fails; a summary of all of them ends the run, and the exit status is 0
# only when all passed.
#   test.sh [native] [amd64] [armhf] [arm64] [sanitize] [memcheck] [fuzz] [release] [fresh]
#           [on-board]
#              (default: all)
#   test.sh --list     prints the default stages, one a line
#   test.sh --list-rootless
#                      prints those that a fresh root runs again
#   test.sh --install STAGE...
#                      installs what the stages need and runs none of them
set -eu
cd "$(dirname "$0")/.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

# The stages a fresh root runs again: all but those that make roots.
rootless_stages="native amd64 armhf arm64 sanitize memcheck fuzz"
all_stages="$rootless_stages release fresh on-board"
case ${1:-} in
--list | --list-rootless)
    [ "$1" = --list ] && list=$all_stages || list=$rootless_stages
    # shellcheck disable=SC2086 # a stage a word
    printf '%s\n' $list
    exit 0
    ;;
esac
install_only=""
if [ "${1:-}" = --install ]; then
    install_only=yes
    shift
fi
stages=${*:-$all_stages}

extras=""
for stage in $stages; do
    case $stage in
    native)
        extras="$extras test package"
        # The native stage runs the lint checks, unless RTU_LINT=OFF.
        [ "${RTU_LINT:-ON}" = OFF ] || extras="$extras lint"
        ;;
    amd64) extras="$extras test package" ;;
    armhf | arm64) extras="$extras test package cross" ;;
    sanitize | memcheck | fuzz) extras="$extras test check" ;;
    release) extras="$extras cross release release-check" ;;
    fresh) extras="$extras fresh" ;;
    on-board) extras="$extras on-board" ;;
    *) echo "test.sh: unknown stage: $stage" >&2; exit 2 ;;
    esac
done
# shellcheck disable=SC2086
scripts/dev/install-deps.sh $extras
[ -z "$install_only" ] || exit 0

# Here a test that cannot run (a missing tool, a skip) is a failure.
# RTU_LINT=OFF leaves out the lint checks, whose verdict is the tree's and
# not the architecture's: the emulated board roots, where shellcheck under
# qemu-user takes minutes, leave them to the amd64 roots of each release.
configure() {
    cmake --preset "$1" -DRTU_TESTS_REQUIRED=ON ${RTU_LINT:+-DRTU_LINT="$RTU_LINT"}
}

build_and_test() {
    configure "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}

# Runs a fuzzer with what it leaves behind (crash-*, leak-*, timeout-*, oom-*,
# slow-unit-*: the input and what went wrong) in a new directory under
# build/sanitize/fuzz-artifacts, not in the work tree. A run that leaves a file
# there fails, naming it and the command that runs it again, even when the
# fuzzer itself ends well (a slow unit).
run_fuzzer() {
    mkdir -p build/sanitize/fuzz-artifacts
    artifacts=$(mktemp -d build/sanitize/fuzz-artifacts/XXXXXX)
    status=0
    "$@" -print_final_stats=1 -artifact_prefix="$artifacts/" || status=$?
    if ! rmdir "$artifacts" 2>/dev/null; then
        for file in "$artifacts"/*; do
            echo "test.sh: ${1##*/} left $file; run it again with: $1 $file" >&2
        done
        return 1
    fi
    return $status
}

# The fresh roots need root (mmdebstrap, chroot, mounts).
if [ "$(id -u)" -eq 0 ]; then
    root_prefix=""
else
    root_prefix="sudo -H"
fi
export root_prefix

# Runs the fresh roots given, one a line on standard input (a program of
# scripts/ and its arguments), two at a time, in that order: a root under
# qemu-user, and an amd64 one in its tests' waits, keeps one core busy
# for most of its time. Each root's lines are shown whole when it ends; the
# stage fails when one of them did.
two_roots_at_a_time() {
    logs=$(mktemp -d)
    status=0
    # shellcheck disable=SC2016 # the inner shell's own
    xargs -P 2 -L 1 sh -c '
        log=$(mktemp "$0/root.XXXXXX")
        echo "test.sh: started $*"
        status=0
        $root_prefix "$@" >"$log" 2>&1 || status=$?
        flock "$0" cat "$log"
        exit $((status != 0))' "$logs" || status=$?
    rm -rf "$logs"
    return $status
}

run_stage() {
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
    arm64)
        build_and_test arm64
        ctest --preset arm64-glibc-2.36
        ;;
    sanitize) build_and_test sanitize ;;
    memcheck)
        configure default
        cmake --build --preset default
        ctest --preset memcheck
        ;;
    fuzz)
        configure sanitize
        cmake --build --preset sanitize
        # New inputs go to a scratch corpus; the committed seeds stay as they are.
        corpus=$(mktemp -d)
        # The programs' lines on both standard descriptors are no news here;
        # the sanitizers report through a descriptor of libFuzzer's own.
        run_fuzzer build/sanitize/fuzz/fuzz_command_line -max_total_time="${FUZZ_SECONDS:-60}" \
            -close_fd_mask=3 "$corpus" fuzz/corpus
        rm -rf "$corpus"
        # Replies longer than two frames and their leftovers reach nothing new.
        corpus=$(mktemp -d)
        # Standard error stays open: the harness says there why a run failed.
        run_fuzzer build/sanitize/fuzz/fuzz_reply_path -max_total_time="${FUZZ_SECONDS:-60}" \
            -max_len=1024 -close_fd_mask=1 "$corpus" fuzz/reply_corpus
        rm -rf "$corpus"
        ;;
    release) scripts/release/check/release-stage.sh ;;
    fresh)
        # The longer first.
        for suite in $stable_suite $own_suite; do
            echo "env 'FRESH_ROOT_STAGES=${FRESH_ROOT_STAGES:-$(root_stages "$suite")}'" \
                "scripts/roots/fresh-readme.sh $suite"
        done | two_roots_at_a_time
        ;;
    on-board)
        # The roots whose bases an empty cache lacks after the release
        # stage first. No release file is made for armel (ARMv5,
        # soft-float): such a board builds the programs itself.
        {
            echo "scripts/roots/fresh-board.sh armhf $stable_suite"
            echo "scripts/roots/fresh-board.sh arm64 $stable_suite"
            echo "scripts/roots/fresh-board.sh armel $own_suite"
            echo "scripts/roots/fresh-board.sh armhf $own_suite"
            echo "scripts/roots/fresh-board.sh arm64 $own_suite"
        } | two_roots_at_a_time
        ;;
    esac
}

# The stages of the test command the fresh stage's root of Debian SUITE runs
# (every one that makes no root of its own). On this machine's own release
# a stage this run has passed here already holds there; the root installs
# what it needs all the same (fresh-readme.sh) and runs native, the
# suite from nothing but what the install gives.
root_stages() {
    # shellcheck disable=SC1091 # the machine's, not the tree's
    machine_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    for s in $rootless_stages; do
        if [ "$1" = "$machine_suite" ] && [ "$s" != native ]; then
            case " $passed " in *" $s "*) continue ;; esac
        fi
        printf '%s ' "$s"
    done
}

summary=""
passed=""
count=0
failed=0
for stage in $stages; do
    echo "== $stage"
    start=$(date +%s)
    # A stage stops at its first failing command; the run goes on.
    set +e
    (set -e; run_stage)
    status=$?
    set -e
    took=$(($(date +%s) - start))
    count=$((count + 1))
    if [ $status -eq 0 ]; then
        result=passed
        passed="$passed $stage"
    else
        result="FAILED (exit status $status)"
        failed=$((failed + 1))
    fi
    summary="$summary$(printf '%-9s %s in %dm%02ds' "$stage" "$result" $((took / 60)) $((took % 60)))
"
done

echo "== summary"
printf '%s' "$summary"
if [ $failed -eq 0 ]; then
    echo "all $count stages passed"
else
    echo "$failed of $count stages FAILED"
    exit 1
fi
