#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The fresh-machine stage of the test command: the README's commands as a
# new user runs them on a fresh Debian SUITE root (scripts/roots/roots.sh;
# $own_suite unless given), in a clone of the commit under test: the demo as
# root, the demo as a user with password-less sudo, the manual and the plain
# builds, then the install of what the test command's stages need, every
# stage but this one and the two that make roots of their own, and those
# stages. Runs as root (mmdebstrap, chroot, mounts), in a mount namespace of
# its own.
#   fresh-readme.sh [SUITE]
# FRESH_ROOT_STAGES=STAGES runs only those stages of the test command in the
# root (the test command gives it leaving out what this machine passed);
# FRESH_ROOT_KEEP=1 keeps the root.
# shellcheck shell=sh
set -eu
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

user=newcomer

# Clones for root and for the user, whose home is the user's.
prepare() {
    clone "$root/root/$tree"
    chroot "$root" useradd --create-home --shell /bin/bash "$user"
    printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" >"$root/etc/sudoers.d/$user"
    chmod 0440 "$root/etc/sudoers.d/$user"
    clone "$root/home/$user/$tree"
    chroot "$root" chown -R "$user:$user" "/home/$user/$tree"
}

# The demo as the user, which must leave nothing in the home that is not
# the user's.
check_demo_as_user() {
    start=$(date +%s)
    say "the demo as $user, with password-less sudo"
    logged "$work/demo-user.log" in_root su - "$user" -c "cd $tree && ./scripts/demo.sh"
    scripts/roots/root_checks.py demo "$root/home/$user/$tree/README.md" "$work/demo-user.log"
    scripts/roots/root_checks.py owned "$root" "$user"
    say "the demo as $user passed in $(($(date +%s) - start))s"
}

# Before the test command installs the test tools: the README says the base
# install is enough to build, and the cross extra to build for the board.
check_manual_and_builds() {
    start=$(date +%s)
    say "the README's manual and build commands as root"
    in_root sh -c "cd /root/$tree && man -l tool/rtu_read_reg.1 >/dev/null &&
        cmake -S . -B build && cmake --build build &&
        scripts/dev/install-deps.sh cross && cmake --preset armhf && cmake --build --preset armhf"
    say "the manual and build commands passed in $(($(date +%s) - start))s"
}

# The release and on-board stages run on this machine only: they need roots
# of their own.
check_test_command() {
    start=$(date +%s)
    say "the test command as root: ${FRESH_ROOT_STAGES:-$root_stages}, after installing what $root_stages need"
    in_root sh -c "cd /root/$tree && ./scripts/test.sh --install $root_stages &&
        ./scripts/test.sh ${FRESH_ROOT_STAGES:-$root_stages}"
    say "the test command passed in $(($(date +%s) - start))s"
}

readme_commands() {
    check_demo_as_root
    check_demo_as_user
    check_manual_and_builds
    check_test_command
}

if [ $# -gt 1 ]; then
    echo "usage: fresh-readme.sh [SUITE]" >&2
    exit 2
fi
root_stages=$(scripts/test.sh --list-rootless | tr '\n' ' ')
make_root "$host_arch" "${1:-$own_suite}"
prepare
mount_root
set +e
(set -e; readme_commands)
status=$?
set -e
finish
