#!/bin/sh
# Downloads Debian packages through a private apt state: binary packages of
# another suite and architecture than the machine's, for sysroots and
# emulated boards, and a source package of the machine's own release, for
# the build:
#   fetch-debs.sh SUITE ARCH DESTDIR PACKAGE[=VERSION]...
#   fetch-debs.sh --source DESTDIR PACKAGE
# e.g.  fetch-debs.sh bullseye armhf /tmp/debs libc6 libc6-dev linux-libc-dev
#       fetch-debs.sh bookworm armhf /tmp/board linux-image-armmp busybox-static
#       fetch-debs.sh --source /tmp/src libmodbus
# Each PACKAGE's .deb lands in DESTDIR (created if missing); one already there
# is not fetched again, so a second run needs no network. With --source,
# 'apt-get source' downloads the .dsc and its files into DESTDIR and unpacks
# them there (dpkg-source -x, which checks them against the .dsc).
#
# The private apt state, under the download cache (scripts/cache-dir.sh) in
# apt/SUITE-ARCH, or apt/source: a sources list whose only entry is SUITE
# (component main) on the Debian archive the machine already uses, or, with
# --source, deb-src entries made from every binary entry the machine uses
# (scripts/apt-sources.sh); its own package lists and cache, an empty dpkg
# status and ARCH as the only architecture. The machine's apt sources, lists
# and dpkg are never touched; the Release files are checked against the
# machine's Debian archive keyring as usual. No root needed.
set -eu

here=$(dirname "$0")

usage() {
    echo "usage: fetch-debs.sh SUITE ARCH DESTDIR PACKAGE... | --source DESTDIR PACKAGE" >&2
    exit 2
}

if [ "${1:-}" = --source ]; then
    [ $# -eq 3 ] || usage
    dest=$2 source=$3 list=deb-src
    arch=$(dpkg --print-architecture)
    state=apt/source
else
    [ $# -ge 4 ] || usage
    suite=$1 arch=$2 dest=$3 source="" list=$1
    state=apt/$suite-$arch
    shift 3
fi
mkdir -p "$dest"

# PACKAGE=VERSION is that version's file; a file name has an epoch's colon
# as %3a.
have() {
    case $1 in
    *=*)
        version=$(printf '%s' "${1#*=}" | sed 's/:/%3a/')
        [ -e "$dest/${1%%=*}_${version}_$arch.deb" ] || [ -e "$dest/${1%%=*}_${version}_all.deb" ]
        return
        ;;
    esac
    for deb in "$dest/$1"_*_"$arch".deb "$dest/$1"_*_all.deb; do
        [ -e "$deb" ] && return 0
    done
    return 1
}

# The binary entry: SUITE on the archive the machine installs its own
# release from (not -security or -updates, whose layout differs).
binary_entry() {
    # shellcheck disable=SC1091
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # shellcheck disable=SC2016
    mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Target-Of: deb" \
        2>/dev/null | sort -u | head -n 1)
    if [ -z "$mirror" ]; then
        echo "fetch-debs.sh: no apt source for $codename to take the archive from" >&2
        exit 1
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $suite"
    echo "Components: main"
    if [ -f "$keyring" ]; then
        echo "Signed-By: $keyring"
    fi
}

if [ -z "$source" ]; then
    missing=""
    for p in "$@"; do
        have "$p" || missing="$missing $p"
    done
    [ -n "$missing" ] || exit 0
fi

state=$("$here/cache-dir.sh")/$state
mkdir -p "$state"
# One run at a time per apt state: apt-get update does not wait
# for its lists' lock.
exec 9>"$state/lock"
flock 9
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/etc/sources.list.d" \
    "$state/etc/preferences.d"
entries=$state/etc/sources.list.d/$list.sources
if [ -n "$source" ]; then
    "$here/apt-sources.sh" deb-src
else
    binary_entry
fi >"$entries"
if [ ! -s "$entries" ]; then
    echo "fetch-debs.sh: apt has no binary (deb) entry to make the deb-src entries from" >&2
    exit 1
fi
: >"$state/status"

set -- \
    -o "Dir::Etc::SourceList=/dev/null" \
    -o "Dir::Etc::SourceParts=$state/etc/sources.list.d" \
    -o "Dir::Etc::Preferences=/dev/null" \
    -o "Dir::Etc::PreferencesParts=$state/etc/preferences.d" \
    -o "Dir::State=$state" \
    -o "Dir::State::Lists=$state/lists" \
    -o "Dir::State::status=$state/status" \
    -o "Dir::Cache=$state/cache" \
    -o "APT::Architecture=$arch" \
    -o "APT::Architectures=$arch" \
    -o "APT::Sandbox::User=$(id -un)"

# Only reached when something must be downloaded anyway: fresh lists then
# keep apt from asking for versions the archive has since dropped.
apt-get "$@" -q update >&2

if [ -n "$source" ]; then
    # apt-get source, too, writes into the current directory.
    cd "$dest" && exec apt-get "$@" -q source "$source"
fi

# A version the archive no longer serves is one a build record pins
# (cmake/debian-sysroot.cmake): say so in one line, not in apt's words.
for p in $missing; do
    case $p in *=*) ;; *) continue ;; esac
    if ! apt-cache "$@" -q madison "${p%%=*}" 2>/dev/null | awk -F'|' -v version="${p#*=}" '
        { gsub(/ /, "", $2) } $2 == version && / Packages$/ { found = 1 } END { exit !found }'; then
        echo "fetch-debs.sh: Debian $suite ($arch) no longer serves ${p%%=*} ${p#*=}, the version the build record pins" >&2
        exit 1
    fi
done

# apt-get download writes into the current directory.
# shellcheck disable=SC2086
(cd "$dest" && apt-get "$@" -q download $missing)

for p in $missing; do
    if ! have "$p"; then
        echo "fetch-debs.sh: $p ($suite, $arch) was not downloaded" >&2
        exit 1
    fi
done
