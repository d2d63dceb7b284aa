#!/bin/sh
# Prints the record of the environment the release's binary files were built
# in (after scripts/release-build.sh), in the manner of a Debian .buildinfo:
# the source and its commit, the build machine's Debian release and
# architecture, the Debian packages that hold the tools the build ran (the
# compilers and what they run and link in, binutils, CMake, dpkg, gzip,
# tar, patch), each at its version, and the .deb files every sysroot was
# unpacked from, with their SHA256. A rebuild that gives other bytes is
# explained by a difference between its record and the release's.
#   build-record.sh
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
export LC_ALL=C

release_facts
facts() {
    sed -n "s/^$1 //p" build/release/*/release-facts.txt | sort -u
}

# The files the build ran or linked in, for the packages that hold them.
files() {
    for tool in cmake cpack make dpkg-deb dpkg-shlibdeps dpkg-buildflags gzip tar patch; do
        command -v "$tool"
    done
    # CMake's modules, CPack's among them.
    ls -d "$(dirname "$(realpath "$(command -v cmake)")")"/../share/cmake-*/Modules
    for compiler in $(facts compiler); do
        command -v "$compiler"
        for prog in cc1 cc1plus as ld collect2; do
            p=$("$compiler" -print-prog-name=$prog)
            case $p in
            /*) echo "$p" ;;
            *) command -v "$p" || true ;;
            esac
        done
        "$compiler" -print-libgcc-file-name
        "$compiler" -print-file-name=libstdc++.a
    done
}

# The package that holds a file. dpkg knows a file by the path its package
# ships it at: with /bin a link to usr/bin that may lack the /usr.
owner() {
    found=$(dpkg-query -S "$1" 2>/dev/null || dpkg-query -S "${1#/usr}" 2>/dev/null) || {
        echo "build-record: no package holds $1" >&2
        exit 1
    }
    printf '%s\n' "$found" | sed -n '1s/: .*//p' | tr ',' '\n'
}

# A link's own package too (arm-linux-gnueabihf-gcc is gcc-arm-linux-gnueabihf's
# link to gcc-12-arm-linux-gnueabihf's program).
owners=$(files | while IFS= read -r f; do
    [ -e "$f" ] || continue
    [ ! -L "$f" ] || owner "$(realpath -s "$f")"
    owner "$(realpath "$f")"
done)
native=$(dpkg --print-architecture)
packages=$(printf '%s\n' "$owners" | sed 's/^ *//' | sort -u | while IFS= read -r p; do
    dpkg-query -W -f '${Package}:${Architecture} (= ${Version})\n' "$p"
done | sed "s/:all (/ (/; s/:$native (/ (/" | sort -u)

# shellcheck disable=SC1091
. /etc/os-release
echo "Format: 1.0"
echo "Source: rtu-register-tools"
echo "Version: $version"
echo "Commit: $commit"
echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
echo "Build-Origin: $PRETTY_NAME"
echo "Build-Architecture: $native"
echo "Installed-Build-Depends:"
printf '%s\n' "$packages" | sed '$!s/$/,/; s/^/ /'
echo "Sysroot-Packages:"
facts sysroot-deb | while read -r suite deb; do
    echo " $suite ${deb##*/} $(sha256sum "$deb" | cut -d' ' -f1)"
done
