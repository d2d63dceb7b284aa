"""Test rig: runs the register tools against a scripted simulated slave.

The programs under test and the slave come from the environment, as CTest
sets it: RTU_READ_REG, RTU_WRITE_REG, RTU_SIM_SLAVE, and RTU_EMULATOR (the
command, split like a shell line, to run the tools through in cross builds).
RTU_EMULATOR_OVERRIDE, when set, replaces RTU_EMULATOR: CTest sets that one
for every test, so the test presets that run the suite against another C
library set this.
With RTU_MEMCHECK=1 every run of a tool goes through valgrind's memcheck and
fails on any memory error, leak or descriptor left open.
"""

import errno
import functools
import os
import re
import select
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest


def needs_program(name):
    """Skips a test whose program is missing; where every test must run
    (RTU_TESTS_REQUIRED=1, as scripts/test.sh configures), fails it instead."""
    if shutil.which(name) or os.environ.get("RTU_TESTS_REQUIRED") != "1":
        return unittest.skipUnless(shutil.which(name), f"{name} is not installed")

    def missing(test):
        @functools.wraps(test)
        def fail(self):
            self.fail(f"{name} is not installed, and here every test must run")
        return fail
    return missing

READ_REG = os.environ.get("RTU_READ_REG", "rtu_read_reg")
WRITE_REG = os.environ.get("RTU_WRITE_REG", "rtu_write_reg")
SIM_SLAVE = os.environ.get("RTU_SIM_SLAVE", "rtu_sim_slave")
EMULATOR = shlex.split(os.environ.get("RTU_EMULATOR_OVERRIDE") or
                       os.environ.get("RTU_EMULATOR", ""))
MEMCHECK = os.environ.get("RTU_MEMCHECK") == "1"

# The protocol's own bounds: a reply must begin within 0.5 s and may not
# pause for longer than 0.5 s. A run that is not over well after that hangs.
RESPONSE_TIMEOUT = 0.5
RUN_DEADLINE = 60.0 if MEMCHECK else 15.0
# Time a run may take above its protocol bound: starting the process, more so
# under an emulator or valgrind on a loaded machine.
SLACK = 10.0 if MEMCHECK or EMULATOR else 3.0

TIMED_OUT = os.strerror(errno.ETIMEDOUT)

# The usage lines, for the program's name as it was called.
READ_USAGE = ("Usage: {0} <device> <baud> <slave> <address>\n"
              "Example: {0} /dev/ttyUSB0 9600 1 0\n")
WRITE_USAGE = ("Usage: {0} <device> <baud> <slave> <address> <value> \n"
               "Example: {0} /dev/ttyUSB0 9600 1 0 0\n")

BROADCAST = "Write register broadcast: no slave answers, so it is not read back\n"
# What a run waits after a broadcast, for the slaves to carry it out.
TURNAROUND = 0.2
# The slave notes that a request has come when it is next scheduled, on a
# loaded machine some milliseconds late, so after a request it does not
# answer (a broadcast) the silence it measures can be that much short.
WAKE_LATENCY = 0.005


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame(slave, function, address, word):
    """The hex text of an RTU request with a 16-bit address and word."""
    pdu = bytes([slave, function, address >> 8, address & 0xFF, word >> 8, word & 0xFF])
    return (pdu + crc16(pdu)).hex()


def read_request(slave, address, baud=9600):
    return f"{baud} 8N1 {frame(slave, 3, address, 1)}"


def write_request(slave, address, value, baud=9600):
    return f"{baud} 8N1 {frame(slave, 6, address, value)}"


class Result:
    def __init__(self, stdout, stderr, status, elapsed):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.elapsed = elapsed

    def __repr__(self):
        return (f"Result(stdout={self.stdout!r}, stderr={self.stderr!r}, "
                f"status={self.status}, elapsed={self.elapsed:.3f})")


def memcheck_problems(log):
    """What valgrind's log says went wrong, as a list of texts."""
    problems = []
    if not re.search(r"ERROR SUMMARY: 0 errors", log):
        problems.append("memory errors")
    for kind in ("definitely", "indirectly"):
        lost = re.search(rf"{kind} lost: ([0-9,]+) bytes", log)
        if lost and lost.group(1) != "0":
            problems.append(f"{kind} lost {lost.group(1)} bytes")
    # Descriptors the tool opened itself and did not close, other than a
    # standard one it filled in because it was closed.
    for fd, origin in re.findall(r"Open file descriptor (\d+):.*\n==\d+==\s+(.*)", log):
        if int(fd) > 2 and "inherited from parent" not in origin:
            problems.append(f"descriptor {fd} left open")
    return problems


def version(text):
    """A dotted version as a tuple, for comparing."""
    return tuple(int(n) for n in text.split("."))


def highest_glibc(program):
    """The newest GLIBC_ symbol version an ELF file references, or None."""
    text = subprocess.run(["readelf", "-W", "-V", program], capture_output=True, text=True,
                          check=True).stdout
    versions = re.findall(r"Name: GLIBC_([0-9.]+)", text)
    return max(versions, key=version) if versions else None


def silent_interval(baud):
    """3.5 characters of 11 bits, in seconds; fixed above 19200 baud."""
    return 0.00175 if baud > 19200 else 3.5 * 11 / baud


# How long a run that timed out keeps the line, discarding a late reply.
GUARD = 0.5


def run(tool, *args, stdout=subprocess.PIPE):
    """Runs a tool to its end; returns its output as text and its status.

    `stdout` may name a file to write to instead, such as /dev/full, be an
    open descriptor (which stays the caller's), or be None for a closed
    standard output.
    """
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "memcheck.log")
        wrapper = EMULATOR
        if MEMCHECK:
            wrapper = ["valgrind", "--leak-check=full", "--track-fds=yes",
                       f"--log-file={log}"]
        command = wrapper + [tool, *args]
        out = subprocess.PIPE
        if stdout is None:
            command = ["sh", "-c", 'exec "$@" >&-', "sh", *command]
        elif isinstance(stdout, int) and stdout >= 0:
            out = stdout
        elif stdout != subprocess.PIPE:
            out = open(stdout, "w")
        start = time.monotonic()
        try:
            proc = subprocess.run(command, stdout=out, stderr=subprocess.PIPE,
                                  timeout=RUN_DEADLINE)
        finally:
            if not isinstance(out, int):
                out.close()
        elapsed = time.monotonic() - start
        if MEMCHECK:
            with open(log) as f:
                text = f.read()
            problems = memcheck_problems(text)
            if problems:
                raise AssertionError(f"memcheck: {', '.join(problems)}\n{text}")
    return Result((proc.stdout or b"").decode("latin-1"), proc.stderr.decode("latin-1"),
                  proc.returncode, elapsed)


def shell(script, timeout=RUN_DEADLINE * 10):
    """Runs a shell script as a user's loop would. $read_reg and $write_reg
    in it run the tools (through the emulator, if any), also under commands
    such as timeout."""
    env = dict(os.environ,
               read_reg=" ".join(shlex.quote(a) for a in EMULATOR + [READ_REG]),
               write_reg=" ".join(shlex.quote(a) for a in EMULATOR + [WRITE_REG]))
    start = time.monotonic()
    proc = subprocess.run(["sh", "-c", script], capture_output=True, env=env,
                          timeout=timeout)
    return Result(proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1"),
                  proc.returncode, time.monotonic() - start)


def stopped_run(sig, tool, *args, slave=None, after=0.0):
    """Runs a tool and sends it `sig`: once `slave` has received a request
    from it, or, without a slave, `after` seconds after the start. Returns its
    Result; a run killed by the signal has the negative signal number as its
    status."""
    before = len(slave.requests()) if slave else 0
    start = time.monotonic()
    proc = subprocess.Popen(EMULATOR + [tool, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if slave:
        slave.wait_for_request(before, lambda: proc.poll() is None)
    else:
        time.sleep(after)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=RUN_DEADLINE)
    return Result(out.decode("latin-1"), err.decode("latin-1"), proc.returncode,
                  time.monotonic() - start)


class Slave:
    """The simulated slave on its own pseudo-terminal, for one test case.

    `path` is its terminal; `requests()` gives each request it received as
    "<baud> <bits><parity><stop> <hex bytes>", and `silences()` the silence
    in seconds on the line before each (None for the first).
    """

    def __init__(self, *args):
        self.args = list(args)

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "requests.log")
        self.proc = subprocess.Popen([SIM_SLAVE, "-l", self.log, *self.args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.endswith("\n"):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"simulated slave did not start: {self.args}")
        self.path = line.strip()
        return self

    def _log(self):
        with open(self.log) as f:
            return [line.rsplit(" ", 1) for line in f.read().splitlines()]

    def requests(self):
        return [request for request, _ in self._log()]

    def wait_for_request(self, before, running=lambda: True):
        """Waits until more than `before` requests have come, while
        `running()` says the run that sends them still goes."""
        deadline = time.monotonic() + RUN_DEADLINE
        while len(self.requests()) <= before and running() and time.monotonic() < deadline:
            time.sleep(0.002)

    def silences(self):
        return [None if ms == "-" else float(ms) / 1000 for _, ms in self._log()]

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
