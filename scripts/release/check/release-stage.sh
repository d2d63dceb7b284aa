#!/bin/sh
# The release stage of the test command. Makes the release twice from two
# clean clones of the commit under test, the second one later, elsewhere and
# in everything else a release must not depend on: another user and home
# (so its own download of every cache), umask, time zone, locale and number
# of build jobs. Every file of the two dist/ directories must be the same
# bytes (the signatures aside), the apt repository's too; diffoscope says
# where one is not, and they
# are the files README's licence section lists, no others. Both runs
# sign SHA256SUMS with a throwaway key, whose user id every package must
# name as its maintainer; gpg --verify must accept the signature, and refuse
# it once one byte of SHA256SUMS is changed. The build record must read as a
# .buildinfo with every field deb-buildinfo(5) requires. The bill of materials must pass the
# CycloneDX library's validator and its hashes sha256sum -c, and fail them
# with a fault planted (a wrong hash, a licence without its identifier, a
# malformed time). Every .deb and .tar.gz holds the licence texts, and its
# copyright file, read by Debian's parser, gives every file of the two
# source archives unpacked side by side its licence. The programs are relinked from the release's source
# archives against a changed libmodbus and must print its changed text; its
# package has no Built-Using, and its copyright file and a bill of materials
# of such a build name the library as modified. In
# a fresh Debian 12 root HACKING.md's rebuild commands rebuild the release's
# binary files from its source archives alone with no network, bit for bit,
# and its relink for a board makes an armhf program with the changed text
# and the release's glibc floor (scripts/release/check/root-rebuild.sh); a record
# pinning a sysroot package the archive no longer serves, or another hash,
# fails the configure; in another, the package and the archive for this machine's
# architecture are installed and used (scripts/release/check/root-install.sh). The checks are
# pytest's cases (scripts/release/check/test_*.py), given what was made in
# a facts file: every one runs, even after one fails, each failure is
# printed with its evidence, pytest's summary names the failed cases, and the
# exit status is 0 only when all passed. Among them,
# boards' apt gets the release from its repository in fresh roots, and the
# next release's upgrade (scripts/release/check/test_apt_roots.py). Needs root (another
# user, chroot, mounts, network namespaces).
#   release-stage.sh
# The scratch directory is removed at the end (RELEASE_CHECK_KEEP=1 keeps it).
set -eu
cd "$(dirname "$0")/../../.."
src=$(pwd -P)
. scripts/dev/lib.sh

if [ "$(id -u)" -ne 0 ]; then
    exec sudo -H "$src/scripts/release/check/release-stage.sh" "$@"
fi

commit=$(git rev-parse HEAD)
version=$(project_version)
if [ -n "$(git status --porcelain)" ]; then
    say "testing commit $commit; uncommitted changes are not part of it" >&2
fi

# nobody owns no files, so nothing of the first run is the second's.
user=nobody
work=$(mktemp -d /tmp/rtu-release.XXXXXX)
chmod 755 "$work"
remove_work_on_exit "${RELEASE_CHECK_KEEP:-}"

first=$work/first/rtu-register-tools
second=$work/second/a/longer/path/rtu
home=$work/home
dist=$first/dist
bom=$dist/rtu-register-tools_$version.cdx.json

# A throwaway signing key, in a scratch GNUPGHOME.
make_key() {
    export GNUPGHOME="$work/gnupg"
    mkdir -m 700 "$GNUPGHOME"
    gpg --batch --quiet --passphrase '' --quick-generate-key \
        "rtu-register-tools release check <release-check@example.invalid>" ed25519 sign 1d
    key=$(gpg --batch --with-colons --list-secret-keys | gpg_field fpr)
    uid=$(gpg --batch --with-colons --list-secret-keys | gpg_field uid)
    # The second run signs with a copy of its own: the key's user id is the
    # packages' maintainer, part of their bytes.
    cp -a "$GNUPGHOME" "$home/.gnupg"
    chown -R "$user:" "$home/.gnupg"
}

first_run() {
    start=$(date +%s)
    say "first run: root, umask 022, TZ=UTC0, LANG=C.UTF-8, $(nproc) jobs, signed, in $first"
    (
        umask 022
        cd "$first"
        TZ=UTC0 LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) RTU_RELEASE_KEY=$key scripts/release/release.sh
    )
    say "first run took $(($(date +%s) - start))s"
}

second_run() {
    start=$(date +%s)
    say "second run: $user with home $home, umask 002, TZ=XYZ-14, LANG=POSIX, 1 job, signed, in $second"
    (
        umask 002
        cd "$second"
        setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
            env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" \
            TZ=XYZ-14 LANG=POSIX CMAKE_BUILD_PARALLEL_LEVEL=1 RTU_RELEASE_KEY="$key" \
            ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} \
            ${no_proxy:+no_proxy="$no_proxy"} \
            scripts/release/release.sh
    )
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
        env -i HOME="$home" gpgconf --kill gpg-agent
    say "second run took $(($(date +%s) - start))s"
}

# The files the release ships, as a user unpacks them: every .deb's tree and
# every .tar.gz's, under $work/unpacked.
unpack_release() {
    mkdir "$work/unpacked"
    for f in "$dist"/*.deb; do
        dpkg-deb -x "$f" "$work/unpacked/${f##*/}"
    done
    for f in "$dist"/rtu-register-tools_*_*.tar.gz; do
        tar -C "$work/unpacked" -xzf "$f"
    done
}

# The release's two source archives unpacked side by side, as HACKING's
# commands unpack them, under $work/trees.
unpack_sources() {
    mkdir "$work/trees"
    tar -C "$work/trees" -xzf "$dist/rtu-register-tools-$version.tar.gz"
    cp "$dist"/libmodbus_* "$work/trees/"
    (cd "$work/trees" && dpkg-source -x libmodbus_*.dsc >/dev/null && rm libmodbus_*)
}

# The simulated slave, for this machine: a release builds the programs alone.
# Linked statically, it runs in a root of any architecture too.
build_sim() {
    cmake -S sim -B "$work/sim" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
    cmake --build "$work/sim" >/dev/null
}

# What the checks are given: the two runs' clones and the environment that
# places their homes and download caches (the second run's, env -i, has
# HOME alone), the release and its parts.
write_facts() {
    /usr/bin/python3 - "$work/release-facts.json" first="$first" second="$second" dist="$dist" \
        bom="$bom" version="$version" key="$key" uid="$uid" gnupg="$GNUPGHOME" \
        unpacked="$work/unpacked" trees="$work/trees" sim="$work/sim/rtu_sim_slave" \
        work="$work" commit="$commit" \
        first_home="$HOME" first_xdg="${XDG_CACHE_HOME:-}" second_home="$home" <<'EOF'
import json
import sys

facts = dict(arg.split("=", 1) for arg in sys.argv[2:])
first = {"HOME": facts.pop("first_home")}
xdg = facts.pop("first_xdg")
if xdg:
    first["XDG_CACHE_HOME"] = xdg
facts["runs"] = {"first": first, "second": {"HOME": facts.pop("second_home")}}
with open(sys.argv[1], "w") as f:
    json.dump(facts, f, indent=2)
EOF
}

# Nothing is left to check without the first release; the second is only
# compared with it.
clone "$first"
clone "$second"
mkdir -p "$home"
chown -R "$user:" "$work/second" "$home"
make_key
first_run
second_run || say "the second run FAILED; its files are compared as far as they go"
unpack_release
unpack_sources
build_sim

write_facts
set +e
# Every check runs, whatever another's result; pytest's summary names the
# failed ones.
RTU_RELEASE_FACTS=$work/release-facts.json /usr/bin/python3 -m pytest --basetemp "$work/pytest" \
    scripts/release/check
status=$?
set -e
if [ $status -ne 0 ]; then
    say "FAILED: a check of the release (pytest's exit status $status)"
    exit 1
fi
say "every check passed"
