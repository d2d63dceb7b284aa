#!/bin/sh
# Downloads Debian binary packages of another suite and architecture than the
# machine's, for sysroots and emulated boards:
#   fetch-debs.sh SUITE ARCH DESTDIR PACKAGE[=VERSION]...
# e.g.  fetch-debs.sh bullseye armhf /tmp/debs libc6 libc6-dev linux-libc-dev
#       fetch-debs.sh bookworm armhf /tmp/board linux-image-armmp busybox-static
# Each PACKAGE's .deb lands in DESTDIR (created if missing); one already there
# is not fetched again, so a second run needs no network.
#
# apt-get download runs on a private apt state: a sources list whose only
# entry is SUITE (component main) on the Debian archive the machine already
# uses, its own package lists and cache under
# ${XDG_CACHE_HOME:-$HOME/.cache}/rtu-register-tools/apt/SUITE-ARCH, an empty
# dpkg status and ARCH as the only architecture. The machine's apt sources,
# lists and dpkg are never touched; the Release files are checked against the
# machine's Debian archive keyring as usual. No root needed.
set -eu

if [ $# -lt 4 ]; then
    echo "usage: fetch-debs.sh SUITE ARCH DESTDIR PACKAGE..." >&2
    exit 2
fi
suite=$1 arch=$2 dest=$3
shift 3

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

missing=""
for p in "$@"; do
    have "$p" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

# The archive the machine installs its own release from (not -security or
# -updates, whose layout differs).
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
# shellcheck disable=SC2016
mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" "Target-Of: deb" \
    2>/dev/null | sort -u | head -n 1)
if [ -z "$mirror" ]; then
    echo "fetch-debs.sh: no apt source for $codename to take the archive from" >&2
    exit 1
fi

state=${XDG_CACHE_HOME:-$HOME/.cache}/rtu-register-tools/apt/$suite-$arch
mkdir -p "$state"
# One run at a time per suite and architecture: apt-get update does not wait
# for its lists' lock.
exec 9>"$state/lock"
flock 9
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/etc/sources.list.d" \
    "$state/etc/preferences.d"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $suite"
    echo "Components: main"
    if [ -f "$keyring" ]; then
        echo "Signed-By: $keyring"
    fi
} >"$state/etc/sources.list.d/$suite.sources"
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
