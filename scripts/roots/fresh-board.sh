#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The on-board stage of the test command: what a user who clones the project
# onto an armhf, arm64 or armel board does, in a fresh Debian root of that
# architecture and Debian SUITE (scripts/roots/roots.sh: $own_suite unless
# given) whose programs run through qemu-user's
# binfmt_misc handlers: the README's two commands as root, the demo and the
# test command's native stage, without the lint checks (RTU_LINT=OFF: the
# tree's verdict, which the fresh stage's amd64 roots give with each
# release's own shellcheck). The other steps are a build machine's
# (scripts/roots/fresh-readme.sh), and under qemu-user they would cost CI more
# time than it has. Runs as root, in a mount namespace of its own.
#   fresh-board.sh ARCH [SUITE]
# FRESH_ROOT_STAGES=STAGES runs those stages of the test command instead of
# native; FRESH_ROOT_KEEP=1 keeps the root.
# shellcheck shell=sh
set -eu
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

check_test_command() {
    start=$(date +%s)
    say "the test command as root on $(in_root uname -m): ${FRESH_ROOT_STAGES:-native}"
    in_root env RTU_LINT=OFF sh -c "cd /root/$tree && ./scripts/test.sh ${FRESH_ROOT_STAGES:-native}"
    say "the test command passed in $(($(date +%s) - start))s"
}

board_commands() {
    check_demo_as_root
    check_test_command
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: fresh-board.sh ARCH [SUITE]" >&2
    exit 2
fi
make_root "$1" "${2:-$own_suite}"
clone "$root/root/$tree"
mount_root
set +e
(set -e; board_commands)
status=$?
set -e
finish
