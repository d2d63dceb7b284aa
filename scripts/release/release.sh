#!/bin/sh
# Makes the release of the checked-out commit into dist/:
# - for every architecture, the .deb and the .tar.gz of the programs
#   (scripts/release/build-binaries.sh);
# - the corresponding source: the project's, as git archive makes it from
#   the commit (rtu-register-tools-VERSION.tar.gz, with the libmodbus patch
#   and the build that links the programs), and the libmodbus source package
#   the programs were linked from, Debian's .dsc, .orig.tar.gz and
#   .debian.tar.xz as fetched, checked against the .dsc's checksums;
# - the build record (scripts/release/buildinfo.sh) and the bill of materials
#   (scripts/release/bom.py);
# - SHA256SUMS over every file, and, when RTU_RELEASE_KEY names a key of the
#   releaser's gpg, SHA256SUMS.asc, its detached armoured signature by that
#   key, whose user id is the maintainer the packages name;
# - with that key, dist/apt/, a signed apt repository of the .deb files
#   (scripts/release/apt-repo.sh); an unsigned release has none.
# The same commit gives the same bytes wherever, whenever and by whomever it
# is made (the signature aside). Refuses a work tree with changes, and a
# changelog whose top entry is not the version in CMakeLists.txt.
#   release.sh
# CMAKE_BUILD_PARALLEL_LEVEL sets the build jobs (default: every core).
set -eu
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh

say() {
    echo "release: $*"
}

# Byte order for every listing below: the checksum file's.
export LC_ALL=C

# The cross compilers for the board presets, Python for the bill of materials,
# gpg for the signature, strace for the build record.
scripts/dev/install-deps.sh cross release

if [ -n "$(git status --porcelain --untracked-files=all)" ]; then
    say "the work tree has changes; a release is made from a commit alone:" >&2
    git status --short --untracked-files=all >&2
    exit 1
fi

# The version is the one in project(); the changelog must have it on top.
release_facts
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ -z "$version" ] || [ "$version" != "$logged" ]; then
    say "CMakeLists.txt says version '$version', packaging/changelog's top entry '$logged'" >&2
    exit 1
fi
# The signer is the maintainer the packages name, as the key's first user id
# gives them; an unsigned release names none.
RTU_MAINTAINER=""
if [ -n "${RTU_RELEASE_KEY:-}" ]; then
    RTU_MAINTAINER=$(gpg --batch --with-colons --list-secret-keys "$RTU_RELEASE_KEY" | gpg_field uid)
    case $RTU_MAINTAINER in
    *' <'*@*'>') ;;
    *)
        say "$RTU_RELEASE_KEY has no user id of the form 'Name <address>': '$RTU_MAINTAINER'" >&2
        exit 1
        ;;
    esac
fi
export RTU_MAINTAINER

rm -rf dist
# Downloads (the sysroots' packages, libmodbus's source) are no part of the
# build record: configuring every preset once, untraced, makes them first.
for preset in $(cmake -P cmake/release-presets.cmake); do
    cmake --preset "$preset" -B "build/prefetch/$preset" -DBUILD_TESTING=OFF >/dev/null
done
rm -rf build/prefetch
# What the build runs and reads, the source archive's git and gzip included,
# for the build record.
trace=build/release-trace
mkdir -p build
traced() {
    to=$1
    shift
    strace -f -qq -e trace=execve,openat -o "$to" "$@"
}
traced "$trace" scripts/release/build-binaries.sh dist

# The project's source at the commit, with packaging/source-commit filled in.
name=rtu-register-tools-$version
# shellcheck disable=SC2016
traced "$trace.archive" sh -c \
    'git archive --format=tar --prefix="$0/" "$1" | gzip -9n >"dist/$0.tar.gz"' "$name" "$commit"
cat "$trace.archive" >>"$trace"

# The libmodbus source package every preset compiled.
dsc=$(sed -n 's/^libmodbus-dsc //p' build/release/*/release-facts.txt | sort -u)
if [ -z "$dsc" ] || [ "$(printf '%s\n' "$dsc" | wc -l)" -ne 1 ]; then
    say "the presets were not all built from one Debian libmodbus source package: '$dsc'" >&2
    exit 1
fi
# The .dsc's " SHA256 SIZE NAME" lines, as sha256sum reads them.
sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ \([^ ]*\) [^ ]* \([^ ]*\)$/\1  \2/p' \
    "$dsc" >build/release/libmodbus.sha256
if [ ! -s build/release/libmodbus.sha256 ]; then
    say "$dsc lists no files" >&2
    exit 1
fi
(cd "${dsc%/*}" && sha256sum --quiet --strict -c -) <build/release/libmodbus.sha256
cp "$dsc" dist/
cut -d' ' -f3 build/release/libmodbus.sha256 | while IFS= read -r f; do
    cp "${dsc%/*}/$f" dist/
done

scripts/release/buildinfo.sh "$trace" dist >"dist/rtu-register-tools_$version.buildinfo"
scripts/release/bom.py dist >"dist/rtu-register-tools_$version.cdx.json"

(cd dist && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | sort |
    xargs sha256sum -- >SHA256SUMS)
if [ -n "${RTU_RELEASE_KEY:-}" ]; then
    gpg --yes --local-user "$RTU_RELEASE_KEY" --armor --detach-sign \
        --output dist/SHA256SUMS.asc dist/SHA256SUMS
    say "signed SHA256SUMS with $RTU_RELEASE_KEY: dist/SHA256SUMS.asc"
    scripts/release/apt-repo.sh dist/apt dist/*.deb
    say "signed apt repository of the packages: dist/apt"
else
    say "RTU_RELEASE_KEY names no gpg key: SHA256SUMS is not signed, and there is no apt repository"
fi
say "rtu-register-tools $version from $commit, in dist/:"
(cd dist && ls -l)
