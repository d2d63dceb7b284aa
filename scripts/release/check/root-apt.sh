#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The release's apt repository in a fresh root, for the release stage
# (scripts/release/check/apt_roots.py, which runs this for each kind of root): a root
# of Debian SUITE (bookworm unless given) and ARCH (this machine's unless
# given; another's through qemu-user's binfmt_misc handlers), made by
# scripts/roots/roots.sh, gets the release's packages from its apt repository
# REPO served on 127.0.0.1, and the next release from NEXT, the same
# repository with it published; apt_roots.py --inside makes the checks
# with the root mounted. SIM is the simulated slave, linked statically so
# that it runs in a root of any architecture; FINGERPRINT the release key's,
# which the README's key check must show. Runs as root, in a mount
# namespace of its own.
#   root-apt.sh [--arch ARCH] [--suite SUITE] REPO NEXT SIM FINGERPRINT
# FRESH_ROOT_KEEP=1 keeps the root.
# shellcheck shell=sh
set -eu
cd "$(dirname "$0")/../../.."
. scripts/dev/lib.sh
. scripts/roots/roots.sh

arch=$host_arch
suite=$own_suite
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
if [ "${1:-}" = --suite ]; then
    suite=$2
    shift 2
fi
if [ $# -ne 4 ]; then
    echo "usage: root-apt.sh [--arch ARCH] [--suite SUITE] REPO NEXT SIM FINGERPRINT" >&2
    exit 2
fi
repo=$(cd "$1" && pwd -P)
next=$(cd "$2" && pwd -P)
sim=$(realpath "$3")
make_root "$arch" "$suite"
mkdir "$root/root/release"
cp "$sim" "$root/root/release/"
mount_root
status=0
/usr/bin/python3 scripts/release/check/apt_roots.py --inside "$root" "$repo" "$next" "$4" || status=$?
# The root has only the release's repository for its sources and downloads
# nothing worth keeping; its apt cache says nothing of what the archive
# still has.
[ $status -eq 0 ] && result=passed || result=FAILED
say "$result: the apt repository of commit $commit on a fresh Debian $suite $arch root"
exit $status
