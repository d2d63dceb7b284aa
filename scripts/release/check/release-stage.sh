#!/bin/sh
# The release stage of the test command (scripts/test.sh release). Makes the
# release twice from two clean clones of the commit under test, the second
# one later, elsewhere and in everything else a release must not depend on:
# another user and home (so its own download of every cache), umask, time
# zone, locale and number of build jobs; both sign with a throwaway key.
# Then it unpacks the release, builds the simulated slave, writes what it
# made into a facts file and runs the release's checks, pytest's cases in
# scripts/release/check/test_*.py:
# - test_release.py: the two runs' files the same bytes (the signatures
#   aside), and the files README lists; no build path in them; the
#   signature, refused once a byte changes; the bill of materials, through
#   CycloneDX's validator and sha256sum, its VEX statements against nm of
#   the programs, glibc in it as the board's, every part of the link map a
#   component, each refused with a fault planted;
#   the relink against a changed libmodbus; the licence texts and the
#   copyright file (Debian's parser); the signer as maintainer; the build
#   record as a .buildinfo; a spoilt sysroot pin failing the configure; the
#   rebuild from the release's own files and the installed release, each in
#   a fresh Debian root (root-rebuild.sh, root-install.sh);
# - test_apt_roots.py: boards' apt getting the release from its repository
#   in fresh roots, refusing it tampered with, and the next release's
#   upgrade.
# Every case runs, even after one fails; each failure is printed with its
# evidence, pytest's summary names the failed cases, and the exit status is
# 0 only when all passed. Needs root (another user, chroot, mounts, network
# namespaces).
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
