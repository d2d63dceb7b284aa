#!/usr/bin/env -S unshare --mount --propagation private /bin/sh
# The release's apt repository in a fresh root, for the release stage
# (scripts/release/check/test_apt_roots.py, which runs this for each kind of
# root): a root of Debian SUITE (bookworm unless given) and ARCH (this
# machine's unless given; another's through qemu-user's binfmt_misc
# handlers), made by scripts/roots/roots.sh, gets the release's packages from
# its apt repository REPO served on 127.0.0.1, and the next release from
# NEXT, the same repository with it published; root_apt.py takes the steps
# with the root mounted, --key-check the README's key check first, and
# records their outcomes in RESULTS for test_apt_roots.py to judge. SIM is
# the simulated slave, linked statically so that it runs in a root of any
# architecture. Runs as root, in a mount namespace of its own.
#   root-apt.sh [--arch ARCH] [--suite SUITE] [--key-check] REPO NEXT SIM RESULTS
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
key_check=""
if [ "${1:-}" = --key-check ]; then
    key_check=$1
    shift
fi
if [ $# -ne 4 ]; then
    echo "usage: root-apt.sh [--arch ARCH] [--suite SUITE] [--key-check] REPO NEXT SIM RESULTS" >&2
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
# shellcheck disable=SC2086 # no word for no key check
/usr/bin/python3 scripts/release/check/root_apt.py $key_check "$root" "$repo" "$next" "$4" ||
    status=$?
# The root has only the release's repository for its sources and downloads
# nothing worth keeping; its apt cache says nothing of what the archive
# still has.
[ $status -eq 0 ] && result=recorded || result=FAILED
say "$result: the steps with the apt repository of commit $commit on a fresh Debian $suite $arch root"
exit $status
