#!/bin/busybox sh
# /init of the emulated board's initramfs: runs the cases in /cases.sh, one
# after the other, and reports every run's exact output, exit status and
# times over the results UART, then powers off. /board.conf names the UARTs:
# LINE (wired to the simulated slave), RESULTS, and STRICT_LINE when there is
# one. Each case waits for the host's "go" before it starts, so the host
# knows which requests on the line belong to which case.

/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
export PATH=/usr/local/bin:/bin:/sbin:/usr/bin:/usr/sbin

# shellcheck source=/dev/null
. /board.conf

# Reports go out byte for byte, and the host's answers are not echoed back.
stty -F "$RESULTS" raw -echo 115200
exec 3<>"$RESULTS"

report() {
    echo "$*" >&3
}

now() {
    read -r up _ </proc/uptime
    echo "$up"
}

hex() {
    h=$(hexdump -ve '1/1 "%02x"' "$1")
    echo "${h:--}"
}

# The line's settings, as stty saves them.
settings() {
    stty -g -F "$LINE"
}

# run_one ID COMMAND...: runs COMMAND and keeps its report in /tmp/ID.rep.
run_one() {
    id=$1
    shift
    t0=$(now)
    "$@" >"/tmp/$id.out" 2>"/tmp/$id.err"
    status=$?
    t1=$(now)
    echo "run $id $status $t0 $t1 $(hex "/tmp/$id.out") $(hex "/tmp/$id.err")" >"/tmp/$id.rep"
}

# run ID COMMAND...: in the foreground.
run() {
    run_one "$@"
    cat "/tmp/$1.rep" >&3
}

# start ID COMMAND...: in the background; finish ID... waits for all of them.
start() {
    run_one "$@" &
}

finish() {
    wait
    for id; do
        cat "/tmp/$id.rep" >&3
    done
}

# The line as the kernel set it up at boot, or raw as a program leaves it.
# Restoring another speed from a saved string, busybox's stty reports a
# failure although it succeeds; the case's report shows what the line is in.
boot_line() {
    stty -F "$LINE" "$BOOT_SETTINGS" 2>/dev/null
}

raw_line() {
    stty -F "$LINE" raw -echo
}

begin() {
    report "case $1 $(settings)"
    read -r _ <&3
}

end() {
    report "end $1 $(settings)"
}

BOOT_SETTINGS=$(settings)
report "boot $(now) $BOOT_SETTINGS"
# shellcheck source=/dev/null
. /cases.sh
report "done $(now)"
sync
poweroff -f
