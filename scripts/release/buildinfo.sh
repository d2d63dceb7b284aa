#!/bin/sh
# Prints the release's build record, a Debian .buildinfo (deb-buildinfo(5)),
# after scripts/release/build-binaries.sh: the source, the binary files with their
# checksums, the build machine's Debian release and architecture, the
# Debian packages at their versions that hold every file the build ran or
# read (from TRACE, strace's record of the build's execve and open calls)
# with the Essential packages, build-essential and all their dependencies
# (scripts/release/installed_closure.py),
# the environment that shapes the files, and the .deb files every sysroot
# was unpacked from, with their SHA256. A rebuild that gives other bytes is
# explained by a difference between its record and the release's.
#   buildinfo.sh TRACE OUT
# OUT is the directory build-binaries.sh wrote the binary files into.
# Build-Date is the commit's time and Build-Path the build directory inside
# the source tree, so that every run of one commit gives the same record.
set -eu
trace=$(realpath "${1:?usage: buildinfo.sh TRACE OUT}")
out=$(cd "${2:?usage: buildinfo.sh TRACE OUT}" && pwd -P)
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh
export LC_ALL=C

release_facts
facts() {
    sed -n "s/^$1 //p" build/release/*/release-facts.txt | sort -u
}

# Every file a call in the trace ran or opened and found, as an absolute
# path, and with /usr dropped too: dpkg knows a file by the path its
# package ships it at, and /bin is a link to usr/bin. A call another
# process interrupted has its result on a later line: it counts when its
# file is there.
used_files() {
    sed -n 's/^[0-9]* *\(execve\|openat\)([^"]*"\(\/[^"]*\)".*\( = [0-9][0-9]*\| <unfinished \.\.\.>\)$/\2/p' \
        "$trace" |
        sort -u | while IFS= read -r f; do
            [ -f "$f" ] || continue
            for p in "$f" "$(realpath "$f")"; do
                echo "$p"
                case $p in /usr/*) echo "${p#/usr}" ;; esac
            done
        done | sort -u
}

# The packages that hold them; a file no package holds (the build's own,
# a sysroot's, a cache's) is not a package's.
used=$(used_files | xargs -d '\n' dpkg-query -S 2>/dev/null | sed -e '/^diversion by /d' -e '/^local diversion /d' -n -e 's/: .*//p' |
    tr ',' '\n' | sed 's/^ *//' | sort -u)
if [ -z "$used" ]; then
    echo "buildinfo: $trace names no file of a Debian package" >&2
    exit 1
fi
# With what a Debian build has besides, as dpkg-genbuildinfo records it: the
# Essential packages, build-essential, and what they all depend on.
packages=$(printf '%s\n' "$used" | scripts/release/installed_closure.py)
native=$(dpkg --print-architecture)

binaries=$(cd "$out" && ls rtu-register-tools_*_*.deb rtu-register-tools_*_*.tar.gz)
checksums() {
    echo "Checksums-$1:"
    for f in $binaries; do
        echo " $("$2" "$out/$f" | cut -d' ' -f1) $(stat -c %s "$out/$f") $f"
    done
}

# shellcheck disable=SC1091
. /etc/os-release
echo "Format: 1.0"
echo "Source: rtu-register-tools"
echo "Binary: rtu-register-tools"
echo "Architecture: $(facts arch | tr '\n' ' ' | sed 's/ $//')"
echo "Version: $version"
checksums Md5 md5sum
checksums Sha1 sha1sum
checksums Sha256 sha256sum
echo "Build-Origin: $NAME"
echo "Build-Architecture: $native"
echo "Build-Date: $(date -R -u -d "@$SOURCE_DATE_EPOCH")"
echo "Build-Path: build/release"
echo "Commit: $commit"
echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
echo "Debian-Release: $PRETTY_NAME"
echo "Installed-Build-Depends:"
printf '%s\n' "$packages" | sed '$!s/$/,/; s/^/ /'
echo "Environment:"
echo " LC_ALL=\"C\""
echo " RTU_MAINTAINER=\"${RTU_MAINTAINER:-}\""
echo " SOURCE_DATE_EPOCH=\"$SOURCE_DATE_EPOCH\""
echo "Sysroot-Packages:"
# A sysroot whose .deb files are gone (a cache moved since it was made)
# would give a record that pins no hash: it fails here instead.
facts sysroot-deb | while read -r suite deb; do
    if [ ! -f "$deb" ]; then
        echo "buildinfo: $deb, which a sysroot was made from, is gone" >&2
        exit 1
    fi
    echo " $suite ${deb##*/} $(sha256sum "$deb" | cut -d' ' -f1)"
done
