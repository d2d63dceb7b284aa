"""A hostile line: noise, hang-ups, slow and stale replies, and two runs at once.

Every run must end with one of the documented lines, within the bounds the
0.5 s response and byte time-outs set.
"""

import errno
import fcntl
import os
import signal

import pytest

from build_config import MEMCHECK
from modbus_rtu import silent_interval
from rig import (BABBLE, GUARD, READ_REG, RESPONSE_TIMEOUT, SLACK, TIMED_OUT, WRITE_REG,
                 Slave, Terminal, frame, line_settings, overlapping_runs,
                 read_reply_hex, read_request, run, stopped_run,
                 write_request)


def hung_up(step):
    """The lines a step may print when the slave hangs up the line."""
    return {f"{step} register failed: {os.strerror(e)}" for e in (errno.ECONNRESET, errno.EIO)}


READ = [READ_REG, "9600", "1", "0"]
WRITE = [WRITE_REG, "9600", "1", "0", "7"]
HOSTILE = [
    # faults of the slave, command, line printed, protocol bound (s),
    # requests on the line (r: read, w: write)
    pytest.param(["garbage:5000"], READ, "Read register failed: Response not from requested slave",
                 0.5, "r", id="rtu_read_reg_garbage:5000"),
    pytest.param(["garbage:5000"], WRITE,
                 "Write register failed: Response not from requested slave", 0.5, "w",
                 id="rtu_write_reg_garbage:5000"),
    # A pty's master, closed, marks the other side closed and then hangs it
    # up: a read woken in between fails with EIO, a later one reads the end.
    pytest.param(["hangup"], READ, hung_up("Read"), 0.5, "r", id="rtu_read_reg_hangup"),
    pytest.param(["hangup"], WRITE, hung_up("Write"), 0.5, "w", id="rtu_write_reg_hangup"),
    # 7 bytes, 6 gaps of 0.4 s each.
    pytest.param(["trickle:400"], READ, "Read register: 0", 2.4 + 0.5, "r",
                 id="rtu_read_reg_trickle:400"),
    # 8 bytes and then 7 bytes.
    pytest.param(["trickle:400"], WRITE, "Read register: 7", 2.8 + 2.4 + 1.0, "wr",
                 id="rtu_write_reg_trickle:400"),
    # 15 bytes: the count is wrong, but only the whole reply shows it.
    pytest.param(["count:10", "trickle:400"], READ, "Read register failed: Invalid data",
                 5.6 + 0.5, "r", id="rtu_read_reg_count:10_trickle:400"),
    pytest.param(["split"], READ, "Read register: 0", 0.5, "r", id="rtu_read_reg_split"),
    pytest.param(["split"], WRITE, "Read register: 7", 1.0, "wr", id="rtu_write_reg_split"),
    pytest.param(["pause:400"], READ, "Read register: 0", 0.9, "r", id="rtu_read_reg_pause:400"),
    pytest.param(["pause:600"], READ, f"Read register failed: {TIMED_OUT}", 1.0, "r",
                 id="rtu_read_reg_pause:600"),
    # The write's reply again, ahead of the read-back's.
    pytest.param(["leftover"], WRITE, "Read register failed: Invalid data", 1.0, "wr",
                 id="rtu_write_reg_leftover"),
    # A write reply to the read: shorter than its layout, so it times out.
    pytest.param(["function:6"], READ, f"Read register failed: {TIMED_OUT}", 1.0, "r",
                 id="rtu_read_reg_function:6"),
    # A read reply to the write: its byte count makes the CRC land wrong.
    pytest.param(["function:3"], WRITE, "Write register failed: Invalid CRC", 0.5, "w",
                 id="rtu_write_reg_function:3"),
]


@pytest.mark.parametrize("faults, command, line, bound, kinds", HOSTILE)
def test_hostile_slave(faults, command, line, bound, kinds):
    args = [a for f in faults for a in ("-f", f)]
    with Slave(*args) as s:
        r = run(command[0], s.path, *command[1:])
        lines = line if isinstance(line, set) else {line}
        assert (r.stdout, r.stderr, r.status) in {(l + "\n", "", 0) for l in lines}, r
        assert r.elapsed < bound + SLACK
        expected = [read_request(1, 0) if k == "r" else write_request(1, 0, 7) for k in kinds]
        assert s.requests() == expected


IO_ERROR = os.strerror(errno.EIO)
HANG_UPS = [
    # command after device and baud, line printed
    pytest.param([READ_REG, "1", "0"], f"Read register failed: {IO_ERROR}", id="read_hung_up"),
    pytest.param([WRITE_REG, "1", "0", "7"], f"Write register failed: {IO_ERROR}",
                 id="write_hung_up"),
    # A broadcast that could not be sent is not reported as sent.
    pytest.param([WRITE_REG, "0", "0", "7"], f"Write register failed: {IO_ERROR}",
                 id="broadcast_hung_up"),
]


@pytest.mark.parametrize("command, line", HANG_UPS)
def test_line_hangs_up_before_the_request(command, line):
    # Noise keeps the run waiting for silence after it has set up the line;
    # then the line goes away. The wait ends at once: it does not spin
    # through the silence it was waiting for. At 110 baud a run wants 350 ms
    # of silence before it sends, which the noise never leaves it, however
    # slow the test.
    with Slave() as s:
        # What a run costs that waits for nothing.
        answered = run(READ_REG, s.path, "110", "1", "0")
    t = Terminal(command[0], 110, *command[1:])
    t.set_up()
    t.hang_up()
    r = t.finish()
    assert (r.stdout, r.stderr, r.status) == (line + "\n", "", 0)
    if not MEMCHECK:
        assert r.cpu < answered.cpu + silent_interval(110) / 3, (r, answered.cpu)


REPLY_1234 = bytes.fromhex(read_reply_hex(1, 1234))

# Noise on the line before a request: the run discards it and waits for 3.5
# characters of silence after it, but gives up on a line that never falls
# silent.


def test_request_waits_for_the_noise_to_end():
    # 0.3 s of noise at 110 baud, where a run wants 350 ms of silence: more
    # than a slow test leaves between two bytes of noise.
    t = Terminal(READ_REG, 110, "1", "0")
    t.set_up()
    last = t.babble(0.3)
    t.listen(BABBLE + RESPONSE_TIMEOUT, size=8)
    assert t.sent.hex() == frame(1, 3, 0, 1)
    assert t.first_sent - last >= silent_interval(110)
    t.reply(REPLY_1234)
    r = t.finish()
    assert (r.stdout, r.stderr, r.status) == ("Read register: 1234\n", "", 0)


def test_line_that_never_falls_silent():
    t = Terminal(READ_REG, 110, "1", "0")
    set_up = t.set_up()
    t.babble()
    r = t.finish()
    # The request went out into the noise, once the wait gave up.
    assert t.sent.startswith(bytes.fromhex(frame(1, 3, 0, 1))), t.sent
    assert t.first_sent - set_up >= BABBLE
    assert r.stdout.startswith("Read register failed: "), r
    assert r.status == 0
    assert r.elapsed < BABBLE + RESPONSE_TIMEOUT + GUARD + SLACK


STOPPED_WAITING = [
    # command after device and baud, signal ignored at start, bytes sent
    pytest.param([READ_REG, "1", "0"], False, "", id="rtu_read_reg_stopped_waiting"),
    pytest.param([WRITE_REG, "1", "0", "7"], False, "", id="rtu_write_reg_stopped_waiting"),
    pytest.param([READ_REG, "1", "0"], True, frame(1, 3, 0, 1), id="rtu_read_reg_ignored_SIGTERM"),
]


@pytest.mark.parametrize("command, ignored, sent", STOPPED_WAITING)
def test_stopped_while_waiting_for_silence(command, ignored, sent):
    # A run told to stop sends no further request, even once the line falls
    # silent; one that ignored the signal from the start goes on.
    t = Terminal(command[0], 110, *command[1:], ignored=signal.SIGTERM if ignored else None)
    t.set_up()
    t.proc.send_signal(signal.SIGTERM)
    t.babble(0.1)
    t.listen(BABBLE + RESPONSE_TIMEOUT)
    r = t.finish()
    assert (t.sent.hex()[:len(sent)] if ignored else t.sent.hex()) == sent
    if ignored:
        assert (r.stdout, r.status) == (f"Read register failed: {TIMED_OUT}\n", 0)
    else:
        assert (r.stdout, r.stderr, r.status) == ("", "", -signal.SIGTERM)


# An RS-485 receiver left on while the board transmits: the run reads its own
# request first. No value is printed, whether the slave exists or not.
CRC_FAILED = "Read register failed: Invalid CRC"
ECHOES = [
    # command (device, baud first), lines it may print, requests the slave saw
    pytest.param([READ_REG, "1", "0"], {CRC_FAILED}, [read_request(1, 0)],
                 id="rtu_read_reg_slave1_echoed"),
    pytest.param([READ_REG, "5", "0"], {CRC_FAILED}, [read_request(5, 0)],
                 id="rtu_read_reg_slave5_echoed"),
    # The echo of a write is the very confirmation it waits for. The slave's
    # own reply follows the echo; on a loaded machine the terminal can hand
    # it over after the run's 3.5 characters of silence, so the read-back
    # fails on that reply instead.
    pytest.param([WRITE_REG, "1", "0", "7"], {CRC_FAILED, "Read register failed: Invalid data"},
                 [write_request(1, 0, 7), read_request(1, 0)], id="rtu_write_reg_slave1_echoed"),
    pytest.param([WRITE_REG, "5", "0", "7"], {CRC_FAILED},
                 [write_request(5, 0, 7), read_request(5, 0)], id="rtu_write_reg_slave5_echoed"),
]


@pytest.mark.parametrize("command, lines, requests", ECHOES)
def test_echoing_line(command, lines, requests):
    with Slave("-f", "echo") as s:
        r = run(command[0], s.path, "9600", *command[1:])
        assert r.stdout.removesuffix("\n") in lines, r
        assert (r.stdout[-1:], r.stderr, r.status) == ("\n", "", 0)
        assert s.requests() == requests


# Whatever ran before, a run prints the answer to its own request or fails:
# never a reply that belongs to another request.
LATE_REPLIES = [
    # the first run (timing out), slave options, the next run's line
    pytest.param([READ_REG, "1", "4"], ["-f", "delay:600"], f"Read register failed: {TIMED_OUT}",
                 id="rtu_read_reg_1_4"),
    # Only the write is late: the read that follows is answered at once.
    pytest.param([WRITE_REG, "1", "4", "4444"], ["-F", "6", "-f", "delay:600"],
                 "Read register: 5555", id="rtu_write_reg_1_4_4444"),
]


@pytest.mark.parametrize("first, options, line", LATE_REPLIES)
def test_late_reply_after_a_time_out(first, options, line):
    with Slave("-r", "4=1111", "-r", "5=5555", *options) as s:
        r = run(first[0], s.path, "9600", *first[1:])
        assert r.stdout.endswith(f"failed: {TIMED_OUT}\n"), r
        # The guard after the time-out is part of the run's bound.
        assert r.elapsed >= RESPONSE_TIMEOUT + GUARD
        assert r.elapsed < RESPONSE_TIMEOUT + GUARD + SLACK
        assert run(READ_REG, s.path, "9600", "1", "5").stdout == line + "\n"


LATE = ["-f", "delay:300"]
STOPPED_RUNS = [
    # signal, command, slave faults, when the signal comes,
    # requests on the line, the next run's line
    pytest.param(signal.SIGTERM, [READ_REG, "1", "0"], LATE, "request", [read_request(1, 0)],
                 "Read register: 2222", id="read_SIGTERM"),
    pytest.param(signal.SIGINT, [READ_REG, "1", "0"], LATE, "request", [read_request(1, 0)],
                 "Read register: 2222", id="read_SIGINT"),
    pytest.param(signal.SIGHUP, [READ_REG, "1", "0"], LATE, "request", [read_request(1, 0)],
                 "Read register: 2222", id="read_SIGHUP"),
    pytest.param(signal.SIGTERM, [WRITE_REG, "1", "0", "3333"], LATE, "request",
                 [write_request(1, 0, 3333)], "Read register: 2222", id="write_SIGTERM"),
    pytest.param(signal.SIGINT, [WRITE_REG, "1", "0", "3333"], LATE, "request",
                 [write_request(1, 0, 3333)], "Read register: 2222", id="write_SIGINT"),
    # A write refused while it was being stopped.
    pytest.param(signal.SIGTERM, [WRITE_REG, "1", "0", "3333"],
                 ["-F", "6", "-f", "exception:3", *LATE], "request", [write_request(1, 0, 3333)],
                 "Read register: 2222", id="write_refused_SIGTERM"),
    pytest.param(signal.SIGTERM, [READ_REG, "1", "0"], ["-f", "delay:700"], "output",
                 [read_request(1, 0)], f"Read register failed: {TIMED_OUT}",
                 id="SIGTERM_after_output"),
]


@pytest.mark.parametrize("sig, command, faults, when, requests, next_line", STOPPED_RUNS)
def test_stopped_runs(sig, command, faults, when, requests, next_line):
    # Stopped while the slave takes its time: the exchange ends, nothing is
    # printed, no further request goes out, and the line's settings (a fresh
    # terminal's) are back. Stopped once a time-out is printed: the guard is
    # still kept, so the late reply reaches no later run.
    with Slave("-t", "-r", "0=1111", "-r", "1=2222", *faults) as s:
        before = line_settings(s.path)
        r = stopped_run(sig, command[0], s.path, "9600", *command[1:],
                        slave=s, after_output=when == "output")
        printed = f"Read register failed: {TIMED_OUT}\n" if when == "output" else ""
        assert (r.stdout, r.stderr, r.status) == (printed, "", -sig)
        assert s.requests() == requests
        assert line_settings(s.path) == before
        assert run(READ_REG, s.path, "9600", "1", "1").stdout == next_line + "\n"


@pytest.mark.parametrize("sig", [pytest.param(sig, id=f"{sig.name}_ignored")
                                 for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)])
def test_signals_ignored_at_start_stay_ignored(sig):
    # As under nohup: the run ends as it would have without the signal.
    with Slave("-r", "0=1111", "-f", "delay:300") as s:
        r = stopped_run(sig, READ_REG, s.path, "9600", "1", "0", slave=s, ignored=True)
        assert (r.stdout, r.stderr, r.status) == ("Read register: 1111\n", "", 0)


def test_stopped_while_waiting_for_the_line():
    with Slave() as s:
        fd = os.open(s.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            r = stopped_run(signal.SIGTERM, READ_REG, s.path, "9600", "1", "0", after=0.5)
        finally:
            os.close(fd)
        assert (r.stdout, r.status) == ("", -signal.SIGTERM)
        # It gives up at once, not when the 5 s for the lock are over.
        assert r.elapsed < 5.0
        assert s.requests() == []


def test_runs_stopped_in_a_loop():
    # As under timeout in a loop: each stopped run's reply comes after it was
    # told to stop, and the next run must not take it. The stop comes once
    # the request is on the line, however long the run took to start (under
    # qemu-user on a busy machine, more than timeout 0.2 gave it).
    with Slave("-r", "0=1111", "-r", "1=2222", "-f", "delay:300") as s:
        for _ in range(5):
            stopped = stopped_run(signal.SIGTERM, READ_REG, s.path, "9600", "1", "0", slave=s)
            assert (stopped.stdout, stopped.stderr) == ("", "")
            r = run(READ_REG, s.path, "9600", "1", "1")
            assert (r.stdout, r.stderr, r.status) == ("Read register: 2222\n", "", 0)
        assert s.requests() == [read_request(1, 0), read_request(1, 1)] * 5


# Two runs at once: without taking turns on the line, each run would print
# the other's register.


def test_runs_take_turns():
    with Slave("-r", "1=111", "-r", "2=222", "-f", "delay:100") as s:
        for _ in range(3):
            read, write = overlapping_runs(s, [READ_REG, s.path, "9600", "1", "1"],
                                           [WRITE_REG, s.path, "9600", "1", "2", "222"])
            assert read.stdout == "Read register: 111\n"
            assert write.stdout == "Read register: 222\n"


@pytest.mark.parametrize("options", [pytest.param(["-t"], id="fresh_line"),
                                     pytest.param([], id="raw_line")])
def test_a_waiting_run_keeps_its_settings(options):
    # Settings belong to the device: a run that configured the line while
    # another still talked would have them put back under it. On a line left
    # as a fresh terminal, that means canonical input, echo and 0a sent as
    # 0d 0a; on a raw one, the first run's speed.
    with Slave(*options, "-r", "10=111", "-r", "11=0", "-f", "delay:100") as s:
        before = line_settings(s.path)
        read, write = overlapping_runs(s, [READ_REG, s.path, "9600", "1", "10"],
                                       [WRITE_REG, s.path, "115200", "1", "11", "0x0a0a"])
        assert read.stdout == "Read register: 111\n"
        assert write.stdout == "Read register: 2570\n"
        assert s.requests() == [read_request(1, 10), write_request(1, 11, 0x0A0A, 115200),
                                read_request(1, 11, 115200)]
        assert line_settings(s.path) == before


def test_line_held_by_another_program():
    with Slave() as s:
        fd = os.open(s.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            r = run(READ_REG, s.path, "9600", "1", "0")
        finally:
            os.close(fd)
        assert (r.stdout, r.status) == ("Connection failed: " + os.strerror(errno.EBUSY), 255)
        assert r.elapsed >= 5.0
        assert r.elapsed < 5.0 + SLACK
        assert s.requests() == []
