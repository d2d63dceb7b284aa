# The fresh roots of the test command's checks (scripts/roots/fresh-*.sh,
# scripts/release/check/root-*.sh): a
# minimal Debian root (mmdebstrap's "important" variant, what debootstrap
# installs, plus git, sudo and ca-certificates) made from a cached base,
# holding this machine's binary apt sources and apt settings and nothing
# else; mounted, entered, and removed on every way out (FRESH_ROOT_KEEP=1
# keeps it). Sourced, after scripts/dev/lib.sh, not run, by a program in the
# source tree's top directory. The programs run in a mount namespace of
# their own (their first line), so that nothing mounted for a root is
# visible outside, or outlives the run.
# shellcheck shell=sh

# The source tree, for the programs.
# shellcheck disable=SC2034
src=$(pwd -P)
# The Debian releases the roots are made of (scripts/roots/debian-releases):
# the project's own, the stable one, and each code name with its number.
# shellcheck disable=SC2034
{
    own_suite=""
    stable_suite=""
    suites=""
    while read -r name number role; do
        case $name in '#'* | '') continue ;; esac
        suites="$suites $name:$number"
        case $role in
        own) own_suite=$name ;;
        stable) stable_suite=$name ;;
        esac
    done
} <"$src/scripts/roots/debian-releases"
host_arch=$(dpkg --print-architecture)
include=git,sudo,ca-certificates
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Where the README's commands run in the root, as root.
tree=rtu-register-tools

# Prints the release number of the suite $1.
suite_number() {
    for entry in $suites; do
        [ "${entry%:*}" != "$1" ] || { echo "${entry#*:}"; return 0; }
    done
    say "no Debian release number known for $1" >&2
    return 1
}

# The one place the roots' download cache is named: a root of another
# architecture than this machine's has its own, fresh-root-ARCH, and one of
# another suite fresh-root[-ARCH]-SUITE.
root_cache_dir() {
    dir=$(scripts/dev/cache-dir.sh)/fresh-root
    [ "$1" = "$host_arch" ] || dir=$dir-$1
    [ "$2" = "$own_suite" ] || dir=$dir-$2
    echo "$dir"
}

# The kernel runs another architecture's programs, in mmdebstrap's root and
# in the chroot, through qemu-user's handler; with the F flag it holds the
# emulator open from the start, so the root needs no copy of it.
check_binfmt() {
    case $1 in
    "$host_arch") return 0 ;;
    armhf | armel) handler=qemu-arm ;;
    arm64) handler=qemu-aarch64 ;;
    *) say "no qemu-user handler known for $1" >&2; exit 2 ;;
    esac
    update-binfmts --enable "$handler" 2>/dev/null || true
    entry=/proc/sys/fs/binfmt_misc/$handler
    if ! grep -qx enabled "$entry" 2>/dev/null || ! grep -q '^flags:.*F' "$entry"; then
        say "no enabled $handler handler with the F flag in binfmt_misc ($entry):" \
            "an $1 root needs binfmt_misc and qemu-user-static's handlers" \
            "(scripts/dev/install-deps.sh on-board)" >&2
        exit 1
    fi
}

# The base root of $arch and $suite, in $cache: it depends on the sources,
# and is rebuilt weekly so that it stays close to what a fresh install gets.
base_root() {
    key=$({ cat "$work/debian.sources"; echo "$suite $arch important $include"; } |
        sha256sum | cut -c1-16)
    base=$cache/base-$key.tar
    (
        flock 9
        if [ ! -f "$base" ] || [ -n "$(find "$base" -mtime +6)" ]; then
            say "building the base root"
            rm -f "$cache"/base-*.tar "$base.new"
            # shellcheck disable=SC2016 # the hook's $1, the root being made
            mmdebstrap --variant=important --architectures="$arch" --include="$include" \
                --format=tar --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
                --setup-hook="sync-in $cache/debs /var/cache/apt/archives" \
                --customize-hook="sync-out /var/cache/apt/archives $cache/debs" \
                "$suite" "$base.new" "$work/debian.sources"
            mv "$base.new" "$base"
        fi
    ) 9>"$cache/lock"
}

# The host's binary sources, under the root's suite's name, its apt
# settings and its resolver. A file of a package of the host's (appstream's
# hook, apt's own defaults) is no setting of the machine's: the root's
# packages bring their own, and a copy there first would make dpkg ask, with
# no one to answer, which to keep when the root installs that package.
copy_apt_settings() {
    rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
    cp "$work/debian.sources" "$root/etc/apt/sources.list.d/debian.sources"
    for d in apt.conf.d preferences.d trusted.gpg.d keyrings; do
        [ -d "/etc/apt/$d" ] || continue
        mkdir -p "$root/etc/apt/$d"
        for f in "/etc/apt/$d"/*; do
            [ -e "$f" ] || continue
            dpkg-query -S "$f" >/dev/null 2>&1 || cp -a "$f" "$root/etc/apt/$d/"
        done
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
}

# Earlier downloads, linked in (the scratch root sits next to the cache).
link_downloads() {
    mkdir -p "$root/var/cache/apt/archives/partial"
    for f in "$cache"/debs/*.deb; do
        [ -e "$f" ] || continue
        ln "$f" "$root/var/cache/apt/archives/" 2>/dev/null || cp "$f" "$root/var/cache/apt/archives/"
    done
    touch "$work/linked"
}

# Sets commit, the commit under test.
commit_under_test() {
    commit=$(git rev-parse HEAD)
    if [ -n "$(git status --porcelain)" ]; then
        say "testing commit $commit; uncommitted changes are not part of it" >&2
    fi
}

# Sets work, the scratch directory, next to the cache, and root, in it: both
# removed on every way out, with whatever runs in the root.
make_work() {
    work=$(mktemp -d "$cache/run.XXXXXX")
    root=$work/root
    trap leave_root EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# Makes a fresh root of ARCH and SUITE, with its cache in cache.
make_root() {
    arch=$1
    suite=$2
    check_binfmt "$arch"
    cache=$(root_cache_dir "$arch" "$suite")
    mkdir -p "$cache/debs"
    cache=$(cd "$cache" && pwd -P)
    commit_under_test
    make_work
    # This machine's sources, made for the root's suite.
    scripts/roots/apt-sources.py "$suite" >"$work/debian.sources"
    if [ ! -s "$work/debian.sources" ]; then
        say "apt has no binary (deb) entry to copy into the root" >&2
        exit 1
    fi
    start=$(date +%s)
    base_root
    mkdir "$root"
    tar -C "$root" --numeric-owner -xpf "$base"
    say "base root ready in $(($(date +%s) - start))s"
    copy_apt_settings
    link_downloads
}

# Stops what the run left going in the root, which would keep it busy, and
# unmounts it.
unmount_root() {
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
    done
    for m in dev sys proc; do
        if mountpoint -q "$root/$m"; then
            umount -R "$root/$m" || umount -R -l "$root/$m"
        fi
    done
}

leave_root() {
    status=$?
    set +e
    unmount_root
    if [ -n "${FRESH_ROOT_KEEP:-}" ]; then
        say "kept $work"
    else
        rm -rf --one-file-system "$work"
    fi
    exit $status
}

# /dev of the root: the usual nodes, and a devpts instance of its own, with
# its ptmx open to everyone, so that posix_openpt works for root and a user
# alike.
mount_dev() {
    mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
    (
        cd "$root/dev" || exit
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
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
}

mount_root() {
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
    mount_dev
}

# Runs a command in the root with a clean environment, as after a login.
in_root() {
    chroot "$root" /usr/bin/env -i PATH="$path" TERM="${TERM:-dumb}" HOME=/root \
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

# Starts the simulated slave SIM (a path in the root) in the root with
# ARGS, its output in FILE, and sets tty to the terminal it names. The slave
# writes its own pid, to be stopped by stop_slave (not by the shell's).
start_slave() {
    out=$1
    shift
    # shellcheck disable=SC2016 # the root's shell's $$, $0 and $@
    in_root sh -c 'echo $$ >/tmp/sim.pid && exec "$0" "$@"' "$@" >"$out" &
    # shellcheck disable=SC2034 # for the sourcing program
    tty=$(first_line "$out")
}

stop_slave() {
    kill "$(cat "$root/tmp/sim.pid")"
}

# The README's demo as root, in the clone /root/$tree: it must print the
# lines the README shows (the terminal's path aside).
check_demo_as_root() {
    start=$(date +%s)
    say "the demo as root"
    logged "$work/demo-root.log" in_root sh -c "cd /root/$tree && ./scripts/demo.sh"
    scripts/roots/root_checks.py demo "$root/root/$tree/README.md" "$work/demo-root.log"
    say "the demo as root passed in $(($(date +%s) - start))s"
}

# Keeps what was downloaded for the next run. After a run that got through,
# apt's lists are current: drops what the archive no longer has (but not
# what another run added meanwhile).
save_downloads() {
    [ "$1" -ne 0 ] || chroot "$root" apt-get -q autoclean >/dev/null
    (
        flock 9
        for f in "$root"/var/cache/apt/archives/*.deb; do
            [ -e "$f" ] || continue
            [ -e "$cache/debs/${f##*/}" ] || ln "$f" "$cache/debs/" 2>/dev/null || cp "$f" "$cache/debs/"
        done
        [ "$1" -eq 0 ] || exit 0
        find "$cache/debs" -maxdepth 1 -name '*.deb' ! -cnewer "$work/linked" |
            while IFS= read -r f; do
                [ -e "$root/var/cache/apt/archives/${f##*/}" ] || rm -f "$f"
            done
    ) 9>"$cache/lock"
}

# Ends the program with the check's status (status, set by the program
# after running its checks with their own stop at the first failing
# command), keeping its downloads first.
finish() {
    save_downloads "$status"
    [ "$status" -eq 0 ] && result=passed || result=FAILED
    say "$result: commit $commit on a fresh Debian $(suite_number "$suite") $arch root"
    exit "$status"
}
