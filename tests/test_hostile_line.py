"""A hostile line: noise, hang-ups, slow and stale replies, and two runs at once.

Every run must end with one of the documented lines, within the bounds the
0.5 s response and byte time-outs set.
"""

import errno
import fcntl
import os
import termios
import threading
import time
import unittest

from rig import (READ_REG, SLACK, TIMED_OUT, WRITE_REG, Slave, read_request, run,
                 write_request)


class HostileLine(unittest.TestCase):
    def test_cases(self):
        read = [READ_REG, "9600", "1", "0"]
        write = [WRITE_REG, "9600", "1", "0", "7"]
        cases = [
            # faults of the slave, command, line printed, protocol bound (s),
            # requests on the line (r: read, w: write)
            (["garbage:5000"], read, "Read register failed: Response not from requested slave",
             0.5, "r"),
            (["garbage:5000"], write, "Write register failed: Response not from requested slave",
             0.5, "w"),
            (["hangup"], read, "Read register failed: Connection reset by peer", 0.5, "r"),
            (["hangup"], write, "Write register failed: Connection reset by peer", 0.5, "w"),
            # 7 bytes, 6 gaps of 0.4 s each.
            (["trickle:400"], read, "Read register: 0", 2.4 + 0.5, "r"),
            # 8 bytes and then 7 bytes.
            (["trickle:400"], write, "Read register: 7", 2.8 + 2.4 + 1.0, "wr"),
            # 15 bytes: the count is wrong, but only the whole reply shows it.
            (["count:10", "trickle:400"], read, "Read register failed: Invalid data",
             5.6 + 0.5, "r"),
            (["split"], read, "Read register: 0", 0.5, "r"),
            (["split"], write, "Read register: 7", 1.0, "wr"),
            (["pause:400"], read, "Read register: 0", 0.9, "r"),
            (["pause:600"], read, f"Read register failed: {TIMED_OUT}", 1.0, "r"),
            # The write's reply again, ahead of the read-back's.
            (["leftover"], write, "Read register failed: Invalid data", 1.0, "wr"),
            # A write reply to the read: shorter than its layout, so it times out.
            (["function:6"], read, f"Read register failed: {TIMED_OUT}", 1.0, "r"),
            # A read reply to the write: its byte count makes the CRC land wrong.
            (["function:3"], write, "Write register failed: Invalid CRC", 0.5, "w"),
        ]
        for faults, command, line, bound, kinds in cases:
            args = [a for f in faults for a in ("-f", f)]
            with self.subTest(faults=faults, tool=os.path.basename(command[0])), \
                    Slave(*args) as s:
                r = run(command[0], s.path, *command[1:])
                self.assertEqual(r.stdout, line + "\n")
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.status, 0)
                self.assertLess(r.elapsed, bound + SLACK)
                expected = [read_request(1, 0) if k == "r" else write_request(1, 0, 7)
                            for k in kinds]
                self.assertEqual(s.requests()[:len(expected)], expected)
                self.assertEqual(len(s.requests()), len(expected))


def line_settings(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def overlapping_runs(slave, first, second):
    """Runs `first`, and `second` once the first has sent its request and
    waits for the reply; returns both results."""
    results = {}

    def go(name, args):
        results[name] = run(*args)

    thread = threading.Thread(target=go, args=("first", first))
    thread.start()
    before = len(slave.requests())
    deadline = time.monotonic() + 10
    while len(slave.requests()) == before and time.monotonic() < deadline:
        time.sleep(0.005)
    go("second", second)
    thread.join()
    return results["first"], results["second"]


class TwoRunsAtOnce(unittest.TestCase):
    """Without taking turns on the line, each run would print the other's register."""

    def test_runs_take_turns(self):
        with Slave("-r", "1=111", "-r", "2=222", "-f", "delay:100") as s:
            for _ in range(3):
                read, write = overlapping_runs(s, [READ_REG, s.path, "9600", "1", "1"],
                                               [WRITE_REG, s.path, "9600", "1", "2", "222"])
                self.assertEqual(read.stdout, "Read register: 111\n")
                self.assertEqual(write.stdout, "Read register: 222\n")

    def test_a_waiting_run_keeps_its_settings(self):
        # Settings belong to the device: a run that configured the line while
        # another still talked would have them put back under it. On a line
        # left as a fresh terminal, that means canonical input, echo and
        # 0a sent as 0d 0a; on a raw one, the first run's speed.
        cases = [
            # line, slave options
            ("fresh", ["-t"]),
            ("raw", []),
        ]
        for line, options in cases:
            with self.subTest(line=line), \
                    Slave(*options, "-r", "10=111", "-r", "11=0", "-f", "delay:100") as s:
                before = line_settings(s.path)
                read, write = overlapping_runs(
                    s, [READ_REG, s.path, "9600", "1", "10"],
                    [WRITE_REG, s.path, "115200", "1", "11", "0x0a0a"])
                self.assertEqual(read.stdout, "Read register: 111\n")
                self.assertEqual(write.stdout, "Read register: 2570\n")
                self.assertEqual(s.requests(), [read_request(1, 10),
                                                write_request(1, 11, 0x0A0A, 115200),
                                                read_request(1, 11, 115200)])
                self.assertEqual(line_settings(s.path), before)

    def test_line_held_by_another_program(self):
        with Slave() as s:
            fd = os.open(s.path, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                r = run(READ_REG, s.path, "9600", "1", "0")
            finally:
                os.close(fd)
            self.assertEqual(r.stdout, "Connection failed: " + os.strerror(errno.EBUSY))
            self.assertEqual(r.status, 255)
            self.assertGreaterEqual(r.elapsed, 5.0)
            self.assertLess(r.elapsed, 5.0 + SLACK)
            self.assertEqual(s.requests(), [])


if __name__ == "__main__":
    unittest.main()
