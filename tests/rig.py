"""Test rig: runs the register tools against a scripted simulated slave.

The programs under test, the slave and the emulator (the command the tools
run through in cross builds) are the build's, from build_config; so is
memcheck mode, where every run of a tool goes through valgrind's memcheck
and fails on any memory error, leak or descriptor left open.
"""

import errno
import fcntl
import functools
import glob
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time
import tty

import pytest

from build_config import EMULATOR, MEMCHECK, READ_REG, SANITIZED, SIM_SLAVE, WRITE_REG
from modbus_rtu import crc16, start_slave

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
# The slave notes the end of a request it does not answer (a broadcast, one
# it is silent to) when it is next scheduled: on a loaded machine late, so
# that the silence it measures after such a request can be that much short,
# and a process waiting for the line gets it that much late. Far more than a
# busy machine delays a waiting process, far less than the turnaround or the
# guard that a broken rule would leave out.
BUSY = 0.1


def frame(slave, function, address, word):
    """The hex text of an RTU request with a 16-bit address and word."""
    pdu = bytes([slave, function, address >> 8, address & 0xFF, word >> 8, word & 0xFF])
    return (pdu + crc16(pdu)).hex()


def read_reply_hex(slave, value):
    """The hex text of a reply to a read of one register."""
    pdu = bytes([slave, 3, 2, value >> 8, value & 0xFF])
    return (pdu + crc16(pdu)).hex()


def read_request(slave, address, baud=9600):
    return f"{baud} 8N1 {frame(slave, 3, address, 1)}"


def write_request(slave, address, value, baud=9600):
    return f"{baud} 8N1 {frame(slave, 6, address, value)}"


def slug(text):
    """A line of prose as one word for pytest -k."""
    return re.sub(r"\W+", "_", text).strip("_")


def crossed(rows, variants):
    """A table's rows (pytest.params) with every variant's values after
    theirs, a row a variant, variant by variant: each row for each tool,
    say. A row's id is its own and the variant's."""
    return [pytest.param(*row.values, *variant.values, id=f"{row.id}_{variant.id}")
            for variant in variants for row in rows]


class Result:
    def __init__(self, stdout, stderr, status, elapsed, cpu=None):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.elapsed = elapsed
        self.cpu = cpu  # seconds of CPU, user and system, where measured

    def __repr__(self):
        return (f"Result(stdout={self.stdout!r}, stderr={self.stderr!r}, "
                f"status={self.status}, elapsed={self.elapsed:.3f})")


def children_cpu():
    """CPU seconds of every child waited for so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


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


def broadcast_hold(baud):
    """How long a run keeps the line after a broadcast: while its frame (8
    characters of 11 bits) goes out, and for the turnaround."""
    return 8 * 11 / baud + TURNAROUND


# How long a run that timed out keeps the line, discarding a late reply.
GUARD = 0.5
# How long a run waits for silence on a line that never falls silent.
BABBLE = 0.5


def run(tool, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, prefix=()):
    """Runs a tool to its end; returns its output as text and its status.

    `stdout` may name a file to write to instead, such as /dev/full, be an
    open descriptor (which stays the caller's), or be None for a closed
    standard output; `stderr` None closes standard error. `prefix` is a
    command that runs the tool, such as strace's or faketime's (see
    traced() and wall_clock()).
    """
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "memcheck.log")
        wrapper = EMULATOR
        if MEMCHECK:
            wrapper = ["valgrind", "--leak-check=full", "--track-fds=yes",
                       f"--log-file={log}"]
        command = [*prefix, *wrapper, tool, *args]
        out = subprocess.PIPE
        closed = ""
        if stdout is None:
            closed += " >&-"
        elif isinstance(stdout, int) and stdout >= 0:
            out = stdout
        elif stdout != subprocess.PIPE:
            out = open(stdout, "w")
        if stderr is None:
            closed += " 2>&-"
        if closed:
            command = ["sh", "-c", f'exec "$@"{closed}', "sh", *command]
        start, cpu = time.monotonic(), children_cpu()
        try:
            proc = subprocess.run(command, stdout=out, stderr=subprocess.PIPE,
                                  timeout=RUN_DEADLINE)
        finally:
            if not isinstance(out, int):
                out.close()
        elapsed, cpu = time.monotonic() - start, children_cpu() - cpu
        if MEMCHECK:
            with open(log) as f:
                text = f.read()
            problems = memcheck_problems(text)
            if problems:
                raise AssertionError(f"memcheck: {', '.join(problems)}\n{text}")
    return Result((proc.stdout or b"").decode("latin-1"), proc.stderr.decode("latin-1"),
                  proc.returncode, elapsed, cpu)


@functools.cache
def strace_works():
    """Whether strace can trace here: not where the tests themselves run
    under qemu-user (a foreign root), which has no ptrace."""
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", "/dev/null", "true"],
                          capture_output=True).returncode == 0


def traced(*faults, log="/dev/null"):
    """The prefix that runs a tool under strace with these -e options, such
    as "inject=flock:error=ENOLCK", and nothing of strace's own in its
    output; the trace goes to `log`."""
    strace = ["strace", "-f", "-qq", "-o", log, *(a for f in faults for a in ("-e", f))]
    if SANITIZED:
        # LeakSanitizer cannot stop a traced process to look for leaks.
        asan = os.environ.get("ASAN_OPTIONS")
        return ["env", f"ASAN_OPTIONS={asan + ':' if asan else ''}detect_leaks=0", *strace]
    return strace


def libfaketime():
    """The path of libfaketime for this machine's programs, or None."""
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    return found[0] if found else None


def wall_clock(spec):
    """The prefix that runs a tool with libfaketime's wall clock as `spec`
    gives it ("+0 i5.0": 5 s later each time it is read), leaving the
    monotonic clock alone. Preloaded straight into the tool, not through
    faketime(1), whose child a time-out would not kill."""
    return ["env", f"LD_PRELOAD={libfaketime()}", f"FAKETIME={spec}",
            "FAKETIME_DONT_FAKE_MONOTONIC=1"]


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


def printed_line(proc):
    """The first line a running tool prints, once it has printed it; a run
    that prints none in time hangs."""
    ready, _, _ = select.select([proc.stdout], [], [], RUN_DEADLINE)
    if not ready:
        proc.kill()
        raise AssertionError(f"no line printed within {RUN_DEADLINE} s")
    return proc.stdout.readline()


def stopped_run(sig, tool, *args, slave=None, after=0.0, after_output=False, ignored=False):
    """Runs a tool and sends it `sig`: once `slave` has received a request
    from it, once it has printed its line (`after_output`), or, without
    either, `after` seconds after the start. With `ignored`, the tool starts
    with `sig` ignored, as under nohup. Returns its Result; a run killed by
    the signal has the negative signal number as its status."""
    before = len(slave.requests()) if slave else 0
    start = time.monotonic()
    proc = subprocess.Popen(EMULATOR + [tool, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            preexec_fn=(lambda: signal.signal(sig, signal.SIG_IGN))
                            if ignored else None)
    printed = b""
    if after_output:
        printed = printed_line(proc)
    elif slave:
        slave.wait_for_request(before, lambda: proc.poll() is None)
    else:
        time.sleep(after)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=RUN_DEADLINE)
    return Result((printed + out).decode("latin-1"), err.decode("latin-1"), proc.returncode,
                  time.monotonic() - start)


# What the test sends as the next user of the line: a read addressed to a
# slave that is not there, which the simulated slave logs and ignores.
NEXT_USER_FRAME = frame(247, 3, 0, 1)


def realtime_offset_ns():
    """How far the wall clock is ahead of the monotonic one, never less than
    it is: the wall clock read between two monotonic readings, from the
    closest of a few pairs, so that a test descheduled between two readings
    (a busy machine, an emulated interpreter) does not move a wall-clock
    time stamp later."""
    pairs = []
    for _ in range(5):
        before = time.monotonic_ns()
        wall = time.time_ns()
        pairs.append((time.monotonic_ns() - before, wall - before))
    return min(pairs)[1]


def hold_seen_by_next_user(slave, tool, *args, prefix=()):
    """Runs a tool on the slave's device as another user of the line waits
    for it: once the run has sent its first request, a thread of the test
    waits for the device's lock, as the next run would, and sends a frame the
    moment it has it. Returns the run's Result, the silence before that frame
    as the slave measured it (from the end of the last frame on the line),
    and how long after the run wrote its line the lock came free. The run
    writes its line to a file, whose modification time the kernel sets as
    it is written; a loaded machine can make the lock look freed later, not
    the line written later."""
    freed = []

    def next_user(fd):
        fcntl.flock(fd, fcntl.LOCK_EX)
        freed.append(time.monotonic_ns())
        os.write(fd, bytes.fromhex(NEXT_USER_FRAME))

    before = len(slave.requests())
    with tempfile.TemporaryFile() as out:
        start = time.monotonic()
        proc = subprocess.Popen([*prefix, *EMULATOR, tool, slave.path, *args], stdout=out,
                                stderr=subprocess.PIPE)
        fd = os.open(slave.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        thread = threading.Thread(target=next_user, args=(fd,))
        try:
            slave.wait_for_request(before, lambda: proc.poll() is None)
            thread.start()
            _, err = proc.communicate(timeout=RUN_DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if thread.ident:
                thread.join(RUN_DEADLINE)
            os.close(fd)
        elapsed = time.monotonic() - start
        written = os.fstat(out.fileno()).st_mtime_ns - realtime_offset_ns()
        out.seek(0)
        result = Result(out.read().decode("latin-1"), err.decode("latin-1"), proc.returncode,
                        elapsed)
    return result, slave.silence_before(NEXT_USER_FRAME), (freed[0] - written) / 1e9


def line_settings(path):
    """The terminal settings of the device `path`."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def overlapping_runs(slave, first, second, first_prefix=()):
    """Runs `first`, and `second` once the first has sent its request and
    waits for the reply; returns both results. `first_prefix` runs the
    first, as run()'s `prefix` does."""
    results = {}

    def go(name, args, prefix=()):
        results[name] = run(*args, prefix=prefix)

    thread = threading.Thread(target=go, args=("first", first, first_prefix))
    thread.start()
    slave.wait_for_request(len(slave.requests()))
    go("second", second)
    thread.join()
    return results["first"], results["second"]


class Terminal:
    """A pseudo-terminal whose other end the test drives itself, for a line
    no slave makes: noise while the run waits for silence, a hang-up. It
    starts raw, so nothing written to it comes back as an echo. `sent` is
    what the run put on the line, `first_sent` when the first of it came."""

    def __init__(self, tool, baud, *args, ignored=None):
        self.master, terminal = os.openpty()
        tty.setraw(terminal)
        self.path = os.ttyname(terminal)
        os.close(terminal)
        os.set_blocking(self.master, False)
        self.speed = getattr(termios, f"B{baud}")
        self.sent, self.first_sent = b"", None
        self.start = time.monotonic()
        self.proc = subprocess.Popen(
            EMULATOR + [tool, self.path, str(baud), *args], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=(lambda: signal.signal(ignored, signal.SIG_IGN)) if ignored else None)

    def running(self):
        return self.proc.poll() is None

    def _take(self):
        try:
            data = os.read(self.master, 4096)
        except OSError:
            return
        if data and self.first_sent is None:
            self.first_sent = time.monotonic()
        self.sent += data

    def babble(self, seconds=None, until=None):
        """Sends noise, a byte a millisecond, for `seconds`, or until
        `until()` is true, or until the run ends; returns a moment no later
        than when the last byte went."""
        end = time.monotonic() + (RUN_DEADLINE if seconds is None else seconds)
        last = time.monotonic()
        while time.monotonic() < end and self.running() and not (until and until()):
            try:
                sending = time.monotonic()
                os.write(self.master, b"\x55")
                last = sending
            except OSError:
                pass
            self._take()
            time.sleep(0.001)
        return last

    def set_up(self):
        """Babbles until the run has set the line to its speed, so that it
        waits for silence; returns a moment before the run did that: when the
        line was last seen at its old speed, or, when the run had set it
        before the first look, when the run was started."""
        before = [self.start]

        def speed_set():
            looked = time.monotonic()
            if termios.tcgetattr(self.master)[5] == self.speed:
                return True
            before[0] = looked
            return False

        self.babble(until=speed_set)
        return before[0]

    def listen(self, seconds, size=None):
        """Takes what the run sends for `seconds`, or until it ends or has
        sent `size` bytes."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.running() and \
                (size is None or len(self.sent) < size):
            select.select([self.master], [], [], 0.005)
            self._take()

    def reply(self, data):
        os.write(self.master, data)

    def hang_up(self):
        os.close(self.master)
        self.master = None

    def finish(self):
        """Waits for the run's end; returns its Result, with its CPU time."""
        cpu = children_cpu()
        try:
            out, err = self.proc.communicate(timeout=RUN_DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError(f"the run did not end within {RUN_DEADLINE} s") from None
        if self.master is not None:
            self._take()
            os.close(self.master)
        return Result(out.decode("latin-1"), err.decode("latin-1"), self.proc.returncode,
                      time.monotonic() - self.start, children_cpu() - cpu)


class Slave:
    """The simulated slave on its own pseudo-terminal, for one test case.

    `path` is its terminal; `requests()` gives each request it received as
    "<baud> <bits><parity><stop> <hex bytes>", and `silences()` the silence
    in seconds on the line before each (None for the first).
    """

    def __init__(self, *args, env=None):
        self.args = list(args)
        self.env = env

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "requests.log")
        self.proc, self.path = start_slave(SIM_SLAVE, "-l", self.log, *self.args,
                                           stderr=subprocess.PIPE, env=self.env)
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

    @staticmethod
    def _seconds(ms):
        return None if ms == "-" else float(ms) / 1000

    def silences(self):
        return [self._seconds(ms) for _, ms in self._log()]

    def silence_before(self, hex_frame):
        """Waits for a request that is `hex_frame` (hex text) to come;
        returns the silence before the last such one."""
        deadline = time.monotonic() + RUN_DEADLINE
        while time.monotonic() < deadline:
            for request, ms in reversed(self._log()):
                if request.endswith(" " + hex_frame):
                    return self._seconds(ms)
            time.sleep(0.002)
        raise AssertionError(f"the slave never received {hex_frame}: {self.requests()}")

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
