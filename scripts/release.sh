#!/bin/sh
# Makes the release into dist/: for every architecture a preset builds with
# a toolchain file (cmake/release-presets.cmake lists them), the .deb and a
# .tar.gz of the same files for boards without dpkg, and SHA256SUMS. Each
# preset is built from scratch in build/release/, and every time stamp is the
# commit's time, so that one commit gives the same bytes wherever, whenever
# and by whomever it is built. Refuses a work tree with changes, and a
# changelog whose top entry is not the version in CMakeLists.txt.
#   release.sh
# CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs (default: every core).
set -eu
cd "$(dirname "$0")/.."

say() {
    echo "release: $*"
}

# Byte order for every listing below: tar's, the checksum file's.
export LC_ALL=C

# The cross compilers, for the board presets.
scripts/install-deps.sh cross

if [ -n "$(git status --porcelain --untracked-files=all)" ]; then
    say "the work tree has changes; a release is made from a commit alone:" >&2
    git status --short --untracked-files=all >&2
    exit 1
fi

# The version is the one in project(); the changelog must have it on top.
version=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\) *$/\1/p' CMakeLists.txt)
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ -z "$version" ] || [ "$version" != "$logged" ]; then
    say "CMakeLists.txt says version '$version', packaging/changelog's top entry '$logged'" >&2
    exit 1
fi

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
commit=$(git rev-parse HEAD)
say "rtu-register-tools $version from $commit ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ))"

presets=$(cmake -P cmake/release-presets.cmake)
rm -rf dist build/release
mkdir -p dist build/release
for preset in $presets; do
    dir=build/release/$preset
    say "building $preset in $dir"
    cmake --preset "$preset" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

    # CPack gives the .deb's ar members the modes its own temporary files get
    # from the umask; the package's contents have fixed modes either way.
    (umask 022 && cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/deb")
    # The package says which architecture the preset builds for.
    arch=$(dpkg-deb -f "$dir"/deb/*.deb Architecture)
    name=rtu-register-tools_${version}_$arch
    cp "$dir/deb/$name.deb" dist/

    # The files of the package, stripped as in it, under one directory named
    # like the archive, that unpacks as a prefix (bin/, share/man/,
    # share/doc/). Order, owners, modes and times are fixed here rather than
    # taken from the file system.
    stage=$dir/tar/$name
    cmake --install "$dir" --strip --prefix "$stage"
    tar -C "$dir/tar" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -cf - "${stage##*/}" |
        gzip -9n >"dist/$name.tar.gz"
done

(cd dist && sha256sum -- *.deb *.tar.gz >SHA256SUMS)
say "made dist/:"
(cd dist && ls -l)
