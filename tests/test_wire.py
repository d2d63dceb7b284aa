"""The wire as the Modbus serial-line standard has it: 3.5 characters of
silence between frames, and broadcasts that no slave answers.

The simulated slave here paces its replies at the client's baud and ignores
a request that follows the previous frame on the line too soon, as a strict
slave or a slow RS-485 turnaround does.
"""

import signal
import unittest

from rig import (BROADCAST, BUSY, READ_REG, SLACK, TURNAROUND, WRITE_REG, Slave,
                 broadcast_hold, read_request, run, shell, silent_interval, stopped_run,
                 write_request)

STRICT = ("-p", "-S")


class Silence(unittest.TestCase):
    def assert_silences(self, slave, baud=None):
        """Every request follows 3.5 characters of silence at its own speed
        (or at `baud`, where all are at one speed)."""
        # The first request follows no frame of this slave's line.
        silences = slave.silences()
        self.assertIsNone(silences[0])
        for request, silence in zip(slave.requests()[1:], silences[1:]):
            speed = baud or int(request.split()[0])
            self.assertGreaterEqual(silence, silent_interval(speed), request)

    def test_write_and_verify(self):
        cases = [
            # baud argument, speed the line runs at
            (1200, 1200), (2400, 2400), (4800, 4800),
            (9600, 9600), (19200, 19200), (38400, 38400), (115200, 115200),
            # A rate libmodbus has no setting for runs at 9600, and so does
            # its silence.
            (14400, 9600),
        ]
        for baud, line_baud in cases:
            with self.subTest(baud=baud), Slave(*STRICT) as s:
                r = run(WRITE_REG, s.path, str(baud), "1", "10", "0x0a0d")
                self.assertEqual(r.stdout, "Read register: 2573\n")
                self.assertEqual(r.status, 0)
                self.assertEqual(s.requests(), [write_request(1, 10, 0x0A0D, line_baud),
                                                read_request(1, 10, line_baud)])
                self.assert_silences(s, line_baud)

    def test_alternating_speeds(self):
        # A slow run right after a fast one needs its own, longer, silence.
        loop = ("for v in 1 2 3 4 5 6; do $read_reg {path} 115200 1 4; "
                '$write_reg {path} 9600 1 4 "$v"; done')
        with Slave(*STRICT, "-r", "4=0") as s:
            r = shell(loop.format(path=s.path))
            self.assertEqual(r.stdout, "".join(f"Read register: {v - 1}\nRead register: {v}\n"
                                               for v in range(1, 7)))
            self.assertEqual(r.status, 0)
            self.assertEqual(len(s.requests()), 18)
            self.assert_silences(s)

    def test_after_a_stopped_run(self):
        # The stopped run finishes its exchange; the next one, at another
        # speed, still waits for its own silence.
        for sig in (signal.SIGTERM, signal.SIGINT):
            # The write's reply is late, so the signal comes during its exchange.
            with self.subTest(signal=sig.name), \
                    Slave(*STRICT, "-r", "4=44", "-F", "6", "-f", "delay:300") as s:
                r = stopped_run(sig, WRITE_REG, s.path, "115200", "1", "4", "45", slave=s)
                self.assertEqual((r.stdout, r.status), ("", -sig))
                self.assertEqual(run(READ_REG, s.path, "9600", "1", "4").stdout,
                                 "Read register: 45\n")
                self.assertEqual(s.requests(), [write_request(1, 4, 45, 115200),
                                                read_request(1, 4)])
                self.assert_silences(s)

    def test_runs_back_to_back_from_a_shell_loop(self):
        loop = ('for v in 1 2 3 4 5; do $write_reg {path} {baud} 1 4 "$v"; '
                "$write_reg {path} {baud} 1 4 7 >/dev/null; done")
        for baud in (9600, 115200):
            with self.subTest(baud=baud), Slave(*STRICT, "-r", "4=0") as s:
                r = shell(loop.format(path=s.path, baud=baud))
                # Each pass writes v and prints it, then writes 7 unseen.
                self.assertEqual(r.stdout, "".join(f"Read register: {v}\n"
                                                   for v in range(1, 6)))
                self.assertEqual(r.status, 0)
                self.assertEqual(len(s.requests()), 20)
                self.assert_silences(s, baud)

    def test_read_after_a_faulty_reply(self):
        # An exception reply is a frame too: the next run waits after it.
        with Slave(*STRICT, "-F", "6", "-f", "exception:3") as s:
            self.assertEqual(run(WRITE_REG, s.path, "9600", "1", "4", "5").stdout,
                             "Write register failed: Illegal data value\n")
            self.assertEqual(run(READ_REG, s.path, "9600", "1", "4").stdout,
                             "Read register: 0\n")
            self.assert_silences(s, 9600)

    def assert_after_broadcast(self, silence, baud):
        """The next run's request follows the broadcast's hold and its own
        silence, as the slave measured it: the slave notes the end of a
        request it does not answer late on a loaded machine."""
        self.assertGreaterEqual(silence, broadcast_hold(baud) + silent_interval(baud) - BUSY)

    def test_broadcast_write(self):
        for baud in (9600, 115200):
            with self.subTest(baud=baud), Slave(*STRICT) as s:
                r = run(WRITE_REG, s.path, str(baud), "0", "4", "321")
                self.assertEqual(r.stdout, BROADCAST)
                self.assertEqual(r.status, 0)
                self.assertGreaterEqual(r.elapsed, TURNAROUND)
                self.assertLess(r.elapsed, TURNAROUND + SLACK)
                # Carried out, not answered, and nothing else on the wire.
                self.assertEqual(s.requests(), [write_request(0, 4, 321, baud)])
                self.assertEqual(run(READ_REG, s.path, str(baud), "1", "4").stdout,
                                 "Read register: 321\n")
                self.assert_after_broadcast(s.silences()[1], baud)

    def test_broadcasts_in_a_row(self):
        # Each run keeps the turnaround before it lets the next one go.
        loop = "".join(f'$write_reg {{path}} {{baud}} 0 4 {v}; ' for v in range(1, 7))
        for baud in (9600, 115200):
            with self.subTest(baud=baud), Slave(*STRICT) as s:
                r = shell(loop.format(path=s.path, baud=baud))
                self.assertEqual(r.stdout, BROADCAST * 6)
                self.assertEqual(r.status, 0)
                self.assertEqual(s.requests(), [write_request(0, 4, v, baud)
                                                for v in range(1, 7)])
                for silence in s.silences()[1:]:
                    self.assert_after_broadcast(silence, baud)


if __name__ == "__main__":
    unittest.main()
