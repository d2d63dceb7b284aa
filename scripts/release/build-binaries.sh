#!/bin/sh
# Builds the binary files of a release into OUT: for every architecture a
# preset builds with a toolchain file (cmake/release-presets.cmake lists
# them), the .deb and a .tar.gz of the same files for boards without dpkg.
# Each preset is built from scratch in build/release/, and every time stamp
# is the commit's time, so that one commit gives the same bytes wherever,
# whenever and by whomever it is built. Runs in a clone and in the project's
# source archive unpacked (scripts/release/release.sh makes both).
#   build-binaries.sh OUT
# Needs what scripts/dev/install-deps.sh cross installs (release.sh runs it).
# LIBMODBUS_SOURCE_DIR names an unpacked libmodbus source tree to build with
# instead of the one the build fetches (dpkg-source -x of the
# release's .dsc gives the one the release was built with).
# RTU_MAINTAINER ('Name <address>') is the packages' maintainer; unset, they
# name none (scripts/release/release.sh sets it from the signing key).
# RTU_BUILD_RECORD names a release's .buildinfo to rebuild it: its
# Environment's RTU_MAINTAINER is the one the packages name, and its
# Sysroot-Packages the sysroots' packages (cmake/debian-sysroot.cmake).
# CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs (default: every core).
set -eu
out=${1:?usage: build-binaries.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
if [ -n "${RTU_BUILD_RECORD:-}" ]; then
    RTU_BUILD_RECORD=$(realpath "$RTU_BUILD_RECORD")
    export RTU_BUILD_RECORD
fi
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh

# Byte order for every listing below: tar's.
export LC_ALL=C

release_facts
# A rebuild takes what shapes the bytes from the release's build record.
if [ -n "${RTU_BUILD_RECORD:-}" ]; then
    RTU_MAINTAINER=$(sed -n 's/^ RTU_MAINTAINER="\(.*\)"$/\1/p' "$RTU_BUILD_RECORD")
fi
say "rtu-register-tools $version from $commit ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ))"

presets=$(cmake -P cmake/release-presets.cmake)
rm -rf build/release
mkdir -p build/release
for preset in $presets; do
    dir=build/release/$preset
    say "building $preset in $dir"
    cmake --preset "$preset" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DRTU_MAINTAINER="${RTU_MAINTAINER:-}" \
        ${LIBMODBUS_SOURCE_DIR:+-DLIBMODBUS_SOURCE_DIR="$LIBMODBUS_SOURCE_DIR"}
    cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

    # The package's contents have fixed modes whatever the umask, and so do
    # the members of the .deb that cmake/package-built-using.cmake makes.
    (umask 022 && cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/deb")
    # The package says which architecture the preset builds for, and the
    # build its version: the project's, or one that says the build is not the
    # release (a changed libmodbus).
    arch=$(dpkg-deb -f "$dir"/deb/*.deb Architecture)
    name=rtu-register-tools_$(sed -n 's/^package-version //p' "$dir/release-facts.txt")_$arch
    cp "$dir/deb/$name.deb" "$out/"

    # The files of the package, stripped as in it, under one directory named
    # like the archive, that unpacks as a prefix (bin/, share/man/,
    # share/doc/). Order, owners, modes and times are fixed here rather than
    # taken from the file system.
    stage=$dir/tar/$name
    cmake --install "$dir" --strip --prefix "$stage"
    tar -C "$dir/tar" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -cf - "${stage##*/}" |
        gzip -9n >"$out/$name.tar.gz"
done
