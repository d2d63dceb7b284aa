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
                 WRITE_REG, Slave, broadcast_hold, case_id, hold_seen_by_next_user,
                 line_settings, overlapping_runs, read_request, run, traced,
                 wall_clock, write_request)

# What a run adds to a hold, and a loaded machine to the next user's wait
# for the line: far less than the 350 ms of one silence at 110 baud, or
# than any hold, so that a hold where none belongs, or one twice as long,
# shows.
MARGIN = 0.2

# Wall clocks that jump 5 s forward, or back, each time they are read.
CLOCKS = {"forward": "+0 i5.0", "back": "+0 i-5.0"}


JUMPING_CLOCKS = list(CLOCKS.values())


def clock_ids(what):
    return [f"{what}_clock_{name}" for name in CLOCKS]


TIMED_OUT_READ = f"Read register failed: {TIMED_OUT}"
TIMED_OUT_HOLD = RESPONSE_TIMEOUT + GUARD
HOLDS = [
    # command after the device, slave faults, line printed,
    # hold after the last frame on the line, after the line is printed (s)
    ([READ_REG, "9600", "1", "0"], ["-f", "silent"], TIMED_OUT_READ, TIMED_OUT_HOLD, GUARD),
    ([WRITE_REG, "9600", "1", "0", "7"], ["-F", "6", "-f", "silent"],
     f"Write register failed: {TIMED_OUT}", TIMED_OUT_HOLD, GUARD),
    ([WRITE_REG, "9600", "1", "0", "7"], ["-F", "3", "-f", "silent"], TIMED_OUT_READ,
     TIMED_OUT_HOLD, GUARD),
    ([READ_REG, "9600", "1", "0"], [], "Read register: 0", 0, 0),
    # One silence at 110 baud is 350 ms: a run that waits one after its
    # answer cannot hide it in the margin.
    ([READ_REG, "110", "1", "0"], [], "Read register: 0", 0, 0),
    ([WRITE_REG, "110", "1", "0", "7"], [], "Read register: 7", 0, 0),
    ([READ_REG, "9600", "1", "0"], ["-f", "exception:2"],
     "Read register failed: Illegal data address", 0, 0),
    ([READ_REG, "9600", "1", "0"], ["-f", "bad-crc"], "Read register failed: Invalid CRC", 0, 0),
    ([WRITE_REG, "9600", "1", "0", "7"], ["-F", "6", "-f", "exception:3"],
     "Write register failed: Illegal data value", 0, 0),
    ([WRITE_REG, "9600", "0", "0", "7"], [], BROADCAST.strip(), broadcast_hold(9600),
     broadcast_hold(9600)),
    ([WRITE_REG, "1200", "0", "0", "7"], [], BROADCAST.strip(), broadcast_hold(1200),
     broadcast_hold(1200)),
    # At 110 baud the frame's two CRC characters are 200 ms of the hold.
    ([WRITE_REG, "110", "0", "0", "7"], [], BROADCAST.strip(), broadcast_hold(110),
     broadcast_hold(110)),
]


# A row's id: the tool, its baud and slave, and the slave's faults.
HOLD_IDS = [case_id(command[0], command[1], f"slave{command[2]}", faults)
            for command, faults, *_ in HOLDS]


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


@pytest.mark.parametrize("command, faults, line, hold, after_line", HOLDS, ids=HOLD_IDS)
def test_holds(command, faults, line, hold, after_line):
    check_hold(command, faults, line, hold, after_line)


# A time-out, an answer and a broadcast, on each jumping clock.
HOLDS_ON_JUMPING_CLOCKS = [(*HOLDS[i], clock) for i in (0, 6, 10) for clock in JUMPING_CLOCKS]
HOLDS_ON_JUMPING_CLOCKS_IDS = [f"{what}_hold_{clock}" for what in ("time_out", "answer",
                                                                    "broadcast")
                               for clock in clock_ids("on")]


@pytest.mark.needs_faketime
@pytest.mark.parametrize("command, faults, line, hold, after_line, clock",
                         HOLDS_ON_JUMPING_CLOCKS, ids=HOLDS_ON_JUMPING_CLOCKS_IDS)
def test_holds_on_a_jumping_wall_clock(command, faults, line, hold, after_line, clock):
    check_hold(command, faults, line, hold, after_line, prefix=wall_clock(clock))


@pytest.mark.needs_faketime
@pytest.mark.parametrize("clock", JUMPING_CLOCKS, ids=clock_ids("silence_on"))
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
@pytest.mark.parametrize("clock", JUMPING_CLOCKS, ids=clock_ids("lock_wait_on"))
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


UNLOCKED_RUNS = [(READ_REG, [], "Read register: 0\n"), (WRITE_REG, ["7"], "Read register: 7\n")]


@pytest.mark.needs_strace
@pytest.mark.parametrize("tool, extra, line", UNLOCKED_RUNS,
                         ids=["read_without_lock", "write_without_lock"])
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
