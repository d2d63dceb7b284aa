#!/bin/busybox sh
# /init of the emulated board's initramfs: runs the cases in /cases.sh, one
# after the other, and reports every run's exact output, exit status and
# times over the results UART, then powers off. /board.conf names the UARTs:
# LINE (wired to the simulated slave), RESULTS, and STRICT_LINE when there is
# one; on a board with a USB adapter, USB_LINE is its device and USB_MODULES
# the kernel modules it needs, in the order they load. Each case waits for
# the host's "go" before it starts, so the host knows which requests on the
# line belong to which case.

# busybox's sh is an ash, which shellcheck checks as dash.
# shellcheck shell=dash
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

# The device the cases run on, and its settings as stty saves them.
DEV=$LINE
settings() {
    stty -g -F "$DEV"
}

# run_one ID COMMAND...: runs COMMAND and keeps its report in /tmp/ID.rep.
run_one() {
    id=$1
    shift
    t0=$(now)
    # A run that hangs is killed, and its status tells.
    timeout -s KILL 30 "$@" >"/tmp/$id.out" 2>"/tmp/$id.err"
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
    if [ "$DEV" = "$LINE" ]; then
        stty -F "$DEV" "$BOOT_SETTINGS" 2>/dev/null
    else
        stty -F "$DEV" "$USB_SETTINGS" 2>/dev/null
    fi
}

raw_line() {
    stty -F "$DEV" raw -echo
}

# host WORDS...: asks the host for something (plug, unplug the USB adapter)
# and waits for its answer.
host() {
    report "$@"
    read -r _ <&3
}

# present DEVICE, absent DEVICE: waits up to 10 s for the kernel to make the
# device's node, or to remove it.
present() {
    i=0
    while [ ! -e "$1" ] && [ $i -lt 1000 ]; do
        usleep 10000
        i=$((i + 1))
    done
}

absent() {
    i=0
    while [ -e "$1" ] && [ $i -lt 1000 ]; do
        usleep 10000
        i=$((i + 1))
    done
}

# use DEVICE: the cases from here on run on DEVICE. The USB adapter's
# settings when it is first used are the ones its cases start in.
use() {
    DEV=$1
    present "$DEV"
    if [ "$DEV" != "$LINE" ] && [ -z "$USB_SETTINGS" ]; then
        USB_SETTINGS=$(settings)
        report "usb $(now) $USB_SETTINGS"
    fi
}

# The adapter's modules load while the cases on the UARTs run.
if [ -n "$USB_MODULES" ]; then
    (for m in $USB_MODULES; do insmod "$m"; done) &
fi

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
