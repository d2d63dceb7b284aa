#!/bin/sh
# Installs the Debian packages the build needs (the unversioned names, which
# every supported Debian release has), and what the chosen extras need, only
# when they are missing:
#   install-deps.sh [demo] [test] [lint] [cross] [package] [check] [fresh] [on-board] [release]
#                   [release-check] [bench]
#   install-deps.sh --list [SET...]
# --list prints the Debian packages of the sets, one a line, and installs
# nothing (HACKING.md points here rather than copying the sets).
# The base set builds the programs and reads their man pages; 'demo' adds
# what scripts/demo.sh starts the simulated slave with; 'test' what the host
# suite runs; 'lint' the checkers of scripts/dev/lint.sh (the stages that run
# the lint checks); 'fresh' is for the fresh-machine stage of the test command
# (scripts/roots/fresh-readme.sh), 'on-board' for its armhf and arm64 roots,
# run through qemu-user's binfmt handlers (both with python3-debian, whose
# deb822 parser scripts/roots/apt-sources.py reads the machine's apt sources
# with), 'release' for making a release (scripts/release/release.sh: Python
# for the bill of materials, gpg for the signature), 'release-check' for the release stage: the
# comparison of two releases, its fresh roots (armhf and arm64 ones too, for
# the apt repository), Debian's parsers of copyright and .buildinfo files
# (python3-debian), pytest, which runs the checks, and the CycloneDX library from
# npm whose validator checks the bill of materials (npm_packages below, under
# /usr/local/lib/rtu-register-tools; Debian's npm, unless the machine has one).
# It installs from the machine's own apt sources and leaves its apt
# configuration as it is: the build fetches libmodbus's source package
# through a private apt state (scripts/dev/fetch-debs.sh). Runs as root, or
# through sudo.
set -eu

list_only=""
if [ "${1:-}" = --list ]; then
    list_only=yes
    shift
fi
packages="cmake g++ make dpkg-dev patch binutils man-db"
npm_packages="@cyclonedx/cyclonedx-library@10.5.1 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1"
npm_prefix=/usr/local/lib/rtu-register-tools
npm_wanted=""
for extra in "$@"; do
    case $extra in
    demo) packages="$packages python3" ;;
    test) packages="$packages python3 python3-debian python3-pymodbus python3-serial-asyncio python3-pytest python3-pytest-xdist python3-pytest-timeout man-db time strace faketime" ;;
    lint) packages="$packages shellcheck pyflakes3 clang-format clang-tidy" ;;
    cross) packages="$packages g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user qemu-system-arm device-tree-compiler libc6-armhf-cross libc6-arm64-cross debian-archive-keyring" ;;
    package) packages="$packages lintian" ;;
    check) packages="$packages clang libclang-rt-dev valgrind" ;;
    fresh) packages="$packages mmdebstrap python3 python3-debian" ;;
    on-board) packages="$packages mmdebstrap python3 python3-debian arch-test qemu-user-static binfmt-support" ;;
    release) packages="$packages python3 gnupg apt-utils strace build-essential" ;;
    release-check)
        packages="$packages diffoscope-minimal mmdebstrap gnupg apt-utils strace python3 python3-debian"
        packages="$packages python3-pytest python3-pytest-timeout"
        packages="$packages arch-test qemu-user-static binfmt-support"
        command -v npm >/dev/null || packages="$packages npm"
        npm_wanted=yes
        ;;
    bench) packages="$packages python3 python3-pymodbus python3-serial-asyncio valgrind hyperfine mbpoll time" ;;
    *) echo "install-deps.sh: unknown extra: $extra" >&2; exit 2 ;;
    esac
done

if [ -n "$list_only" ]; then
    # shellcheck disable=SC2086 # one word a package
    printf '%s\n' $packages | sort -u
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
else
    as_root="sudo"
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $p"
done

if [ -n "$missing" ]; then
    $as_root apt-get update -q
    # shellcheck disable=SC2086 # one word a package
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
fi

if [ -n "$npm_wanted" ]; then
    npm_missing=""
    for p in $npm_packages; do
        name=${p%@*}
        have=$(node -p "require('$npm_prefix/node_modules/$name/package.json').version" 2>/dev/null) ||
            have=""
        [ "$name@$have" = "$p" ] || npm_missing="$npm_missing $p"
    done
    if [ -n "$npm_missing" ]; then
        # The validator needs none of the library's optional parts (XML).
        # shellcheck disable=SC2086
        $as_root npm install --prefix "$npm_prefix" --omit=optional --no-save --no-audit \
            --no-fund $npm_packages
    fi
fi
