"""The programs on an emulated ARMv7 or 64-bit ARM board, with a real kernel UART between
them and the simulated slave: one boot of the machine named by
RTU_BOARD_MACHINE runs the table of cases below and reports every run.

Each case checks every run's exact output, exit status and, where the
protocol bounds it, its duration; the requests that reached the slave during
the case; and that the line's settings are as the case found them. The line
starts in the settings the kernel gives a serial port at boot (canonical,
echo, output post-processing), as on a board fresh from power-on.

On the boards with a USB host the last cases run through QEMU's model of an
FTDI FT232 adapter on /dev/ttyUSB0, bound by the kernel's ftdi_sio, and
unplug it mid-run through QEMU's monitor.
"""

import contextlib
import errno
import os
import sys
from dataclasses import dataclass, field

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import board  # noqa: E402
import modbus_rtu  # noqa: E402
import rig  # noqa: E402
from rig import read_request, write_request  # noqa: E402

MACHINE = board.MACHINES[os.environ.get("RTU_BOARD_MACHINE", "vexpress-a9")]
PROGRAMS = [rig.READ_REG, rig.WRITE_REG, os.environ.get("RTU_BOARD_LOCK_HOLDER", "lock_holder")]

# Register contents of both slaves.
REGISTERS = {0: 4660, 1: 1001, 2: 1002, 4: 1004, 6: 1006, 7: 1007, 8: 1008, 9: 1009, 10: 1010}

READ_USAGE = rig.READ_USAGE.format("rtu_read_reg")
WRITE_USAGE = rig.WRITE_USAGE.format("rtu_write_reg")
TIMED_OUT = rig.TIMED_OUT
LOCK_WAIT = 5.0


def value_line(v):
    return f"Read register: {v}\n"


@dataclass
class Run:
    stdout: str
    status: int = 0
    least: float = 0.0    # seconds the run takes at least
    most: float = None    # and at most, before slack


@dataclass
class Case:
    name: str
    script: str
    runs: dict
    # Requests the slave receives, as rig's read_request/write_request give
    # them; in this order, or in any order for runs at once.
    wire: list = field(default_factory=list)
    any_order: bool = False
    line: str = "boot"  # or "raw"
    # Whose log `wire` is: the slave on the line, or the strict one on the
    # strict line. The other slave receives nothing during the case.
    # A dict instead of a list: the requests each of several slaves receives.
    on: str = "line"
    machines: list = None  # the machines to run it on, if not all
    # Runs whose output depends on where the unplug fell: each may print
    # any of these Runs.
    either: dict = field(default_factory=dict)
    # The speeds other than 9600 (the USB adapter's own, put back after each
    # run) that the guest's driver asks of the FT232, in order, as QEMU's
    # trace shows them; None: not checked.
    chip: list = None
    # Whether the line's settings are put back (not after an unplug: the
    # settings a run found go with the device it was set up on).
    settings_back: bool = True


def through_usb(slave):
    return slave.startswith("usb")


def request_from_table(text, on="line"):
    """A request as comparable on this machine: the speed only where the UART
    model passes the guest's speed on to the host's terminal, scaled as it
    arrives there; through the USB adapter, as the host's terminal shows the
    speed QEMU's FT232 passes on."""
    baud, rest = text.split(" ", 1)
    rest = " ".join(rest.split()[:2])
    if through_usb(on):
        return f"{USB_HOST_SPEED.get(int(baud), baud)} {rest}"
    if MACHINE.host_speed is None:
        return rest
    return f"{MACHINE.host_speed.get(int(baud), baud)} {rest}"


def silence(line):
    """The silence before a logged request, in seconds, or None."""
    fields = line.split()
    return None if len(fields) < 4 or fields[3] == "-" else float(fields[3]) / 1000


def request_from_log(line, on="line"):
    """A line of the slave's log, compared as request_from_table() gives requests."""
    fields = line.split()
    if MACHINE.host_speed is None and not through_usb(on):
        return " ".join(fields[1:3])
    return " ".join(fields[:3])


# A run that timed out keeps the line for the guard before it ends.
TIMED_OUT_READ = Run(f"Read register failed: {TIMED_OUT}\n", 0, 0.45, 0.5 + rig.GUARD)

# The cases, in the order the board runs them. "$LINE" is the line's device
# in the guest, "$STRICT_LINE" the strict slave's. Each case starts with the
# line in the settings the kernel gave it at boot, or raw where it says so.
CASES = [
    Case("usage", """
run read rtu_read_reg
run write rtu_write_reg $LINE 9600 1 0
""", {"read": Run(READ_USAGE, 255), "write": Run(WRITE_USAGE, 255)}),
    Case("read_9600", "run read rtu_read_reg $LINE 9600 1 1",
         {"read": Run(value_line(1001))}, [read_request(1, 1, 9600)]),
    Case("read_115200", "run read rtu_read_reg $LINE 115200 1 2",
         {"read": Run(value_line(1002))}, [read_request(1, 2, 115200)]),
    Case("write_then_read", """
run write rtu_write_reg $LINE 9600 1 3 4321
run read rtu_read_reg $LINE 9600 1 3
""", {"write": Run(value_line(4321)), "read": Run(value_line(4321))},
         [write_request(1, 3, 4321), read_request(1, 3), read_request(1, 3)]),
    Case("absent_slave", """
run read rtu_read_reg $LINE 9600 2 1
run write rtu_write_reg $LINE 9600 2 1 5
""", {"read": TIMED_OUT_READ,
      "write": Run(f"Write register failed: {TIMED_OUT}\n", 0, 0.45, 0.5 + rig.GUARD)},
         [read_request(2, 1), write_request(2, 1, 5)]),
    Case("missing_device", """
run read rtu_read_reg /dev/ttyNONE 9600 1 1
run write rtu_write_reg /dev/ttyNONE 9600 1 1 5
run null rtu_read_reg /dev/null 9600 1 1
""", {"read": Run("Connection failed: " + os.strerror(errno.ENOENT), 255),
      "write": Run("Connection failed: " + os.strerror(errno.ENOENT), 255),
      "null": Run("Connection failed: " + os.strerror(errno.ENOTTY), 255)}),
    Case("unsupported_baud", "run read rtu_read_reg $LINE 100 1 4",
         {"read": Run(value_line(1004))}, [read_request(1, 4, 9600)]),
    # A UART that waits for a modem's carrier, which nothing asserts here:
    # neither the run's own open nor libmodbus's may wait for it.
    Case("no_carrier", """
stty -F $LINE -clocal
run read rtu_read_reg $LINE 9600 1 8
stty -F $LINE clocal
""", {"read": Run(value_line(1008), 0, 0.0, 0.5)}, [read_request(1, 8)]),
    Case("locked_by_another", """
holder=$(lock_holder $LINE)
run read rtu_read_reg $LINE 9600 1 1
kill $holder
""", {"read": Run("Connection failed: " + os.strerror(errno.EBUSY), 255,
                  LOCK_WAIT * 0.98, LOCK_WAIT)}),
    # Runs that overlap: the second takes the line over only after the first
    # has put the line's settings back, and puts back the same ones.
    Case("two_at_once", """
start a rtu_read_reg $LINE 9600 1 6
start b rtu_read_reg $LINE 9600 1 7
finish a b
""", {"a": Run(value_line(1006)), "b": Run(value_line(1007))},
         [read_request(1, 6), read_request(1, 7)],
         any_order=True, line="raw"),
    Case("fresh_two_at_once", """
start a rtu_read_reg $LINE 9600 1 6
start b rtu_read_reg $LINE 9600 1 7
finish a b
""", {"a": Run(value_line(1006)), "b": Run(value_line(1007))},
         [read_request(1, 6), read_request(1, 7)], any_order=True),
    # Register 0's request ends in 0x0a, which output post-processing would
    # turn into 0d 0a. The first run holds the line for its 0.5 s time-out.
    Case("fresh_waits_behind_another", """
start a rtu_read_reg $LINE 9600 2 0
sleep 0.2
start b rtu_read_reg $LINE 9600 1 0
finish a b
""", {"a": TIMED_OUT_READ, "b": Run(value_line(4660), 0, 0.25)},
         [read_request(2, 0), read_request(1, 0)]),
    Case("115200_waits_behind_9600", """
start a rtu_read_reg $LINE 9600 2 10
sleep 0.2
start b rtu_read_reg $LINE 115200 1 10
finish a b
""", {"a": TIMED_OUT_READ, "b": Run(value_line(1010), 0, 0.25)},
         [read_request(2, 10, 9600), read_request(1, 10, 115200)], line="raw"),
    # The strict slave paces its replies and ignores a request that follows
    # the previous frame by less than 3.5 characters at the speed its
    # terminal shows: always 115200 on vexpress-a9, so 1.75 ms. On
    # orangepi-pc it sees 9600 as 1200 and would ask for 32 ms instead of
    # 4 ms, and 115200 as 9600 (4 ms instead of 1.75 ms); 460800 arrives as
    # 38400, where it asks for the 1.75 ms the guest's speed calls for. The
    # host's clock checks every silence against the guest's speed. On virt
    # the strict line is a PCI 16550 whose speed arrives as the guest set it,
    # up to its 115200.
    Case("strict_write_then_read_9600", """
run write rtu_write_reg $STRICT_LINE 9600 1 12 0x0a0d
run read rtu_read_reg $STRICT_LINE 9600 1 12
""", {"write": Run(value_line(2573)), "read": Run(value_line(2573))},
         [write_request(1, 12, 0x0A0D), read_request(1, 12), read_request(1, 12)], on="strict",
         machines=["vexpress-a9", "virt"]),
    Case("strict_write_then_read_460800", """
run write rtu_write_reg $STRICT_LINE 460800 1 14 0x0a0d
run read rtu_read_reg $STRICT_LINE 460800 1 14
""", {"write": Run(value_line(2573)), "read": Run(value_line(2573))},
         [write_request(1, 14, 0x0A0D, 460800),
          read_request(1, 14, 460800), read_request(1, 14, 460800)], on="strict",
         machines=["vexpress-a9", "orangepi-pc"]),
    Case("strict_write_then_read_115200", """
run write rtu_write_reg $STRICT_LINE 115200 1 13 0x0a0d
run read rtu_read_reg $STRICT_LINE 115200 1 13
""", {"write": Run(value_line(2573)), "read": Run(value_line(2573))},
         [write_request(1, 13, 0x0A0D, 115200),
          read_request(1, 13, 115200), read_request(1, 13, 115200)], on="strict",
         machines=["vexpress-a9", "virt"]),
]

# Through the USB adapter. "usb" is a plain slave, "usb_delay" one that
# answers 300 ms late, "usb_pause" one that stops for 400 ms after the
# third byte of each reply. "host plug SLAVE" plugs the adapter back in
# wired to that slave; "host unplug N MS" has the host unplug it MS ms after
# the adapter's slave has logged N more requests, so at a known moment of a
# run.
USB_MACHINES = [m.name for m in board.MACHINES.values() if m.usb_modules]
USB_SLAVES = {"usb": [], "usb_delay": ["-f", "delay:300"], "usb_pause": ["-f", "pause:400"]}
# The rates libmodbus knows, from 1200 up.
USB_RATES = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000,
             576000, 921600]
# What the host's terminal shows for the speed QEMU's FT232 passes on: QEMU
# sets the lowest terminal speed at or above 10/11 of the chip's, and the
# slave logs a speed it has no name for (576000) as 0.
USB_HOST_SPEED = {500000: 460800, 576000: 0}
# A serial number that makes the adapter's by-id name as long as a CP2102N's,
# /dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_
# 9c2a7ab4e4f2eb11a9c8d5c0a8b2c0f1-if00-port0 (116 characters).
USB_SERIAL = "9c2a7ab4e4f2eb11a9c8d5c0a8b2c0f1" + "0123456789abcdef0123456789abcd"
USB_LINK = f"/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_{USB_SERIAL}-if00-port0"
CONNECTION_RESET = os.strerror(errno.ECONNRESET)
DEVICE_GONE = Run("Connection failed: " + os.strerror(errno.ENOENT), 255)
# Opened between the adapter's going and its device node's.
NO_DEVICE = Run("Connection failed: " + os.strerror(errno.ENODEV), 255)
READ_RESET = Run(f"Read register failed: {CONNECTION_RESET}\n", 0, 0.0, rig.RESPONSE_TIMEOUT)
WRITE_RESET = Run(f"Write register failed: {CONNECTION_RESET}\n", 0, 0.0, rig.RESPONSE_TIMEOUT)
# Where the kernel's device goes, back under its old name once the host has
# plugged the adapter in again.
REPLUG_SCRIPT = """absent $USB_LINE
host plug usb
present $USB_LINE"""


def ft232(rate):
    """The FT232B's speed nearest a rate: 3 MHz divided by a divisor in
    eighths, 24 MHz / n, as QEMU's model reports it (in whole bauds)."""
    n = min(range(8, 1 << 17), key=lambda n: abs(24_000_000 / n - rate))
    return 24_000_000 // n


def chip_speeds(trace):
    """The speeds QEMU's trace shows asked of the FT232, other than 9600."""
    speeds = [int(line.split()[-1]) for line in trace if line.startswith("usb_serial_set_baud")]
    return [s for s in speeds if s != 9600]


def usb_case(name, script, runs, wire=(), on="usb", **kw):
    return Case(name, script, runs, list(wire) if not isinstance(wire, dict) else wire,
                on=on, machines=USB_MACHINES, **kw)


USB_CASES = [
    usb_case("usb_read", "run read rtu_read_reg $USB_LINE 9600 1 1",
             {"read": Run(value_line(1001))}, [read_request(1, 1, 9600)]),
    usb_case("usb_write_then_read", """
run write rtu_write_reg $USB_LINE 9600 1 3 4321
run read rtu_read_reg $USB_LINE 9600 1 3
""", {"write": Run(value_line(4321)), "read": Run(value_line(4321))},
             [write_request(1, 3, 4321), read_request(1, 3), read_request(1, 3)]),
    usb_case("usb_broadcast", "run write rtu_write_reg $USB_LINE 9600 0 5 77",
             {"write": Run(rig.BROADCAST, 0, rig.TURNAROUND)}, [write_request(0, 5, 77)]),
    usb_case("usb_absent_slave", "run read rtu_read_reg $USB_LINE 9600 2 1",
             {"read": TIMED_OUT_READ}, [read_request(2, 1)]),
    usb_case("usb_unsupported_baud", "run read rtu_read_reg $USB_LINE 100 1 4",
             {"read": Run(value_line(1004))}, [read_request(1, 4, 9600)], chip=[]),
    usb_case("usb_two_at_once", """
start a rtu_read_reg $USB_LINE 9600 1 6
start b rtu_read_reg $USB_LINE 9600 1 7
finish a b
""", {"a": Run(value_line(1006)), "b": Run(value_line(1007))},
             [read_request(1, 6), read_request(1, 7)], any_order=True),
    usb_case("usb_115200_waits_behind_9600", """
start a rtu_read_reg $USB_LINE 9600 2 10
sleep 0.2
start b rtu_read_reg $USB_LINE 115200 1 10
finish a b
""", {"a": TIMED_OUT_READ, "b": Run(value_line(1010), 0, 0.25)},
             [read_request(2, 10, 9600), read_request(1, 10, 115200)]),
    # The link udev makes, named from the adapter's own strings; and where
    # ftdi_sio shows the chip's latency timer (QEMU's model holds the bytes
    # for no time, so 0 ms; real chips start at 16).
    usb_case("usb_by_id", """
d=/sys/class/tty/ttyUSB0/device/../..
id=$(cat $d/manufacturer)_$(cat $d/product)_$(cat $d/serial)
link=/dev/serial/by-id/usb-$(echo "$id" | tr ' ' _)-if00-port0
mkdir -p /dev/serial/by-id
ln -sf ../../ttyUSB0 "$link"
run link echo "$link"
run read rtu_read_reg "$link" 9600 1 2
run latency cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer
""", {"link": Run(USB_LINK + "\n"), "read": Run(value_line(1002)), "latency": Run("0\n")},
             [read_request(1, 2)]),
    usb_case("usb_speeds", "\n".join(
        f"run r{rate} rtu_read_reg $USB_LINE {rate} 1 1" for rate in USB_RATES),
             {f"r{rate}": Run(value_line(1001)) for rate in USB_RATES},
             [read_request(1, 1, rate) for rate in USB_RATES],
             chip=[ft232(rate) for rate in USB_RATES if rate != 9600]),
    # The moments of an unplug. Each case plugs the adapter back in, wired
    # to the slave the next case needs.
    usb_case("usb_unplug_awaiting_reply", """
host plug usb_delay
present $USB_LINE
host unplug 1 0
run read rtu_read_reg $USB_LINE 9600 1 1
absent $USB_LINE
host plug usb_delay
present $USB_LINE
run after rtu_read_reg $USB_LINE 9600 1 1
""", {"read": READ_RESET, "after": Run(value_line(1001))},
             {"usb_delay": [read_request(1, 1), read_request(1, 1)]}, settings_back=False),
    # The slave carried out the write whose reply was lost with the adapter.
    usb_case("usb_unplug_awaiting_write_reply", """
host unplug 1 0
run write rtu_write_reg $USB_LINE 9600 1 20 999
absent $USB_LINE
host plug usb_delay
present $USB_LINE
run read rtu_read_reg $USB_LINE 9600 1 20
""", {"write": WRITE_RESET, "read": Run(value_line(999))},
             {"usb_delay": [write_request(1, 20, 999), read_request(1, 20)]}, settings_back=False),
    usb_case("usb_unplug_during_read_back", """
host unplug 2 0
run write rtu_write_reg $USB_LINE 9600 1 21 555
absent $USB_LINE
host plug usb_pause
present $USB_LINE
""", {"write": READ_RESET},
             {"usb_delay": [write_request(1, 21, 555), read_request(1, 21)]}, settings_back=False),
    usb_case("usb_unplug_during_reply", f"""
host unplug 1 150
run read rtu_read_reg $USB_LINE 9600 1 1
{REPLUG_SCRIPT}
""", {"read": READ_RESET}, {"usb_pause": [read_request(1, 1)]}, settings_back=False),
    usb_case("usb_unplug_awaiting_absent_slave", f"""
host unplug 1 100
run read rtu_read_reg $USB_LINE 9600 2 1
{REPLUG_SCRIPT}
""", {"read": READ_RESET}, [read_request(2, 1)], settings_back=False),
    usb_case("usb_unplug_during_guard", f"""
host unplug 1 750
run read rtu_read_reg $USB_LINE 9600 2 1
{REPLUG_SCRIPT}
""", {}, [read_request(2, 1)], settings_back=False,
             either={"read": [TIMED_OUT_READ, Run(READ_RESET.stdout, 0, 0.0, 0.5 + rig.GUARD)]}),
    usb_case("usb_unplug_while_another_waits", f"""
host unplug 1 250
start a rtu_read_reg $USB_LINE 9600 2 1
sleep 0.1
start b rtu_read_reg $USB_LINE 9600 1 1
finish a b
{REPLUG_SCRIPT}
""", {"a": READ_RESET}, [read_request(2, 1)], settings_back=False,
             either={"b": [DEVICE_GONE, NO_DEVICE]}),
    usb_case("usb_unplug_between_runs", """
host unplug 0 0
absent $USB_LINE
run gone rtu_read_reg $USB_LINE 9600 1 1
host plug usb
present $USB_LINE
run back rtu_read_reg $USB_LINE 9600 1 1
""", {"gone": DEVICE_GONE, "back": Run(value_line(1001))}, [read_request(1, 1)],
             settings_back=False),
    # While something holds the old device open, the adapter comes back
    # under another name; once that is closed, under its old one again.
    usb_case("usb_replug_while_held", """
holder=$(lock_holder $USB_LINE)
host unplug 0 0
absent $USB_LINE
host plug usb
present /dev/ttyUSB1
run other rtu_read_reg /dev/ttyUSB1 9600 1 1
kill $holder
while kill -0 $holder 2>/dev/null; do usleep 10000; done
host plug usb
present $USB_LINE
""", {"other": Run(value_line(1001))}, [read_request(1, 1)], settings_back=False),
]
CASES += USB_CASES
SLAVES = ("line", "strict") + (tuple(USB_SLAVES) if MACHINE.usb_modules else ())


CASES = [c for c in CASES if c.machines is None or MACHINE.name in c.machines]


def cases_script():
    lines = []
    for c in CASES:
        lines += ["use $USB_LINE" if through_usb(c.on) else "use $LINE",
                  f"{c.line}_line", f"begin {c.name}", c.script.strip(), f"end {c.name}"]
    return "\n".join(lines) + "\n"


def parse_settings(text):
    """Flags of a `stty -g` string: (iflag, oflag, cflag, lflag)."""
    return tuple(int(f, 16) for f in text.split(":")[:4])


ICANON, ECHO = 0o2, 0o10
OPOST = 0o1


class Report:
    """The board's report, per case: settings before and after, and runs."""

    def __init__(self, lines):
        self.boot = None
        self.done = None
        self.cases = {}
        self.usb_settings = None
        current = None
        for line in lines:
            words = line.split()
            if words[0] == "boot":
                self.boot = float(words[1])
                self.boot_settings = words[2]
            elif words[0] == "usb":
                self.usb_settings = words[2]
            elif words[0] == "done":
                self.done = float(words[1])
            elif words[0] == "case":
                current = {"before": words[2], "runs": {}}
                self.cases[words[1]] = current
            elif words[0] == "end":
                current["after"] = words[2]
            elif words[0] == "run":
                _, rid, status, t0, t1, out, err = words
                current["runs"][rid] = {
                    "status": int(status),
                    "elapsed": float(t1) - float(t0),
                    "stdout": "" if out == "-" else bytes.fromhex(out).decode("latin-1"),
                    "stderr": "" if err == "-" else bytes.fromhex(err).decode("latin-1"),
                }


# The boot's own deadline, and room for pytest to see it pass.
BOOT_TIMEOUT = 300
pytestmark = pytest.mark.timeout(BOOT_TIMEOUT + 30)


@dataclass
class Booted:
    """One boot of the machine and its report, shared by every case."""
    boot: board.Boot
    report: Report

    def diagnose(self):
        return "\n--- board report:\n" + "\n".join(self.boot.lines) + \
            "\n--- console:\n" + self.boot.console[-6000:]

    def logs(self, name):
        """Each slave's log lines of a case, by slave."""
        return dict(zip(SLAVES, self.boot.requests.get(name, [[]] * len(SLAVES))))


def boot_machine():
    root = board.board_files(MACHINE.arch)
    conf = (f"LINE=/dev/{MACHINE.line}\n"
            f"RESULTS=/dev/{MACHINE.results}\n"
            f"STRICT_LINE=/dev/{MACHINE.strict_line}\n")
    files = {}
    if MACHINE.usb_modules:
        modules = board.kernel_modules(root, MACHINE.usb_modules)
        for ko in modules:
            with open(ko, "rb") as f:
                files["/lib/modules/" + os.path.basename(ko)] = f.read()
        conf += (f"USB_LINE=/dev/ttyUSB0\n"
                 f"USB_MODULES=\"{' '.join('/lib/modules/' + os.path.basename(m) for m in modules)}\"\n")
    with open(os.path.join(board.HERE, "init.sh"), "rb") as f:
        init = f.read()
    files.update({"/init": init, "/cases.sh": cases_script().encode(), "/board.conf": conf.encode()})
    image = board.initramfs(os.path.join(root, "tree"), PROGRAMS, files, MACHINE.arch)
    presets = [a for address, v in REGISTERS.items() for a in ("-r", f"{address}={v}")]
    cmdline = f"console={MACHINE.console},115200 quiet cryptomgr.notests panic=-1"
    options = {"line": [], "strict": ["-p", "-S"]}
    if MACHINE.usb_modules:
        options.update(USB_SLAVES)
    with contextlib.ExitStack() as stack:
        slaves = {name: stack.enter_context(rig.Slave(*o, *presets)) for name, o in options.items()}
        return board.boot(MACHINE, image, cmdline, slaves, timeout=BOOT_TIMEOUT,
                          usb_serial=USB_SERIAL)


@pytest.fixture(scope="module")
def booted(request):
    """The machine booted once for all the cases; its times go to the
    terminal whatever the verdicts."""
    boot = boot_machine()
    result = Booted(boot, Report(boot.lines))
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(summary(result), file=sys.stderr)
    return result


def summary(booted):
    boot, report = booted.boot, booted.report
    out = [f"{MACHINE.name}: /init at {report.boot} s of guest uptime, first report "
           f"{boot.first_report and round(boot.first_report, 2)} s after starting QEMU, "
           f"cases {report.done and report.boot and round(report.done - report.boot, 2)} s, "
           f"all {boot.total and round(boot.total, 2)} s"]
    starts = {line.split()[1]: t for line, t in zip(boot.lines, boot.times) if line.split()[0] == "case"}
    ends = {line.split()[1]: t for line, t in zip(boot.lines, boot.times) if line.split()[0] == "end"}
    if boot.unplugs:
        out.append(f"  {len(boot.unplugs)} unplugs, device_del {min(boot.unplugs) * 1000:.0f} to "
                   f"{max(boot.unplugs) * 1000:.0f} ms")
    for name, case in report.cases.items():
        times = ", ".join(f"{rid} {run['elapsed']:.2f} s" for rid, run in case["runs"].items())
        if name in ends:
            times = f"{ends[name] - starts[name]:.2f} s in all: " + times
        gaps = [silence(line) for log in boot.requests.get(name, [])[:len(SLAVES)] for line in log]
        gaps = ", ".join(f"{g * 1000:.1f}" for g in gaps if g is not None and g < 1)
        out.append(f"  {name}: {times}" + (f"; silences before requests {gaps} ms" if gaps else ""))
    return "\n".join(out)


def test_boot_ran_every_case(booted):
    assert booted.boot.finished, booted.diagnose()
    assert list(booted.report.cases) == [c.name for c in CASES], booted.diagnose()


def fresh(settings):
    """Whether `stty -g` settings are a serial port's at boot."""
    _, oflag, _, lflag = parse_settings(settings)
    return bool(lflag & ICANON and lflag & ECHO and oflag & OPOST)


def test_line_is_fresh_at_boot(booted):
    report = booted.report
    assert report.boot is not None, booted.diagnose()
    assert fresh(report.boot_settings), report.boot_settings
    if MACHINE.usb_modules:
        assert report.usb_settings is not None, booted.diagnose()
        assert fresh(report.usb_settings), report.usb_settings


@pytest.mark.parametrize("c", [pytest.param(c, id=c.name) for c in CASES])
def test_case(booted, c):
    got = booted.report.cases.get(c.name)
    assert got is not None, booted.diagnose()
    check_start(booted.report, c, got)
    logs = booted.logs(c.name)
    for rid, expected in list(c.runs.items()) + list(c.either.items()):
        check_run(got["runs"].get(rid), rid, expected, f"run {rid}, slaves' logs {logs}")
    check_requests(c, logs)
    if c.on == "strict":
        check_silences(logs[c.on][1:], c.wire[1:])
    if c.chip is not None:
        trace = booted.boot.requests[c.name][len(SLAVES)]
        assert chip_speeds(trace) == c.chip, "speeds asked of the FT232"
    if c.settings_back:
        assert got.get("after") == got["before"], "line settings afterwards"


def check_start(report, c, got):
    """The line's settings as the case found them: as at boot, or raw."""
    found = report.usb_settings if through_usb(c.on) else report.boot_settings
    if c.line == "boot":
        assert got["before"] == found, "line at the start"
    else:
        assert not parse_settings(got["before"])[3] & (ICANON | ECHO), "line at the start"


def check_run(run, rid, expected, where):
    """A run's report against its Run, or against the one of a list of
    Runs that printed what it did."""
    assert run is not None, f"run {rid} did not report"
    assert run["stderr"] == "", where
    if isinstance(expected, list):
        outputs = [e.stdout for e in expected]
        assert run["stdout"] in outputs, where
        expected = expected[outputs.index(run["stdout"])]
    assert run["stdout"] == expected.stdout, where
    assert run["status"] == expected.status, where
    assert run["elapsed"] >= expected.least, where
    if expected.most is not None:
        assert run["elapsed"] < expected.most + rig.SLACK, where


def check_requests(c, logs):
    """The requests each slave received during the case, and none on the others."""
    wires = c.wire if isinstance(c.wire, dict) else {c.on: c.wire}
    for on, expected_wire in wires.items():
        requests = [request_from_log(line, on) for line in logs[on]]
        expected_wire = [request_from_table(w, on) for w in expected_wire]
        if c.any_order:
            requests.sort()
            expected_wire.sort()
        assert requests == expected_wire, f"requests on the {on}"
    for other in SLAVES:
        if other not in wires:
            assert logs[other] == [], f"requests on the {other}"


def check_silences(log_lines, requests):
    """Real time on the host: at least the guest baud's 3.5 characters
    before each request after the first."""
    for line, w in zip(log_lines, requests):
        baud = int(w.split()[0])
        assert silence(line) >= modbus_rtu.silent_interval(baud), line
