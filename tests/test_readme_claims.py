"""What README.md tells a user that the other files do not show: the demo
with a device, the lines of a device the user may not open and of a C
library out of memory, the line a SIGKILL leaves, RTS left alone, and the
armhf programs on ARMv6 and ARMv7 cores.
"""

import errno
import os
import shutil
import signal
import stat
import subprocess
import termios

import pytest

from build_config import DEB_ARCH, REGCOMP_FAILS, SOURCE_DIR
from rig import (BROADCAST, EMULATOR, READ_REG, RUN_DEADLINE, TIMED_OUT, WRITE_REG, Slave,
                 crossed, line_settings, read_request, run, stopped_run, traced,
                 write_request)

NO_SUCH_FILE = os.strerror(errno.ENOENT)


def demo_tree(tmp_path):
    """A copy of scripts/demo.sh where its install and build steps do
    nothing and build/tool/rtu_read_reg is the program under test: what it
    does with a device, on the build under test."""
    (tmp_path / "scripts" / "dev").mkdir(parents=True)
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "demo.sh"), tmp_path / "scripts")
    stubs = {tmp_path / "scripts" / "dev" / "install-deps.sh": "exit 0",
             tmp_path / "bin" / "cmake": "exit 0",
             tmp_path / "build" / "tool" / "rtu_read_reg":
                 'exec ' + " ".join(f"'{a}'" for a in EMULATOR + [READ_REG]) + ' "$@"'}
    for path, body in stubs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
    return tmp_path


DEMO_WITH_DEVICE = [
    # the slave's options, the arguments after the device, the line, the
    # exit status, the requests on the line
    pytest.param([], [], "Read register: 1234", 0, [read_request(1, 0)], id="read_succeeds"),
    pytest.param(["-s", "5"], ["19200", "5"], "Read register: 1234", 0,
                 [read_request(5, 0, 19200)], id="baud_and_slave_given"),
    pytest.param([], ["9600", "2"], f"Read register failed: {TIMED_OUT}", 1,
                 [read_request(2, 0)], id="absent_slave"),
    pytest.param(["-f", "exception:2"], [], "Read register failed: Illegal data address", 1,
                 [read_request(1, 0)], id="exception_reply"),
]


@pytest.mark.parametrize("faults, args, line, status, requests", DEMO_WITH_DEVICE)
def test_demo_with_a_device(tmp_path, faults, args, line, status, requests):
    tree = demo_tree(tmp_path)
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}")
    with Slave("-r", "0=1234", *faults) as s:
        proc = subprocess.run(["sh", tree / "scripts" / "demo.sh", s.path, *args],
                              capture_output=True, text=True, env=env, timeout=RUN_DEADLINE)
        shown = " ".join([s.path, *args, *["9600", "1"][len(args):], "0"])
        assert (proc.stdout, proc.returncode) == (f"$ build/tool/rtu_read_reg {shown}\n{line}\n",
                                                  status)
        # The one read, and no write.
        assert s.requests() == requests


def test_demo_with_a_missing_device(tmp_path):
    tree = demo_tree(tmp_path)
    env = dict(os.environ, PATH=f"{tree / 'bin'}:{os.environ['PATH']}")
    proc = subprocess.run(["sh", tree / "scripts" / "demo.sh", "/nonexistent/ttyUSB0"],
                          capture_output=True, text=True, env=env, timeout=RUN_DEADLINE)
    assert proc.returncode == 1
    assert proc.stdout.endswith(f"\nConnection failed: {NO_SUCH_FILE}\n")


def without_permission(path):
    """The prefix that runs a tool as a user who may not open `path`: the
    device's mode allows its owner nothing, and root runs without the
    capabilities that pass over a file's mode."""
    os.chmod(path, 0)
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"]


@pytest.mark.parametrize("command", [pytest.param([READ_REG, "1", "0"], id="rtu_read_reg"),
                                     pytest.param([WRITE_REG, "1", "0", "7"], id="rtu_write_reg")])
def test_device_without_permission(command):
    with Slave() as s:
        mode = stat.S_IMODE(os.stat(s.path).st_mode)
        try:
            r = run(command[0], s.path, "9600", *command[1:], prefix=without_permission(s.path))
        finally:
            os.chmod(s.path, mode)
        assert (r.stdout, r.stderr, r.status) == (
            f"Connection failed: {os.strerror(errno.EACCES)}", "", 255)
        assert s.requests() == []


def test_sigkill_leaves_the_line_raw():
    # Killed while it waits for a reply: nothing puts the line back, so it
    # keeps what libmodbus set, from a cleared termios: 8N1 at the run's
    # speed, no echo, no line editing, no output processing, reads that
    # return at once.
    with Slave("-f", "silent") as s:
        r = stopped_run(signal.SIGKILL, READ_REG, s.path, "19200", "1", "0", slave=s)
        assert (r.stdout, r.status) == ("", -signal.SIGKILL)
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = line_settings(s.path)
        assert (iflag, oflag, lflag) == (0, 0, 0)
        assert cflag == termios.CREAD | termios.CLOCAL | termios.CS8 | termios.B19200
        assert (ispeed, ospeed) == (termios.B19200, termios.B19200)
        assert set(cc) <= {0, b"\0"}


# The calls that would drive RTS or set the kernel's RS-485 mode.
RTS_CALLS = ("TIOCMSET", "TIOCMBIS", "TIOCMBIC", "TIOCSRS485")


@pytest.mark.needs_strace
@pytest.mark.parametrize("command, line", [
    pytest.param([READ_REG, "1", "0"], "Read register: 0\n", id="read"),
    pytest.param([WRITE_REG, "1", "0", "7"], "Read register: 7\n", id="write"),
    pytest.param([WRITE_REG, "0", "0", "7"], BROADCAST, id="broadcast")])
def test_rts_is_left_alone(tmp_path, command, line):
    log = tmp_path / "ioctl.log"
    with Slave() as s:
        r = run(command[0], s.path, "9600", *command[1:],
                prefix=traced("trace=ioctl", log=str(log)))
        assert (r.stdout, r.status) == (line, 0)
    calls = log.read_text()
    # The trace is of the run that set the line.
    assert "TCSETS" in calls
    assert [c for c in RTS_CALLS if c in calls] == [], calls


def regcomp_fails():
    """The prefix that runs a tool with REGCOMP_FAILS preloaded; under
    qemu-user the program's loader gets it, not qemu's."""
    if EMULATOR and os.path.basename(EMULATOR[0]).startswith("qemu-"):
        return ["env", f"QEMU_SET_ENV=LD_PRELOAD={REGCOMP_FAILS}"]
    return ["env", f"LD_PRELOAD={REGCOMP_FAILS}"]


FAILED_REGEX = "Failed to compile regex\n"
NO_REGEX = [
    # the command after the device and baud, the lines, the exit status, the
    # requests: each argument that may be hexadecimal is read as decimal
    pytest.param([READ_REG, "1", "0x10"], FAILED_REGEX + "Read register: 1234\n", 0,
                 [read_request(1, 0)], id="read_hex_address_as_0"),
    pytest.param([READ_REG, "1", "16"], FAILED_REGEX + "Read register: 48879\n", 0,
                 [read_request(1, 16)], id="read_decimal_address"),
    pytest.param([WRITE_REG, "1", "0x10", "0x1A"], 2 * FAILED_REGEX + "Read register: 0\n", 0,
                 [write_request(1, 0, 0), read_request(1, 0)], id="write_hex_as_0"),
    pytest.param([READ_REG, "248", "0x10"],
                 FAILED_REGEX + "Invalid slave number: a read needs one slave, "
                 "give 1 to 247 in decimal\n", 255, [], id="refused_slave"),
]


@pytest.mark.parametrize("command, lines, status, requests", NO_REGEX)
def test_regular_expression_cannot_be_built(command, lines, status, requests):
    prefix = regcomp_fails()
    with Slave("-r", "0=1234", "-r", "16=0xBEEF") as s:
        r = run(command[0], s.path, "9600", *command[1:], prefix=prefix)
        assert (r.stdout, r.stderr, r.status) == (lines, "", status)
        assert s.requests() == requests


def test_missing_device_after_a_failed_regular_expression():
    r = run(READ_REG, "/nonexistent/ttyUSB0", "9600", "1", "0x10", prefix=regcomp_fails())
    assert (r.stdout, r.status) == (FAILED_REGEX + f"Connection failed: {NO_SUCH_FILE}", 255)


def arm_core(cpu):
    """The prefix that runs the armhf programs on the emulated core `cpu`."""
    if DEB_ARCH != "armhf" or os.path.basename(EMULATOR[0] if EMULATOR else "") != "qemu-arm":
        pytest.skip("ARM cores are chosen for the armhf programs under qemu-arm only")
    return ["env", f"QEMU_CPU={cpu}"]


TOOLS = [pytest.param(READ_REG, id="rtu_read_reg"), pytest.param(WRITE_REG, id="rtu_write_reg")]
ARM_CORES = [
    # the core, whether the programs run on it
    # The Raspberry Pi Zero's and 1's: the ARMv7 code stops them, the
    # loader's first, whose Thumb-2 32-bit instructions an ARMv6 core reads
    # as 16-bit ones.
    pytest.param("arm1176", False, id="armv6_arm1176_killed"),
    pytest.param("cortex-a7", True, id="armv7_cortex-a7_runs"),
    pytest.param("cortex-a9", True, id="armv7_cortex-a9_runs"),
]


@pytest.mark.parametrize("cpu, runs, tool", crossed(ARM_CORES, TOOLS))
def test_armhf_programs_on_arm_cores(cpu, runs, tool):
    r = run(tool, prefix=arm_core(cpu))
    if runs:
        assert (r.stdout.startswith(f"Usage: {tool} <device>"), r.status) == (True, 255)
    else:
        assert r.stdout == ""
        assert r.status in (-signal.SIGILL, -signal.SIGSEGV), r
