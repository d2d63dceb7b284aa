#!/bin/sh
# The release stage of the test command. Makes the release twice from two
# clean clones of the commit under test, the second one later, elsewhere and
# in everything else a release must not depend on: another user and home
# (so its own download of every cache), umask, time zone, locale and number
# of build jobs. Every file of the two dist/ directories must be the same
# bytes; diffoscope says where one is not. Then the package and the archive
# for this machine's architecture are installed and used in a fresh Debian
# 12 root (scripts/fresh-root.sh --release). Needs root (another user,
# chroot, mounts).
#   release-check.sh
# The scratch directory is removed at the end (RELEASE_CHECK_KEEP=1 keeps it).
set -eu
cd "$(dirname "$0")/.."
src=$(pwd -P)
. scripts/lib.sh

say() {
    echo "release-check: $*"
}

if [ "$(id -u)" -ne 0 ]; then
    exec sudo -H "$src/scripts/release-check.sh" "$@"
fi

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
    say "testing commit $commit; uncommitted changes are not part of it" >&2
fi

# nobody owns no files, so nothing of the first run is the second's.
user=nobody
work=$(mktemp -d /tmp/rtu-release.XXXXXX)
chmod 755 "$work"
remove_work_on_exit "${RELEASE_CHECK_KEEP:-}"

clone() {
    git clone -q --no-hardlinks "$src" "$1"
    git -C "$1" checkout -q --detach "$commit"
}
first=$work/first/rtu-register-tools
second=$work/second/a/longer/path/rtu
home=$work/home
clone "$first"
clone "$second"
mkdir -p "$home"
chown -R "$user:" "$work/second" "$home"

start=$(date +%s)
say "first run: root, umask 022, TZ=UTC0, LANG=C.UTF-8, $(nproc) jobs, in $first"
(
    umask 022
    cd "$first"
    TZ=UTC0 LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) scripts/release.sh
)
say "first run took $(($(date +%s) - start))s"

start=$(date +%s)
say "second run: $user with home $home, umask 002, TZ=XYZ-14, LANG=POSIX, 1 job, in $second"
(
    umask 002
    cd "$second"
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
        env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" \
        TZ=XYZ-14 LANG=POSIX CMAKE_BUILD_PARALLEL_LEVEL=1 \
        ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} \
        ${no_proxy:+no_proxy="$no_proxy"} \
        scripts/release.sh
)
say "second run took $(($(date +%s) - start))s"

status=0
names=$(cd "$first/dist" && ls)
if [ "$names" != "$(cd "$second/dist" && ls)" ]; then
    say "the two runs made different files:"
    (cd "$first/dist" && ls) >"$work/first.list"
    (cd "$second/dist" && ls) >"$work/second.list"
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
[ $status -eq 0 ] || exit $status
say "the two releases are identical"

# Nor does either build leave a path of its own (clone, home, cache) in
# what it ships.
mkdir "$work/unpacked"
for f in "$first"/dist/*.deb; do
    dpkg-deb -x "$f" "$work/unpacked/${f##*/}"
done
for f in "$first"/dist/*.tar.gz; do
    tar -C "$work/unpacked" -xzf "$f"
done
if grep -r -l -a -F -e "$work" -e /.cache/rtu-register-tools "$work/unpacked"; then
    say "the files above hold a path of the build"
    exit 1
fi
say "no build path in the released files"

# The simulated slave, for this machine: a release builds the programs alone.
cmake -S sim -B "$work/sim" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/sim" >/dev/null
scripts/fresh-root.sh --release "$first/dist" "$work/sim/rtu_sim_slave"
