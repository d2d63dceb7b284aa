#!/bin/sh
# Installs what is missing, builds, starts the simulated slave on a
# pseudo-terminal and runs both tools against it.
#   demo.sh [device [baud [slave]]]
# With a device, reads register 0 of that slave instead (and writes nothing);
# the exit status then says whether the read succeeded.
set -eu
cd "$(dirname "$0")/.."
# python3 starts the simulated slave, as for the tests (tests/modbus_rtu.py).
scripts/dev/install-deps.sh demo
cmake --preset default >/dev/null
cmake --build --preset default

# Set-up failure lines end without a newline; print each result on its own.
# The tools exit 0 after a failed read, so the line is the result.
show() {
    echo "\$ $*"
    shown=$("$@") || true
    printf '%s\n' "$shown"
}

if [ $# -gt 0 ]; then
    show build/tool/rtu_read_reg "$1" "${2:-9600}" "${3:-1}" 0
    case $shown in
    "Read register: "*) exit 0 ;;
    *) exit 1 ;;
    esac
fi

started=$(python3 tests/modbus_rtu.py build/sim/rtu_sim_slave -r 0=1234 -r 16=0xBEEF)
sim_pid=${started%% *}
tty=${started#* }
trap 'kill "$sim_pid" 2>/dev/null' EXIT

echo "simulated slave 1 on $tty"
show build/tool/rtu_read_reg "$tty" 9600 1 0
show build/tool/rtu_read_reg "$tty" 9600 1 0x10
show build/tool/rtu_write_reg "$tty" 9600 1 0x10 4660
show build/tool/rtu_read_reg "$tty" 9600 1 16
echo "# slave 2 does not exist: this read times out on purpose"
show build/tool/rtu_read_reg "$tty" 9600 2 0
