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
# architecture are installed and used (scripts/release/check/root-install.sh). Every check runs, even
# after one fails: each failure is printed with its evidence, a summary names
# the failed checks, and the exit status is 0 only when all passed. Last,
# boards' apt gets the release from its repository in fresh roots, and the
# next release's upgrade (scripts/release/check/apt_roots.py). Needs root (another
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
    key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
    uid=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "uid" { print $10; exit }')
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

# The second run made the same files, bit for bit, the signatures aside (a
# signature holds its time), the apt repository's too.
unsigned_files() {
    (cd "$1" && find . -type f ! -name SHA256SUMS.asc ! -name InRelease ! -name Release.gpg \
        -printf '%P\n' | sort)
}
check_identical() {
    status=0
    names=$(unsigned_files "$first/dist")
    if [ "$names" != "$(unsigned_files "$second/dist")" ]; then
        say "the two runs made different files:"
        printf '%s\n' "$names" >"$work/first.list"
        unsigned_files "$second/dist" >"$work/second.list"
        diff "$work/first.list" "$work/second.list" || true
        status=1
    fi
    for name in $names; do
        [ -f "$second/dist/$name" ] || continue
        if cmp -s "$first/dist/$name" "$second/dist/$name"; then
            say "same: $name"
        else
            say "DIFFERS: $name"
            diffoscope "$first/dist/$name" "$second/dist/$name" || true
            status=1
        fi
    done
    [ $status -eq 0 ] || return $status
    say "the two releases are identical"
}

# Nor does either build leave a path of its own (clone, home, cache) in
# what it ships.
check_no_build_path() {
    if grep -r -l -a -F -e "$work" -e /.cache/rtu-register-tools "$work/unpacked"; then
        say "the files above hold a path of the build"
        return 1
    fi
    say "no build path in the released files"
}

# Every file in SHA256SUMS, and its signature.
check_signature() {
    (cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS)
    gpg --batch --verify "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"
    cp "$dist/SHA256SUMS" "$work/SHA256SUMS.changed"
    printf 'X' | dd of="$work/SHA256SUMS.changed" bs=1 seek=10 conv=notrunc status=none
    if gpg --batch --verify "$dist/SHA256SUMS.asc" "$work/SHA256SUMS.changed" 2>/dev/null; then
        say "gpg --verify accepted SHA256SUMS with a byte changed"
        return 1
    fi
    gpgconf --kill gpg-agent
    say "the signature holds for SHA256SUMS and for nothing else"
}

# The bill of materials: the CycloneDX library's validator, and sha256sum
# for its hashes of the program files (as unpacked) and of the source
# archives.
bom_ok() {
    NODE_PATH=/usr/local/lib/rtu-register-tools/node_modules node scripts/release/check/validate-bom.js "$1" &&
        jq -r '.components[] | select(.type == "file") |
            (.hashes[] | select(.alg == "SHA-256") | .content) + "  " + .name' "$1" |
        (cd "$work/unpacked" && sha256sum --quiet --strict -c) &&
        jq -r '[.metadata.component, .components[]] | .[].externalReferences // [] | .[] |
            (.hashes[] | select(.alg == "SHA-256") | .content) + "  " + .url' "$1" |
        (cd "$dist" && sha256sum --quiet --strict -c)
}
check_bom() {
    bom_ok "$bom"
}

# The same checks must refuse the bill of materials with a fault planted.
plant() {
    jq "$2" "$bom" >"$work/planted.json"
    if bom_ok "$work/planted.json" >/dev/null 2>&1; then
        say "the bill of materials with $1 passed"
        return 1
    fi
    say "the bill of materials with $1 fails"
}
check_bom_planted_faults() {
    plant "a wrong hash" '.components[0].hashes[0].content |=
        (if startswith("0") then "1" else "0" end) + .[1:]'
    plant "a licence without its identifier" \
        'del(.components[] | select(.name == "libmodbus") | .licenses[0].license.id)'
    plant "a malformed time" '.metadata.timestamp = "yesterday"'
}

# Relinking, as a vendor would: the programs built from the release's source
# archives against a changed libmodbus print its changed text.
check_relink() {
    relink=$work/relink
    mkdir "$relink"
    tar -C "$relink" -xzf "$dist/rtu-register-tools-$version.tar.gz"
    cp "$dist"/libmodbus_* "$relink/"
    (cd "$relink" && dpkg-source -x libmodbus_*.dsc >/dev/null)
    libmodbus=$(cd "$relink" && ls -d "$relink"/libmodbus-*/)
    sed -i 's/"Invalid CRC"/"Invalid CRC (a changed libmodbus)"/' "$libmodbus/src/modbus.c"
    grep -q 'Invalid CRC (a changed libmodbus)' "$libmodbus/src/modbus.c"
    cmake -S "$relink/rtu-register-tools-$version" -B "$relink/build" -DBUILD_TESTING=OFF \
        -DLIBMODBUS_SOURCE_DIR="$libmodbus" >/dev/null
    cmake --build "$relink/build" --parallel "$(nproc)" >/dev/null
    "$work/sim/rtu_sim_slave" -f bad-crc >"$work/relink-sim.out" &
    sim_pid=$!
    tty=$(first_line "$work/relink-sim.out")
    got=$("$relink/build/tool/rtu_read_reg" "$tty" 9600 1 0 || true)
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    if [ "$got" != "Read register failed: Invalid CRC (a changed libmodbus)" ]; then
        say "relinked against a changed libmodbus, rtu_read_reg printed '$got'"
        return 1
    fi
    say "relinked from the release's source archives: $got"
    # Its package claims no Debian source it was not built from.
    cpack --config "$relink/build/CPackConfig.cmake" -G DEB -B "$relink/build/deb" >/dev/null
    scripts/release/check/release_checks.py relinked "$relink"/build/deb/*.deb "$relink/build" "$relink"/libmodbus_*.dsc
}

# The bill of materials of a build against a changed libmodbus names it as
# modified: bom.sh of the unpacked source archive, on the first run's builds
# with their facts saying so.
check_bom_modified() {
    tree=$work/bom-modified/rtu-register-tools-$version
    mkdir -p "$work/bom-modified"
    cp -a "$work/trees/rtu-register-tools-$version" "$tree"
    for dir in "$first"/build/release/*/; do
        preset=$tree/build/release/$(basename "$dir")
        mkdir -p "$preset"
        ln -s "$dir/tool" "$dir/tar" "$preset/"
        sed 's/^libmodbus-modified OFF$/libmodbus-modified ON/' "$dir/release-facts.txt" \
            >"$preset/release-facts.txt"
    done
    "$tree/scripts/release/bom.py" "$dist" >"$work/bom-modified.json"
    scripts/release/check/release_checks.py bom_modified "$work/bom-modified.json" "$tree/build/release"
}

# The licence texts in every .deb and .tar.gz, and a copyright file that
# Debian's parser reads as giving every source file its licence.
check_licences() {
    scripts/release/check/release_checks.py licences "$work/unpacked" "$work/trees"
}

check_copyright() {
    scripts/release/check/release_checks.py copyright "$work/unpacked" "$work/trees"
}

# The release is what README says it is.
check_contents() {
    scripts/release/check/release_checks.py contents "$dist" "$version"
}

# The signer is the packages' maintainer.
check_maintainer() {
    scripts/release/check/release_checks.py maintainer "$dist" "$uid"
}

# The build record is a .buildinfo that Debian's parser reads whole.
check_buildinfo() {
    scripts/release/check/release_checks.py buildinfo "$dist"
}

# The bill of materials names what the NTIA minimum asks for, and what it
# says of each vulnerability holds in the release's files.
check_bom_elements() {
    scripts/release/check/release_checks.py bom "$bom" "$work/trees" "$first/build/release"
}

# A rebuild takes the sysroots' packages at the build record's versions and
# hashes: a record that pins a version the archive no longer serves, or
# another hash, fails the configure, the first in one line that says so.
pinned_configure() {
    (cd "$first" && RTU_BUILD_RECORD=$1 cmake --preset armhf -B "$work/pins" -DBUILD_TESTING=OFF) \
        >"$work/pins.out" 2>&1
}
check_sysroot_pins() {
    record=$dist/rtu-register-tools_$version.buildinfo
    sed 's/^\( bullseye libc6_\)[^_]*\(_armhf\.deb \)/\12.31-0+withdrawn\2/' "$record" \
        >"$work/withdrawn.buildinfo"
    if pinned_configure "$work/withdrawn.buildinfo"; then
        say "a record pinning libc6 2.31-0+withdrawn configured"
        return 1
    fi
    grep -x "fetch-debs.sh: Debian bullseye (armhf) no longer serves libc6 2.31-0+withdrawn, the version the build record pins" \
        "$work/pins.out"
    sed 's/^\( bullseye libc6_[^ ]*_armhf\.deb \)[0-9a-f]*$/\10000000000000000000000000000000000000000000000000000000000000000/' \
        "$record" >"$work/other-hash.buildinfo"
    if pinned_configure "$work/other-hash.buildinfo"; then
        say "a record pinning another hash of libc6 configured"
        return 1
    fi
    grep -A2 "has SHA256" "$work/pins.out"
}

check_rebuild() {
    scripts/release/check/root-rebuild.sh "$dist" "$work/sim/rtu_sim_slave"
}

check_installed() {
    scripts/release/check/root-install.sh "$dist" "$work/sim/rtu_sim_slave"
}

# The release as boards get it from its apt repository, and the next
# release's upgrade, in fresh roots.
check_apt() {
    RTU_RELEASE_KEY=$key scripts/release/check/apt_roots.py "$dist" "$work/sim/rtu_sim_slave"
}

failed=""
# Runs check_$1 with its own stop at the first failing command, shows what
# it printed, and goes on to the next check whatever its result.
check() {
    say "== $1"
    set +e
    (set -e; "check_$1")
    status=$?
    set -e
    if [ $status -eq 0 ]; then
        say "passed: $1"
    else
        say "FAILED: $1 (exit status $status)"
        failed="$failed $1"
    fi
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

check identical
check contents
check no_build_path
check signature
check bom
check bom_planted_faults
check bom_elements
check bom_modified
check relink
check licences
check copyright
check maintainer
check buildinfo
check sysroot_pins
check rebuild
check installed
check apt

if [ -n "$failed" ]; then
    say "FAILED checks:$failed"
    exit 1
fi
say "every check passed"
