#!/bin/sh
# The fresh-machine stage of the test command. Builds a minimal Debian 12
# root (mmdebstrap's "important" variant, what debootstrap installs, plus git,
# sudo and ca-certificates) holding this machine's binary apt sources and apt
# settings and nothing else, clones the commit under test into it and runs
# the README's commands there as a new user would: the demo as root, the demo
# as a user with password-less sudo, the manual and the plain builds, then
# the test command with every stage but this one. Needs root (mmdebstrap,
# chroot, mounts).
#   fresh-root.sh [--arch ARCH]
#   fresh-root.sh --release DIST SIM
#   fresh-root.sh --rebuild DIST SIM
#   fresh-root.sh [--arch ARCH] [--suite SUITE] --apt REPO NEXT SIM
# With --arch armhf or arm64, the root is of that architecture, its programs
# run through qemu-user's binfmt_misc handlers, as on a board of that kind:
# there the README's two commands run as root, the demo and the test
# command's native stage.
# With --release, the same root gets the release in DIST instead of a clone,
# as a board's user gets it: this machine's architecture's .deb installed
# with dpkg -i on the root's own packages, its programs in /usr/bin reading
# and writing against the simulated slave SIM (a program for this machine),
# its manual read with man, then removed with dpkg -r, leaving none of its
# files; and the .tar.gz unpacked in a directory, its programs run from there.
# With --rebuild, the root gets the release in DIST and runs HACKING.md's
# rebuild commands, taken from the release's own source archive, as written:
# the first block with the network (the build tools, the source archives
# unpacked, the sysroot packages fetched), then the tools at the build
# record's versions where they differ and apt can install them, then the
# second block in a network namespace of its own, with no network: the
# build and sha256sum -c of what it made. Every .deb and .tar.gz must have
# the SHA256 that the release's SHA256SUMS gives, and it must make them all;
# the rebuild's own build record is compared with the release's, and a
# difference is shown. Then HACKING.md's relink for a board, as written, in
# a directory of its own: its armhf rtu_read_reg under qemu-arm must print
# the changed libmodbus text against the simulated slave SIM spoiling its
# CRCs, need no glibc above 2.17, and its package claim no Built-Using.
# With --apt, the root (of Debian SUITE, bookworm unless given) gets the
# release's packages from its apt repository REPO served on 127.0.0.1, and
# the next release from NEXT, the same repository with it published
# (scripts/apt-root-check.py makes the checks); SIM is the simulated slave,
# linked statically so that it runs in a root of any architecture.
# Downloaded packages and the base root are cached in
# ${XDG_CACHE_HOME:-$HOME/.cache}/rtu-register-tools/fresh-root; the root
# itself is a scratch directory there, removed at the end
# (another architecture's root has a cache of its own, fresh-root-ARCH, and
# another suite's fresh-root[-ARCH]-SUITE)
# (FRESH_ROOT_KEEP=1 keeps it). FRESH_ROOT_STAGES=STAGES runs only those
# stages of the test command in the root.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd -P)
. scripts/lib.sh

own_suite=bookworm
suite=$own_suite
# The release is checked in a root of this machine's architecture. A root of
# another (--arch) could take the same --release check for its own package.
host_arch=$(dpkg --print-architecture)
include=git,sudo,ca-certificates
user=newcomer
tree=rtu-register-tools

say() {
    echo "fresh-root: $*"
}

# Runs a command in the root with a clean environment, as after a login.
in_root() {
    chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        TERM="${TERM:-dumb}" HOME=/root \
        ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} \
        ${no_proxy:+no_proxy="$no_proxy"} ${FUZZ_SECONDS:+FUZZ_SECONDS="$FUZZ_SECONDS"} \
        "$@"
}

# Runs a command, showing its output and keeping a copy in a log file.
logged() {
    log=$1
    shift
    { "$@" 2>&1 && echo 0 >"$log.status" || echo $? >"$log.status"; } | tee "$log"
    return "$(cat "$log.status")"
}

# Checks that the demo printed the lines the README shows for it (the
# terminal's path aside).
check_demo() {
    pts='s|/dev/pts/[0-9][0-9]*|/dev/pts/N|g'
    want=$(awk '/^    simulated slave 1 on /{on = 1} on && !/^    /{exit} on {print substr($0, 5)}' \
        "$root/root/$tree/README.md" | sed "$pts")
    got=$(sed -n '/^simulated slave 1 on /,$p' "$1" | sed "$pts")
    if [ -z "$want" ] || [ "$want" != "$got" ]; then
        say "the demo did not print the README's lines:"
        printf '%s\n' "$want" >"$1.want"
        printf '%s\n' "$got" >"$1.got"
        diff -u "$1.want" "$1.got" || true
        return 1
    fi
}

# Fails with the two texts when a command in the root did not print the line
# expected of it.
expect() {
    if [ "$2" != "$3" ]; then
        say "$1: expected '$2', got '$3'"
        return 1
    fi
    say "$1: $3"
}

# The release check, in the root: /root/release holds the release's files and
# the simulated slave.
check_release() {
    rel=/root/release
    deb=$(cd "$root$rel" && ls rtu-register-tools_*_"$arch".deb)
    tarball=${deb%.deb}.tar.gz

    say "dpkg -i $deb on the root's own packages"
    in_root dpkg -i "$rel/$deb"
    expect "package status" "ii " "$(in_root dpkg-query -W -f '${db:Status-Abbrev}' rtu-register-tools)"
    in_root dpkg -L rtu-register-tools >"$root/../installed.list"

    # The slave writes its own pid, to be stopped by it (not by the shell's).
    in_root sh -c 'echo $$ >/tmp/sim.pid && exec "$0" -r 0=1234' "$rel/rtu_sim_slave" \
        >"$root/../sim.out" &
    tty=$(first_line "$root/../sim.out")
    expect "rtu_read_reg" "Read register: 1234" "$(in_root rtu_read_reg "$tty" 9600 1 0)"
    expect "rtu_write_reg" "Read register: 4660" "$(in_root rtu_write_reg "$tty" 9600 1 16 4660)"
    expect "rtu_read_reg" "Read register: 4660" "$(in_root rtu_read_reg "$tty" 9600 1 16)"
    expect "found in" /usr/bin/rtu_read_reg "$(in_root sh -c 'command -v rtu_read_reg')"

    # man-db is not among a minimal system's packages; a user installs it.
    say "man rtu_read_reg, with man-db installed"
    in_root apt-get -q update >/dev/null
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends \
        man-db >/dev/null
    expect "man -w rtu_read_reg" /usr/share/man/man1/rtu_read_reg.1.gz \
        "$(in_root man -w rtu_read_reg)"
    in_root man rtu_read_reg | grep -q "rtu_read_reg.*read one holding register"

    say "dpkg -r rtu-register-tools"
    in_root dpkg -r rtu-register-tools
    expect "package status" "un " "$(in_root dpkg-query -W -f '${db:Status-Abbrev}' rtu-register-tools 2>/dev/null || echo "un ")"
    # What is left must belong to another package, such as /usr/bin.
    while IFS= read -r path; do
        [ "$path" != /. ] || continue
        if [ -e "$root$path" ] || [ -L "$root$path" ]; then
            if [ ! -d "$root$path" ] || ! in_root dpkg-query -S "$path" >/dev/null 2>&1; then
                say "dpkg -r left $path"
                return 1
            fi
        fi
    done <"$root/../installed.list"
    say "dpkg -r removed every file"

    say "the programs of $tarball, from an unpacked directory"
    in_root tar -C /tmp -xzf "$rel/$tarball"
    dir=/tmp/${tarball%.tar.gz}
    expect "bin/rtu_read_reg" "Read register: 4660" "$(in_root "$dir/bin/rtu_read_reg" "$tty" 9600 1 16)"
    expect "bin/rtu_write_reg" "Read register: 100" "$(in_root "$dir/bin/rtu_write_reg" "$tty" 9600 1 16 100)"
    expect "bin/rtu_read_reg" "Read register: 100" "$(in_root "$dir/bin/rtu_read_reg" "$tty" 9600 1 16)"
    in_root man -l "$dir/share/man/man1/rtu_write_reg.1.gz" | grep -q "rtu_write_reg.*write"
    in_root test -s "$dir/share/doc/rtu-register-tools/copyright"
    in_root test -s "$dir/share/doc/rtu-register-tools/changelog.gz"
    kill "$(cat "$root/tmp/sim.pid")"
    say "the release works as installed"
}

# The build record's package=version for each of its packages that the root
# has installed at another version: the tools install-deps.sh installed
# (compilers, binutils, cmake, make, dpkg-dev, patch, git and what apt pulled
# in with them). The record's other packages are the build machine's own;
# the comparison of the two build records below names them.
recorded_differing() {
    sed -n '/^Installed-Build-Depends:/,/^[^ ]/{
        s/^ \([^ ]*\) (= \([^)]*\)),*$/\1 \2/p }' "$1" >"$root/../recorded.list"
    in_root dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package} ${Package} ${Version}\n' |
        awk 'NR == FNR { want[$1] = $2; next }
            $1 == "ii" {
                name = ($2 in want) ? $2 : $3
                if ((name in want) && want[name] != $4) print name "=" want[name]
            }' "$root/../recorded.list" -
}

# Installs those at the record's versions, each that apt can install without
# removing a package. The archive keeps only a release's
# newest version of a package (its deb-src lines name source versions, not
# binary ones): one it no longer has stays at the version it has.
pin_recorded_versions() {
    differing=$(recorded_differing "$1")
    [ -n "$differing" ] || return 0
    # shellcheck disable=SC2046
    in_root apt-cache madison $(printf '%s\n' "$differing" | sed 's/=.*//') |
        sed -n 's/^ *\([^ ]*\) *| *\([^ ]*\) *|.* Packages$/\1=\2/p' >"$root/../served.list"
    pinned=$(printf '%s\n' "$differing" | sed 's/:[^=]*=/=/' | grep -xFf "$root/../served.list" || true)
    printf '%s\n' "$differing" | sed 's/:[^=]*=/=/' | grep -vxFf "$root/../served.list" |
        while IFS= read -r p; do
            say "the archive no longer has $p; keeping the version it has"
        done
    # A version apt could install only by removing what is there (libc6 at
    # another version than libc6-dev, which g++ needs) stays as it is too.
    installable=$(printf '%s\n' "$pinned" | while IFS= read -r p; do
        [ -n "$p" ] || continue
        if in_root apt-get -s -q install --no-install-recommends --no-remove --allow-downgrades "$p" \
            >/dev/null 2>&1; then
            echo "$p"
        else
            say "$p cannot be installed beside the root's own packages; keeping the version it has" >&2
        fi
    done)
    [ -n "$installable" ] || return 0
    say "installing at the record's versions: $(printf '%s\n' "$installable" | tr '\n' ' ')"
    # shellcheck disable=SC2086
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends \
        --no-remove --allow-downgrades $installable >/dev/null
}

# The commands HACKING.md shows in the indented block after the comment
# naming them, as a script that runs them from DIR and stops at the first
# that fails: the test runs the text a reader pastes.
hacking_commands() {
    commands=$(awk -v mark="<!-- commands: $2 -->" '
        $0 == mark { on = 1; next }
        on && /^    / { print substr($0, 5); seen = 1; next }
        on && (seen || !/^$/) { exit }' "$1")
    if [ -z "$commands" ]; then
        say "$1 has no commands after '<!-- commands: $2 -->'" >&2
        return 1
    fi
    printf 'set -ex\ncd %s\n%s\n' "$3" "$commands"
}

# The rebuild, in the root: /root/release holds the release's files, and
# HACKING.md's rebuild commands run there as written: the first block with
# the network, the second, traced for its own build record, without.
check_rebuild() {
    rel=/root/release
    archive=$(cd "$root$rel" && ls rtu-register-tools-*.tar.gz)
    record=$(cd "$root$rel" && ls rtu-register-tools_*.buildinfo)
    srcdir=$rel/${archive%.tar.gz}
    hacking=$root/../HACKING.md
    tar -xzOf "$root$rel/$archive" "${archive%.tar.gz}/HACKING.md" >"$hacking"
    hacking_commands "$hacking" "rebuild, with the network" "$rel" >"$root/root/rebuild-online.sh"
    hacking_commands "$hacking" "rebuild, with no network" "$rel" >"$root/root/rebuild-offline.sh"

    say "HACKING.md's rebuild commands, with the network"
    in_root sh /root/rebuild-online.sh
    # The trace of the build, for its own record, needs strace.
    in_root sh -c "cd $srcdir && scripts/install-deps.sh release" >/dev/null
    pin_recorded_versions "$root$rel/$record"

    say "HACKING.md's rebuild commands, with no network (a network namespace of its own)"
    # The rebuild's record names the maintainer its packages name, the release's.
    maintainer=$(sed -n 's/^ RTU_MAINTAINER="\(.*\)"$/\1/p' "$root$rel/$record")
    unshare --net chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        RTU_MAINTAINER="$maintainer" \
        sh -c "if [ \$(grep -c : /proc/net/dev) -ne 1 ]; then echo 'a network besides lo' >&2; exit 1; fi
            strace -f -qq -e trace=execve,openat -o /root/rebuilt.trace sh /root/rebuild-offline.sh &&
            cd $srcdir && scripts/build-record.sh /root/rebuilt.trace $rel/rebuilt >/root/rebuilt.buildinfo"

    if ! diff -u "$root$rel/$record" "$root/root/rebuilt.buildinfo"; then
        say "the rebuild's environment differs from the release's build record (above)"
    fi
    (cd "$root$rel" && ls rtu-register-tools_*_*.deb rtu-register-tools_*_*.tar.gz) >"$root/../wanted.list"
    (cd "$root$rel/rebuilt" && ls) >"$root/../rebuilt.list"
    if ! diff -u "$root/../wanted.list" "$root/../rebuilt.list"; then
        say "the rebuild did not make the release's binary files (above)"
        return 1
    fi
    while IFS= read -r f; do
        grep -F "  $f" "$root$rel/SHA256SUMS" | grep -x "[0-9a-f]*  $f"
    done <"$root/../wanted.list" >"$root/../rebuilt.sums"
    if ! (cd "$root$rel/rebuilt" && sha256sum -c "$root/../rebuilt.sums"); then
        say "the rebuilt files above are not the release's"
        diff -u "$root$rel/$record" "$root/root/rebuilt.buildinfo" >/dev/null ||
            say "the build records' difference (above) is where to look"
        return 1
    fi
    say "every binary file rebuilt from the release alone, bit for bit"
    check_relink "$hacking"
}

# HACKING.md's relink for a board, as written, in a directory of its own
# with the release's files: its armhf rtu_read_reg, under qemu-arm on
# Debian 12's armhf C library, prints the changed text against a slave that spoils
# its CRCs, needs no glibc above the release's floor, and its package claims
# no Debian source.
check_relink() {
    dir=/root/relink
    mkdir "$root$dir"
    find "$root/root/release" -maxdepth 1 -type f -exec cp {} "$root$dir/" \;
    hacking_commands "$1" "relink for a board" "$dir" >"$root/root/relink.sh"
    say "HACKING.md's relink for a board"
    in_root sh /root/relink.sh
    build=$root$dir/relink-armhf
    program=$build/tool/rtu_read_reg
    "$src/scripts/check-release.py" glibc_floor 2.17 "$program" "$build/tool/rtu_write_reg"
    "$src/scripts/check-release.py" relinked "$build"/deb/*.deb "$build" "$root$dir"/libmodbus_*.dsc
    in_root sh -c 'echo $$ >/tmp/sim.pid && exec "$0" -f bad-crc' /root/rtu_sim_slave \
        >"$root/../relink-sim.out" &
    tty=$(first_line "$root/../relink-sim.out")
    # On Debian 12's armhf C library, which the cross tools installed.
    got=$(in_root qemu-arm -L /usr/arm-linux-gnueabihf "${program#"$root"}" "$tty" 9600 1 0 || true)
    kill "$(cat "$root/tmp/sim.pid")"
    expect "the relinked armhf rtu_read_reg" "Read register failed: Invalid CRC (a changed libmodbus)" "$got"
}

# The part that runs in its own mount namespace, so that nothing mounted
# for the root is visible outside, or outlives the run.
if [ "${1:-}" = --inside ]; then
    root=$2
    arch=$3
    leave() {
        # Whatever the run left going in the root would keep it busy.
        for p in /proc/[0-9]*; do
            [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
        done
        for m in dev sys proc; do
            if mountpoint -q "$root/$m"; then
                umount -R "$root/$m" || umount -R -l "$root/$m"
            fi
        done
    }
    trap leave EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM

    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
    (
        cd "$root/dev"
        mknod -m 666 null c 1 3
        mknod -m 666 zero c 1 5
        mknod -m 666 full c 1 7
        mknod -m 666 random c 1 8
        mknod -m 666 urandom c 1 9
        mknod -m 666 tty c 5 0
        ln -s /proc/self/fd fd
        ln -s fd/0 stdin
        ln -s fd/1 stdout
        ln -s fd/2 stderr
        mkdir pts shm
        touch ptmx
    )
    # A devpts instance of its own, with its ptmx open to everyone, so that
    # posix_openpt works for root and the user alike.
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

    if [ "$4" = --release ]; then
        check_release
        exit 0
    fi
    if [ "$4" = --rebuild ]; then
        check_rebuild
        exit 0
    fi
    if [ "$4" = --apt ]; then
        /usr/bin/python3 "$src/scripts/apt-root-check.py" --inside "$root" "$5" "$6"
        exit 0
    fi

    start=$(date +%s)
    say "the demo as root"
    logged "$root/../demo-root.log" in_root sh -c "cd /root/$tree && ./scripts/demo.sh"
    check_demo "$root/../demo-root.log"
    say "the demo as root passed in $(($(date +%s) - start))s"

    # A board's user runs the demo and the test command's native stage; the
    # other steps are a build machine's, and under qemu-user they would cost
    # CI more time than it has.
    if [ "$arch" != "$host_arch" ]; then
        start=$(date +%s)
        say "the test command as root on $(in_root uname -m): ${FRESH_ROOT_STAGES:-native}"
        in_root sh -c "cd /root/$tree && ./scripts/test.sh ${FRESH_ROOT_STAGES:-native}"
        say "the test command passed in $(($(date +%s) - start))s"
        exit 0
    fi

    start=$(date +%s)
    say "the demo as $user, with password-less sudo"
    logged "$root/../demo-user.log" in_root su - "$user" -c "cd $tree && ./scripts/demo.sh"
    check_demo "$root/../demo-user.log"
    owned=$(in_root find "/home/$user" ! -user "$user")
    if [ -n "$owned" ]; then
        say "files under /home/$user not owned by $user:"
        printf '%s\n' "$owned" | head -n 20
        exit 1
    fi
    say "the demo as $user passed in $(($(date +%s) - start))s"

    # Before the test command installs the test tools: the README says the
    # base install is enough to build, and the cross extra to build for the
    # board.
    start=$(date +%s)
    say "the README's manual and build commands as root"
    in_root sh -c "cd /root/$tree && man -l tool/rtu_read_reg.1 >/dev/null &&
        cmake -S . -B build && cmake --build build &&
        scripts/install-deps.sh cross && cmake --preset armhf && cmake --build --preset armhf"
    say "the manual and build commands passed in $(($(date +%s) - start))s"

    start=$(date +%s)
    # The release and on-board stages run on this machine only: they need
    # roots of their own.
    say "the test command as root: ${FRESH_ROOT_STAGES:-every stage but fresh, release and on-board}"
    in_root sh -c "cd /root/$tree && ./scripts/test.sh ${FRESH_ROOT_STAGES:-\$(./scripts/test.sh --list | grep -vx -e fresh -e release -e on-board)}"
    say "the test command passed in $(($(date +%s) - start))s"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    exec sudo -H "$src/scripts/fresh-root.sh" "$@"
fi
arch=$host_arch
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
if [ "${1:-}" = --suite ]; then
    suite=$2
    shift 2
fi
mode=${1:-}
if [ "$mode" = --release ] || [ "$mode" = --rebuild ]; then
    dist=$(cd "$2" && pwd -P)
    sim=$(realpath "$3")
fi
if [ "$mode" = --apt ]; then
    repo=$(cd "$2" && pwd -P)
    next=$(cd "$3" && pwd -P)
    sim=$(realpath "$4")
fi

cache=$(scripts/cache-dir.sh)/fresh-root
[ "$arch" = "$host_arch" ] || cache=$cache-$arch
[ "$suite" = "$own_suite" ] || cache=$cache-$suite
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd -P)

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
    say "testing commit $commit; uncommitted changes are not part of it" >&2
fi

# The kernel runs another architecture's programs, in mmdebstrap's root and
# in the chroot, through qemu-user's handler; with the F flag it holds the
# emulator open from the start, so the root needs no copy of it.
if [ "$arch" != "$host_arch" ]; then
    case $arch in
    armhf) handler=qemu-arm ;;
    arm64) handler=qemu-aarch64 ;;
    *) say "no qemu-user handler known for $arch" >&2; exit 2 ;;
    esac
    update-binfmts --enable "$handler" 2>/dev/null || true
    entry=/proc/sys/fs/binfmt_misc/$handler
    if ! grep -qx enabled "$entry" 2>/dev/null || ! grep -q '^flags:.*F' "$entry"; then
        say "no enabled $handler handler with the F flag in binfmt_misc ($entry):" \
            "an $arch root needs binfmt_misc and qemu-user-static's handlers" \
            "(scripts/install-deps.sh on-board)" >&2
        exit 1
    fi
fi

work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root
remove_work_on_exit "${FRESH_ROOT_KEEP:-}"

# Another suite's root gets its packages from the archive of this machine's
# own suite, from that suite alone: what -security and -updates hold for an
# older release differs from mirror to mirror.
scripts/apt-sources.sh deb | awk -v own="$own_suite" -v suite="$suite" '
    BEGIN { RS = ""; ORS = "\n" }
    own == suite { print $0 "\n"; next }
    {
        n = split($0, line, "\n")
        out = ""
        keep = 0
        for (i = 1; i <= n; i++) {
            if (line[i] ~ /^Suites:/) {
                keep = (line[i] " ") ~ ("[: ]" own " ")
                line[i] = "Suites: " suite
            }
            out = out line[i] "\n"
        }
        if (keep) print out
    }' >"$work/debian.sources"
if [ ! -s "$work/debian.sources" ]; then
    say "apt has no binary (deb) entry to copy into the root" >&2
    exit 1
fi

# The base root depends on the sources; it is rebuilt weekly so that it
# stays close to what a fresh install gets.
key=$({ cat "$work/debian.sources"; echo "$suite $arch important $include"; } | sha256sum | cut -c1-16)
base=$cache/base-$key.tar
start=$(date +%s)
(
    flock 9
    if [ ! -f "$base" ] || [ -n "$(find "$base" -mtime +6)" ]; then
        say "building the base root"
        rm -f "$cache"/base-*.tar "$base.new"
        mmdebstrap --variant=important --architectures="$arch" --include="$include" --format=tar \
            --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
            --setup-hook="sync-in $cache/debs /var/cache/apt/archives" \
            --customize-hook="sync-out /var/cache/apt/archives $cache/debs" \
            "$suite" "$base.new" "$work/debian.sources"
        mv "$base.new" "$base"
    fi
) 9>"$cache/lock"

mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$base"
say "base root ready in $(($(date +%s) - start))s"

# The host's binary sources and apt settings, under Debian 12's name.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
cp "$work/debian.sources" "$root/etc/apt/sources.list.d/debian.sources"
for d in apt.conf.d preferences.d trusted.gpg.d keyrings; do
    if [ -d "/etc/apt/$d" ]; then
        mkdir -p "$root/etc/apt/$d"
        cp -a "/etc/apt/$d/." "$root/etc/apt/$d/"
    fi
done
[ ! -f /etc/apt/trusted.gpg ] || cp -a /etc/apt/trusted.gpg "$root/etc/apt/"
sed -n 's/^signed-by: *\(\/[^ ]*\) *$/\1/ip' "$work/debian.sources" | sort -u |
    while IFS= read -r keyring; do
        if [ -f "$keyring" ] && [ ! -e "$root$keyring" ]; then
            mkdir -p "$root${keyring%/*}"
            cp "$keyring" "$root$keyring"
        fi
    done
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# Earlier downloads, linked in (the scratch root sits next to the cache).
mkdir -p "$root/var/cache/apt/archives/partial"
for f in "$cache"/debs/*.deb; do
    [ -e "$f" ] || continue
    ln "$f" "$root/var/cache/apt/archives/" 2>/dev/null || cp "$f" "$root/var/cache/apt/archives/"
done
touch "$work/linked"

clone() {
    git clone -q --no-hardlinks "$src" "$root$1"
    git -C "$root$1" checkout -q --detach "$commit"
}
if [ "$mode" = --release ]; then
    mkdir "$root/root/release"
    cp -r "$dist"/* "$sim" "$root/root/release/"
elif [ "$mode" = --apt ]; then
    mkdir "$root/root/release"
    cp "$sim" "$root/root/release/"
elif [ "$mode" = --rebuild ]; then
    mkdir "$root/root/release"
    cp -r "$dist"/* "$root/root/release/"
    cp "$sim" "$root/root/rtu_sim_slave"
else
    clone "/root/$tree"
    chroot "$root" useradd --create-home --shell /bin/bash "$user"
    printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" >"$root/etc/sudoers.d/$user"
    chmod 0440 "$root/etc/sudoers.d/$user"
    clone "/home/$user/$tree"
    chroot "$root" chown -R "$user:$user" "/home/$user/$tree"
fi

status=0
unshare --mount --propagation private "$src/scripts/fresh-root.sh" --inside "$root" "$arch" "$mode" \
    ${repo:+"$repo"} ${next:+"$next"} || status=$?

# The apt check's root has only the release's repository for its sources
# and downloads nothing worth keeping; its apt cache says nothing of what
# the archive still has.
if [ "$mode" = --apt ]; then
    [ $status -eq 0 ] && result=passed || result=FAILED
    say "$result: the apt repository of commit $commit on a fresh Debian $suite $arch root"
    exit $status
fi

# Keep what was downloaded for the next run. After a run that got through,
# apt's lists are current: drop what the archive no longer has (but not what
# another run added meanwhile).
if [ $status -eq 0 ]; then
    chroot "$root" apt-get -q autoclean >/dev/null
fi
(
    flock 9
    for f in "$root"/var/cache/apt/archives/*.deb; do
        [ -e "$f" ] || continue
        [ -e "$cache/debs/${f##*/}" ] || ln "$f" "$cache/debs/" 2>/dev/null || cp "$f" "$cache/debs/"
    done
    if [ $status -eq 0 ]; then
        find "$cache/debs" -maxdepth 1 -name '*.deb' ! -cnewer "$work/linked" |
            while IFS= read -r f; do
                [ -e "$root/var/cache/apt/archives/${f##*/}" ] || rm -f "$f"
            done
    fi
) 9>"$cache/lock"

if [ $status -eq 0 ]; then
    say "passed: commit $commit on a fresh Debian 12 $arch root"
else
    say "FAILED: commit $commit on a fresh Debian 12 $arch root"
fi
exit $status
