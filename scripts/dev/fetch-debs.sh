#!/bin/sh
# Downloads Debian packages through a private apt state: binary packages of
# another suite and architecture than the machine's, for sysroots and
# emulated boards, and the one source package the build pins, whatever
# release the machine runs:
#   fetch-debs.sh SUITE ARCH DESTDIR PACKAGE[=VERSION]...
#   fetch-debs.sh --source DESTDIR PIN
# e.g.  fetch-debs.sh bullseye armhf /tmp/debs libc6 libc6-dev linux-libc-dev
#       fetch-debs.sh bookworm armhf /tmp/board linux-image-armmp busybox-static
#       fetch-debs.sh --source /tmp/src cmake/libmodbus-source.sha256
# Each PACKAGE's .deb lands in DESTDIR (created if missing); one already there
# is not fetched again, so a second run needs no network. With --source, PIN
# names the release and holds "SHA256  FILE" lines for the .dsc (whose name
# gives the package and version) and each file it names: they are
# downloaded into DESTDIR once, checked against PIN there at every run, and
# unpacked there (dpkg-source -x). A failure is one line on standard error
# that says why and what to do instead; apt's own words go to DESTDIR/fetch.log.
#
# The private apt state, under the download cache (scripts/dev/cache-dir.sh) in
# apt/SUITE-ARCH, or apt/source-RELEASE: a sources list whose entries are
# SUITE (component main) on the Debian archive the machine already uses, or,
# with --source, deb-src entries for the pinned release's suites on each
# archive that serves the machine's own release's suites (its -updates and
# -security among them); its own package lists and cache, an empty dpkg
# status and ARCH as the only architecture. RTU_DEBIAN_ARCHIVES="URI..."
# names the Debian archives instead, for a machine whose sources are not
# Debian's: a URI ending in -security serves the -security suite, any other
# the release and its -updates. The machine's apt sources, lists and dpkg are
# never touched; the Release files are checked against the machine's Debian
# archive keyring as usual. No root needed.
set -eu

here=$(dirname "$0")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

usage() {
    echo "usage: fetch-debs.sh SUITE ARCH DESTDIR PACKAGE... | --source DESTDIR PIN" >&2
    exit 2
}

# What to do instead, for a failure's line.
elsewhere="set LIBMODBUS_SOURCE_DIR to an unpacked source tree to build from another"
reach="name Debian's archives with RTU_DEBIAN_ARCHIVES=\"http://deb.debian.org/debian http://deb.debian.org/debian-security\", or set LIBMODBUS_SOURCE_DIR to an unpacked source tree"

# A failure, in one line.
fail() {
    echo "fetch-debs.sh: $*" >&2
    exit 1
}

# The archives that serve the machine's own release, "URI SUITE" a line:
# RTU_DEBIAN_ARCHIVES's, or the machine's entries for its release's suites
# (not a third party's, and not another release's).
debian_archives() {
    if [ -n "${RTU_DEBIAN_ARCHIVES:-}" ]; then
        for uri in $RTU_DEBIAN_ARCHIVES; do
            case $uri in
            *-security | *-security/) echo "$uri $codename-security" ;;
            *) echo "$uri $codename" && echo "$uri $codename-updates" ;;
            esac
        done
        return
    fi
    [ -n "$codename" ] || return 0
    # shellcheck disable=SC2016 # apt's fields, not the shell's
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Target-Of: deb' \
        2>/dev/null | while read -r uri machine_suite; do
            case $machine_suite in
            "$codename" | "$codename"-*) echo "$uri $machine_suite" ;;
            esac
        done | sort -u
}

# A deb822 stanza of TYPE for URI and SUITES, checked against Debian's keys.
entry() {
    echo "Types: $1"
    echo "URIs: $2"
    echo "Suites: $3"
    echo "Components: main"
    if [ -f "$keyring" ]; then
        echo "Signed-By: $keyring"
    fi
    echo
}

# The binary entry: SUITE on the archive the machine installs its own
# release from (not -security or -updates, whose layout differs).
binary_entries() {
    debian_archives | while read -r uri machine_suite; do
        if [ "$machine_suite" = "$codename" ]; then
            entry deb "$uri" "$suite"
            break
        fi
    done
}

# The pinned release's suites on each archive that serves the machine's:
# trixie-security's archive serves bookworm-security, and so on.
source_entries() {
    debian_archives | while read -r uri machine_suite; do
        entry deb-src "$uri" "$release${machine_suite#"$codename"}"
    done
}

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

# Reads PIN: sets release, sums (its "SHA256  FILE" lines), package, version
# and upstream (the version without its Debian revision and epoch).
read_pin() {
    pin=$1
    release=$(sed -n 's/^# release: *//p' "$pin")
    sums=$(grep -v '^#' "$pin")
    dsc=$(pinned_names | sed -n '/\.dsc$/p')
    if [ -z "$release" ] || [ -z "$dsc" ]; then
        fail "$pin names no release or no .dsc"
    fi
    package=${dsc%%_*}
    version=${dsc#*_}
    version=${version%.dsc}
    upstream=${version#*:}
    upstream=${upstream%-*}
}

# The names of the pinned files, as sha256sum reads them from its lines.
pinned_names() {
    printf '%s\n' "$sums" | sed -n 's/^[0-9a-f]\{64\} [ *]//p'
}

# Whether DIR holds every pinned file; one that is there but differs fails,
# named as WHERE the file came from.
pinned_files_in() {
    for file in $(pinned_names); do
        [ -f "$1/$file" ] || return 1
    done
    if ! bad=$(cd "$1" && printf '%s\n' "$sums" | sha256sum --strict -c - 2>/dev/null | grep -v ': OK$'); then
        return 0
    fi
    fail "${bad%%: *} $2 does not match its SHA256 in $pin: not the pinned $package $version ($elsewhere)"
}

# Unpacks the pinned files in DESTDIR, afresh when the tree is not whole.
unpack() {
    [ ! -e "$dest/$package-$upstream/.unpacked" ] || exit 0
    rm -rf "$dest/$package-$upstream"
    (cd "$dest" && dpkg-source --no-copy -x "$dsc" "$package-$upstream") >>"$dest/fetch.log" 2>&1 ||
        fail "dpkg-source could not unpack $dest/$dsc (see $dest/fetch.log)"
    touch "$dest/$package-$upstream/.unpacked"
    exit 0
}

if [ "${1:-}" = --source ]; then
    [ $# -eq 3 ] || usage
    dest=$2 list=deb-src
    read_pin "$3"
    arch=$(dpkg --print-architecture)
    state=apt/source-$release
    mkdir -p "$dest"
    ! pinned_files_in "$dest" "in $dest" || unpack
else
    [ $# -ge 4 ] || usage
    suite=$1 arch=$2 dest=$3 list=$1
    state=apt/$suite-$arch
    shift 3
    mkdir -p "$dest"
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
if [ "$list" = deb-src ]; then
    source_entries
else
    binary_entries
fi >"$entries"
if [ ! -s "$entries" ]; then
    fail "no Debian archive among this machine's apt sources serves ${codename:-its release} ($reach)"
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

if [ "$list" = deb-src ]; then
    archives=$(sed -n 's/^URIs: //p' "$entries" | sort -u | paste -sd' ')
    log=$dest/fetch.log
    # A suite that one archive lacks fails the update but not the download:
    # what the lists then hold decides. apt-get update reports an archive
    # it could not reach as a warning, with status 0.
    apt-get "$@" -q update >"$log" 2>&1 || true
    if ! apt-cache "$@" -q showsrc --only-source "$package" 2>>"$log" |
        grep -qx "Version: $version"; then
        if grep -q '^Err:' "$log"; then
            fail "downloading $release's package lists from $archives failed (see $log; $reach)"
        fi
        fail "$archives serve no $package $version in $release's suites, the version $pin pins ($elsewhere)"
    fi
    # Downloaded beside the cache's files and checked before it holds them.
    partial=$dest/partial
    rm -rf "$partial"
    mkdir "$partial"
    (cd "$partial" && apt-get "$@" -q source --download-only "$package=$version") >>"$log" 2>&1 ||
        fail "downloading $package $version from $archives failed (see $log; $reach)"
    pinned_files_in "$partial" "as downloaded from $archives" || fail "apt did not download every file $pin names (see $log)"
    for file in $(pinned_names); do
        mv "$partial/$file" "$dest/"
    done
    rm -rf "$partial"
    unpack
fi

# Only reached when something must be downloaded anyway: fresh lists then
# keep apt from asking for versions the archive has since dropped.
apt-get "$@" -q update >&2

# A version the archive no longer serves is one a build record pins
# (cmake/debian-sysroot.cmake): say so in one line, not in apt's words.
for p in $missing; do
    case $p in *=*) ;; *) continue ;; esac
    # madison's lines: " PACKAGE | VERSION | URI SUITE/COMPONENT ARCH Packages".
    if ! apt-cache "$@" -q madison "${p%%=*}" 2>/dev/null |
        while IFS='| ' read -r _ served from; do
            case $from in *' Packages') echo "$served" ;; esac
        done | grep -qxF "${p#*=}"; then
        fail "Debian $suite ($arch) no longer serves ${p%%=*} ${p#*=}, the version the build record pins"
    fi
done

# apt-get download writes into the current directory.
# shellcheck disable=SC2086
(cd "$dest" && apt-get "$@" -q download $missing)

for p in $missing; do
    have "$p" || fail "$p ($suite, $arch) was not downloaded"
done
