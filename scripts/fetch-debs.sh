#!/bin/sh
# Downloads Debian packages of one suite and architecture into a folder, as
# apt-get download does, with apt's usual signature checks against the
# machine's keyrings, but under an apt state of its own: the machine's dpkg
# gains no foreign architecture and its sources, lists and cache stay as they
# are. The packages come from the mirror the machine's own sources use.
#   fetch-debs.sh SUITE ARCH DESTDIR PACKAGE...
set -eu

if [ $# -lt 4 ]; then
    echo "usage: fetch-debs.sh SUITE ARCH DESTDIR PACKAGE..." >&2
    exit 2
fi
suite=$1 arch=$2 dest=$3
shift 3

state=${XDG_CACHE_HOME:-$HOME/.cache}/rtu-register-tools/apt-$suite-$arch
mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/parts" "$dest"
: >"$state/status"

# The machine's mirror for that suite, or its Debian mirror for another one.
repo_uri() {
    # shellcheck disable=SC2016 # apt's format, not the shell's
    apt-get indextargets --format '$(REPO_URI)' "$1" 2>/dev/null | head -n 1
}
mirror=$(repo_uri "Release: $suite")
[ -n "$mirror" ] || mirror=$(repo_uri "Origin: Debian")
if [ -z "$mirror" ]; then
    echo "fetch-debs.sh: no Debian mirror in the machine's apt sources" >&2
    exit 1
fi
signed_by=""
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
    signed_by=" [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
echo "deb$signed_by $mirror $suite main" >"$state/sources.list"

private_apt() {
    apt-get -q \
        -o Dir::State="$state" \
        -o Dir::State::Lists="$state/lists" \
        -o Dir::State::status="$state/status" \
        -o Dir::Cache="$state" \
        -o Dir::Cache::Archives="$state/archives" \
        -o Dir::Etc::SourceList="$state/sources.list" \
        -o Dir::Etc::SourceParts="$state/parts" \
        -o Dir::Etc::Preferences="$state/preferences" \
        -o Dir::Etc::PreferencesParts="$state/parts" \
        -o APT::Architecture="$arch" \
        -o APT::Architectures="$arch" \
        -o APT::Sandbox::User=root \
        "$@"
}

# Old lists are fine for a few hours; a stale one only fails the download.
if [ -z "$(find "$state/lists" -maxdepth 1 -name '*_Packages*' -mmin -360 2>/dev/null)" ]; then
    private_apt update
fi
cd "$dest"
private_apt download "$@"
