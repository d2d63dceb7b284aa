#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The release as a board's user gets it, for the release stage
# (scripts/release/check/release-stage.sh), in a fresh Debian 12 root of this machine's
# architecture (scripts/roots/roots.sh): the .deb of DIST installed with
# dpkg -i on the root's own packages, its programs in /usr/bin reading and
# writing against the simulated slave SIM (a program for this machine), its
# manual read with man, then removed with dpkg -r, leaving none of its
# files; and the .tar.gz unpacked in a directory, its programs run from
# there. Runs as root, in a mount namespace of its own.
#   root-install.sh DIST SIM
# FRESH_ROOT_KEEP=1 keeps the root.
# shellcheck shell=sh
set -eu
cd "$(dirname "$0")/../../.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

# In the root: the release's files and the simulated slave.
rel=/root/release

expect() {
    scripts/roots/root_checks.py expect "$@"
}

package_status() {
    # shellcheck disable=SC2016 # dpkg-query's field
    in_root dpkg-query -W -f '${db:Status-Abbrev}' rtu-register-tools 2>/dev/null || echo "un "
}

check_install() {
    say "dpkg -i $deb on the root's own packages"
    in_root dpkg -i "$rel/$deb"
    expect "package status" "ii " "$(package_status)"
    in_root dpkg -L rtu-register-tools >"$work/installed.list"
}

check_programs_installed() {
    expect "rtu_read_reg" "Read register: 1234" "$(in_root rtu_read_reg "$tty" 9600 1 0)"
    expect "rtu_write_reg" "Read register: 4660" "$(in_root rtu_write_reg "$tty" 9600 1 16 4660)"
    expect "rtu_read_reg" "Read register: 4660" "$(in_root rtu_read_reg "$tty" 9600 1 16)"
    expect "found in" /usr/bin/rtu_read_reg "$(in_root sh -c 'command -v rtu_read_reg')"
}

# man-db is not among a minimal system's packages; a user installs it.
check_manual() {
    say "man rtu_read_reg, with man-db installed"
    in_root apt-get -q update >/dev/null
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends \
        man-db >/dev/null
    expect "man -w rtu_read_reg" /usr/share/man/man1/rtu_read_reg.1.gz \
        "$(in_root man -w rtu_read_reg)"
    in_root man rtu_read_reg | grep -q "rtu_read_reg.*read one holding register"
}

check_removal() {
    say "dpkg -r rtu-register-tools"
    in_root dpkg -r rtu-register-tools
    expect "package status" "un " "$(package_status)"
    scripts/roots/root_checks.py removed "$root" "$work/installed.list"
}

check_unpacked() {
    tarball=${deb%.deb}.tar.gz
    say "the programs of $tarball, from an unpacked directory"
    in_root tar -C /tmp -xzf "$rel/$tarball"
    dir=/tmp/${tarball%.tar.gz}
    expect "bin/rtu_read_reg" "Read register: 4660" "$(in_root "$dir/bin/rtu_read_reg" "$tty" 9600 1 16)"
    expect "bin/rtu_write_reg" "Read register: 100" "$(in_root "$dir/bin/rtu_write_reg" "$tty" 9600 1 16 100)"
    expect "bin/rtu_read_reg" "Read register: 100" "$(in_root "$dir/bin/rtu_read_reg" "$tty" 9600 1 16)"
    in_root man -l "$dir/share/man/man1/rtu_write_reg.1.gz" | grep -q "rtu_write_reg.*write"
    in_root test -s "$dir/share/doc/rtu-register-tools/copyright"
    in_root test -s "$dir/share/doc/rtu-register-tools/changelog.gz"
}

release_commands() {
    deb=$(cd "$root$rel" && ls rtu-register-tools_*_"$arch".deb)
    check_install
    start_slave "$work/sim.out" "$rel/rtu_sim_slave" -r 0=1234
    check_programs_installed
    check_manual
    check_removal
    check_unpacked
    stop_slave
    say "the release works as installed"
}

if [ $# -ne 2 ]; then
    echo "usage: root-install.sh DIST SIM" >&2
    exit 2
fi
dist=$(cd "$1" && pwd -P)
sim=$(realpath "$2")
# The release is checked in a root of this machine's architecture. A root
# of another could take the same check for its own package.
make_root "$host_arch" "$own_suite"
mkdir "$root$rel"
cp -r "$dist"/* "$sim" "$root$rel/"
mount_root
set +e
(set -e; release_commands)
status=$?
set -e
finish
