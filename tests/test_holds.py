"""How long a run keeps the line, and how runs take turns on it.

After its line is printed a run keeps the line and its lock for the guard
after a time-out, for the turnaround after a broadcast, and not at all after
any other exchange. Every wait is on the monotonic clock, whatever the wall
clock does. Runs on one device take turns through a lock, held until the
line's settings are back; a device that cannot be locked is used without.
"""

import errno
import fcntl
import os
import threading

import pytest

from modbus_rtu import silent_interval
from rig import (BROADCAST, BUSY, GUARD, READ_REG, RESPONSE_TIMEOUT, SLACK, TIMED_OUT,
                 WRITE_REG, Slave, broadcast_hold, crossed, hold_seen_by_next_user,
                 line_settings, overlapping_runs, read_request, run, traced,
                 wall_clock, write_request)

# What a run adds to a hold, and a loaded machine to the next user's wait
# for the line: far less than the 350 ms of one silence at 110 baud, or
# than any hold, so that a hold where none belongs, or one twice as long,
# shows.
MARGIN = 0.2

# Wall clocks that jump 5 s forward, or back, each time they are read.
JUMPING_CLOCKS = [pytest.param("+0 i5.0", id="on_clock_forward"),
                  pytest.param("+0 i-5.0", id="on_clock_back")]


def on_jumping_clocks(what):
    """A case on each jumping clock, its id saying what the case is."""
    return crossed([pytest.param(id=what)], JUMPING_CLOCKS)


TIMED_OUT_READ = f"Read register failed: {TIMED_OUT}"
TIMED_OUT_HOLD = RESPONSE_TIMEOUT + GUARD
# Rows of HOLDS: command after the device, slave faults, line printed, hold
# after the last frame on the line, after the line is printed (s); an id of
# the tool, its baud and slave, and the slave's faults. A time-out, an
# answer and a broadcast are held on jumping clocks too.
TIMED_OUT_ROW = pytest.param([READ_REG, "9600", "1", "0"], ["-f", "silent"], TIMED_OUT_READ,
                             TIMED_OUT_HOLD, GUARD, id="rtu_read_reg_9600_slave1_-f_silent")
ANSWER_ROW = pytest.param([READ_REG, "9600", "1", "0"], ["-f", "exception:2"],
                           "Read register failed: Illegal data address", 0, 0,
                           id="rtu_read_reg_9600_slave1_-f_exception:2")
BROADCAST_ROW = pytest.param([WRITE_REG, "9600", "0", "0", "7"], [], BROADCAST.strip(),
                              broadcast_hold(9600), broadcast_hold(9600),
                              id="rtu_write_reg_9600_slave0_none")
HOLDS = [
    TIMED_OUT_ROW,
    pytest.param([WRITE_REG, "9600", "1", "0", "7"], ["-F", "6", "-f", "silent"],
                 f"Write register failed: {TIMED_OUT}", TIMED_OUT_HOLD, GUARD,
                 id="rtu_write_reg_9600_slave1_-F_6_-f_silent"),
    pytest.param([WRITE_REG, "9600", "1", "0", "7"], ["-F", "3", "-f", "silent"], TIMED_OUT_READ,
                 TIMED_OUT_HOLD, GUARD, id="rtu_write_reg_9600_slave1_-F_3_-f_silent"),
    pytest.param([READ_REG, "9600", "1", "0"], [], "Read register: 0", 0, 0,
                 id="rtu_read_reg_9600_slave1_none"),
    # One silence at 110 baud is 350 ms: a run that waits one after its
    # answer cannot hide it in the margin.
    pytest.param([READ_REG, "110", "1", "0"], [], "Read register: 0", 0, 0,
                 id="rtu_read_reg_110_slave1_none"),
    pytest.param([WRITE_REG, "110", "1", "0", "7"], [], "Read register: 7", 0, 0,
                 id="rtu_write_reg_110_slave1_none"),
    ANSWER_ROW,
    pytest.param([READ_REG, "9600", "1", "0"], ["-f", "bad-crc"],
                 "Read register failed: Invalid CRC", 0, 0,
                 id="rtu_read_reg_9600_slave1_-f_bad-crc"),
    pytest.param([WRITE_REG, "9600", "1", "0", "7"], ["-F", "6", "-f", "exception:3"],
                 "Write register failed: Illegal data value", 0, 0,
                 id="rtu_write_reg_9600_slave1_-F_6_-f_exception:3"),
    BROADCAST_ROW,
    pytest.param([WRITE_REG, "1200", "0", "0", "7"], [], BROADCAST.strip(), broadcast_hold(1200),
                 broadcast_hold(1200), id="rtu_write_reg_1200_slave0_none"),
    # At 110 baud the frame's two CRC characters are 200 ms of the hold.
    pytest.param([WRITE_REG, "110", "0", "0", "7"], [], BROADCAST.strip(), broadcast_hold(110),
                 broadcast_hold(110), id="rtu_write_reg_110_slave0_none"),
]


def check_hold(command, faults, line, hold, after_line, prefix=()):
    with Slave(*faults) as s:
        r, silence, held = hold_seen_by_next_user(s, command[0], *command[1:], prefix=prefix)
        assert (r.stdout, r.status) == (line + "\n", 0)
        # The hold is what the protocol asks, as the line shows it to the
        # next user.
        assert silence >= hold - BUSY, r
        assert silence < hold + MARGIN, r
        # The line is out before the hold.
        assert held >= after_line / 2, r


@pytest.mark.parametrize("command, faults, line, hold, after_line", HOLDS)
def test_holds(command, faults, line, hold, after_line):
    check_hold(command, faults, line, hold, after_line)


# A time-out, an answer and a broadcast, on each jumping clock.
HOLDS_ON_JUMPING_CLOCKS = crossed([pytest.param(*row.values, id=what) for what, row in [
    ("time_out_hold", TIMED_OUT_ROW), ("answer_hold", ANSWER_ROW),
    ("broadcast_hold", BROADCAST_ROW)]], JUMPING_CLOCKS)


@pytest.mark.needs_faketime
@pytest.mark.parametrize("command, faults, line, hold, after_line, clock",
                         HOLDS_ON_JUMPING_CLOCKS)
def test_holds_on_a_jumping_wall_clock(command, faults, line, hold, after_line, clock):
    check_hold(command, faults, line, hold, after_line, prefix=wall_clock(clock))


@pytest.mark.needs_faketime
@pytest.mark.parametrize("clock", on_jumping_clocks("silence"))
def test_silence_on_a_jumping_wall_clock(clock):
    # A strict slave ignores a request that comes too soon after a frame.
    with Slave("-p", "-S") as s:
        r = run(WRITE_REG, s.path, "1200", "1", "4", "77", prefix=wall_clock(clock))
        assert (r.stdout, r.status) == ("Read register: 77\n", 0)
        assert s.requests() == [write_request(1, 4, 77, 1200), read_request(1, 4, 1200)]
        assert s.silences()[1] >= silent_interval(1200)


def hold_lock(path, seconds=None):
    """Locks the device as another program would; unlocks it after
    `seconds`, or when the returned function is called."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    lock = threading.Lock()

    def release():
        with lock:
            nonlocal fd
            if fd is not None:
                os.close(fd)
                fd = None

    if seconds is not None:
        threading.Timer(seconds, release).start()
    return release


def test_wait_for_the_line_then_a_slow_reply():
    # The wait for the lock is bounded by a timer; the timer must not
    # outlive the wait and end the slow exchange after it.
    with Slave("-r", "0=31", "-f", "trickle:450") as s:
        hold_lock(s.path, 2.7)
        r = run(READ_REG, s.path, "9600", "1", "0")
        assert (r.stdout, r.stderr, r.status) == ("Read register: 31\n", "", 0)
        assert r.elapsed > 5.0


@pytest.mark.needs_faketime
@pytest.mark.parametrize("clock", on_jumping_clocks("lock_wait"))
def test_wait_for_the_line_on_a_jumping_wall_clock(clock):
    with Slave() as s:
        release = hold_lock(s.path)
        try:
            r = run(READ_REG, s.path, "9600", "1", "0", prefix=wall_clock(clock))
        finally:
            release()
        assert (r.stdout, r.status) == ("Connection failed: " + os.strerror(errno.EBUSY), 255)
        assert r.elapsed >= 5.0
        assert r.elapsed < 5.0 + SLACK


UNLOCKED_RUNS = [pytest.param(READ_REG, [], "Read register: 0\n", id="read_without_lock"),
                 pytest.param(WRITE_REG, ["7"], "Read register: 7\n", id="write_without_lock")]


@pytest.mark.needs_strace
@pytest.mark.parametrize("tool, extra, line", UNLOCKED_RUNS)
def test_device_that_cannot_be_locked_is_used(tool, extra, line):
    no_lock = traced("trace=flock", "inject=flock:error=ENOLCK")
    with Slave() as s:
        r = run(tool, s.path, "9600", "1", "0", *extra, prefix=no_lock)
        assert (r.stdout, r.stderr, r.status) == (line, "", 0)


@pytest.mark.needs_strace
def test_slow_first_run_puts_the_settings_back_before_the_next():
    # The first run's terminal calls each take 20 ms: the next run must
    # still wait until the first has put the line's settings back.
    slow = traced("trace=ioctl", "inject=ioctl:delay_enter=20000")
    with Slave("-t", "-r", "10=111", "-r", "11=0", "-f", "delay:100") as s:
        before = line_settings(s.path)
        read, write = overlapping_runs(s, [READ_REG, s.path, "9600", "1", "10"],
                                       [WRITE_REG, s.path, "115200", "1", "11", "0x0a0a"],
                                       first_prefix=slow)
        assert read.stdout == "Read register: 111\n"
        assert write.stdout == "Read register: 2570\n"
        assert line_settings(s.path) == before


def test_next_run_waits_for_the_guard():
    # The first run times out; the second, waiting for the line, writes
    # only once the guard is over, so its reply is not discarded as late.
    with Slave("-F", "3", "-f", "silent") as s:
        read, write = overlapping_runs(s, [READ_REG, s.path, "9600", "1", "4"],
                                       [WRITE_REG, s.path, "9600", "1", "5", "9"])
        assert read.stdout == TIMED_OUT_READ + "\n"
        assert write.stdout == TIMED_OUT_READ + "\n"
        assert s.requests() == [read_request(1, 4), write_request(1, 5, 9), read_request(1, 5)]
        # A write during the guard would come half a second sooner.
        assert s.silences()[1] >= RESPONSE_TIMEOUT + GUARD - BUSY
