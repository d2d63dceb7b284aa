#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The rebuild of a release from its own files, for the release stage
# (scripts/release/check/release-stage.sh), in a fresh Debian 12 root
# (scripts/roots/roots.sh) holding the release in DIST: HACKING.md's rebuild
# commands, taken from the release's own source archive, run as written: the
# first block with the network (the build tools, the source archives
# unpacked, the sysroot packages fetched), then the tools at the build
# record's versions where they differ and apt can install them, then the
# second and third blocks in a network namespace of its own, with no
# network: the build and sha256sum -c of what it made. Every .deb and
# .tar.gz must have the SHA256 that the release's SHA256SUMS gives, and it
# must make them all;
# the rebuild's own build record is compared with the release's, and a
# difference is shown. Then HACKING.md's relink for a board, as written, in
# a directory of its own: its armhf rtu_read_reg under qemu-arm must print
# the changed libmodbus text against the simulated slave SIM spoiling its
# CRCs, need no glibc above the floor its build's release-facts.txt gives,
# and its package claim no Built-Using and have a version (and file name)
# that dpkg sorts above the release's and below the next release's.
# Runs as root, in a mount namespace of its own.
#   root-rebuild.sh DIST SIM
# FRESH_ROOT_KEEP=1 keeps the root.
# shellcheck shell=sh
set -eu
cd "$(dirname "$0")/../../.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

# In the root: the release's files.
rel=/root/release

# HACKING.md's commands after <!-- commands: $1 -->, as a script run from
# the root's $2, in the root's file $3.
hacking_script() {
    scripts/roots/root_checks.py commands "$work/HACKING.md" "$1" "$2" >"$root$3"
}

# The record's packages that apt can install at the record's version
# without removing a package: the archive keeps only a release's newest
# version of a package (its deb-src lines name source versions, not binary
# ones), and a version apt could install only by removing what is there
# (libc6 at another version than libc6-dev, which g++ needs) stays as it is.
installable_recorded() {
    # shellcheck disable=SC2016 # dpkg-query's fields
    in_root dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package} ${Package} ${Version}\n' \
        >"$work/installed.list"
    scripts/roots/root_checks.py differing "$root$rel/$record" "$work/installed.list" >"$work/differing.list"
    [ -s "$work/differing.list" ] || return 0
    # shellcheck disable=SC2046
    in_root apt-cache madison $(sed 's/=.*//' "$work/differing.list") >"$work/madison.list"
    scripts/roots/root_checks.py served "$work/differing.list" "$work/madison.list" |
        while IFS= read -r p; do
            if in_root apt-get -s -q install --no-install-recommends --no-remove --allow-downgrades \
                "$p" >/dev/null 2>&1; then
                echo "$p"
            else
                say "$p cannot be installed beside the root's own packages; keeping the version it has" >&2
            fi
        done
}

# The build record's package=version for each of its packages that the root
# has installed at another version: the tools install-deps.sh installed
# (compilers, binutils, cmake, make, dpkg-dev, patch, git and what apt pulled
# in with them), at the record's versions. The record's other packages are
# the build machine's own; the comparison of the two build records names them.
pin_recorded_versions() {
    installable=$(installable_recorded)
    [ -n "$installable" ] || return 0
    say "installing at the record's versions: $(printf '%s\n' "$installable" | tr '\n' ' ')"
    # shellcheck disable=SC2086
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends \
        --no-remove --allow-downgrades $installable >/dev/null
}

check_online() {
    say "HACKING.md's rebuild commands, with the network"
    in_root sh /root/rebuild-online.sh
    # The trace of the build, for its own record, needs strace.
    in_root sh -c "cd $srcdir && scripts/dev/install-deps.sh release" >/dev/null
    pin_recorded_versions
}

# The rebuild's record names the maintainer its packages name, the
# release's.
check_offline() {
    say "HACKING.md's rebuild commands, with no network (a network namespace of its own)"
    maintainer=$(scripts/roots/root_checks.py maintainer "$root$rel/$record")
    unshare --net chroot "$root" /usr/bin/env -i PATH="$path" HOME=/root \
        RTU_MAINTAINER="$maintainer" \
        sh -c "if [ \$(grep -c : /proc/net/dev) -ne 1 ]; then echo 'a network besides lo' >&2; exit 1; fi
            strace -f -qq -e trace=execve,openat -o /root/rebuilt.trace sh /root/rebuild-offline.sh &&
            sh /root/rebuild-check.sh &&
            cd $srcdir && scripts/release/buildinfo.sh /root/rebuilt.trace $rel/rebuilt >/root/rebuilt.buildinfo"
    scripts/roots/root_checks.py rebuilt "$root$rel" "$root$rel/rebuilt" "$root$rel/$record" \
        "$root/root/rebuilt.buildinfo"
}

# HACKING.md's relink for a board, as written, in a directory of its own
# with the release's files: its armhf rtu_read_reg, under qemu-arm on Debian
# 12's armhf C library (which the cross tools installed), prints the changed
# text against a slave that spoils its CRCs, needs no glibc above the
# release's floor, its --version says its libmodbus is modified, and its
# package claims no Debian source and is no version of the release's.
check_relink() {
    dir=/root/relink
    mkdir "$root$dir"
    find "$root$rel" -maxdepth 1 -type f -exec cp {} "$root$dir/" \;
    hacking_script "relink for a board" "$dir" /root/relink.sh
    say "HACKING.md's relink for a board"
    in_root sh /root/relink.sh
    build=$root$dir/relink-armhf
    program=$build/tool/rtu_read_reg
    scripts/release/check/relink_checks.py glibc_floor "$build" "$program" "$build/tool/rtu_write_reg"
    scripts/release/check/relink_checks.py relinked "$build"/deb/*.deb "$build" "$root$dir"/libmodbus_*.dsc \
        "$root$rel"/rtu-register-tools_*_armhf.deb
    start_slave "$work/relink-sim.out" /root/rtu_sim_slave -f bad-crc
    got=$(in_root qemu-arm -L /usr/arm-linux-gnueabihf "${program#"$root"}" "$tty" 9600 1 0 || true)
    stop_slave
    scripts/roots/root_checks.py expect "the relinked armhf rtu_read_reg" \
        "Read register failed: Invalid CRC (a changed libmodbus)" "$got"
    # The program says what it was linked with: the release's version, and
    # the libmodbus it came from, changed.
    libmodbus=$(cd "$root$dir" && ls libmodbus_*.dsc)
    libmodbus=${libmodbus#libmodbus_}
    version=${archive%.tar.gz}
    got=$(in_root qemu-arm -L /usr/arm-linux-gnueabihf "${program#"$root"}" --version || true)
    scripts/roots/root_checks.py expect "the relinked armhf rtu_read_reg --version" \
        "rtu_read_reg (rtu-register-tools) ${version#rtu-register-tools-}, libmodbus ${libmodbus%.dsc} (modified)" \
        "$got"
}

rebuild_commands() {
    archive=$(cd "$root$rel" && ls rtu-register-tools-*.tar.gz)
    record=$(cd "$root$rel" && ls rtu-register-tools_*.buildinfo)
    srcdir=$rel/${archive%.tar.gz}
    tar -xzOf "$root$rel/$archive" "${archive%.tar.gz}/HACKING.md" >"$work/HACKING.md"
    hacking_script "rebuild, with the network" "$rel" /root/rebuild-online.sh
    hacking_script "rebuild, with no network" "$rel" /root/rebuild-offline.sh
    hacking_script "rebuild, the check" "$srcdir" /root/rebuild-check.sh
    check_online
    check_offline
    check_relink
}

if [ $# -ne 2 ]; then
    echo "usage: root-rebuild.sh DIST SIM" >&2
    exit 2
fi
dist=$(cd "$1" && pwd -P)
sim=$(realpath "$2")
make_root "$host_arch" "$own_suite"
mkdir "$root$rel"
cp -r "$dist"/* "$root$rel/"
cp "$sim" "$root/root/rtu_sim_slave"
mount_root
set +e
(set -e; rebuild_commands)
status=$?
set -e
finish
