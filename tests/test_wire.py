"""The wire as the Modbus serial-line standard has it: 3.5 characters of
silence between frames, and broadcasts that no slave answers.

The simulated slave here paces its replies at the client's baud and ignores
a request that follows the previous frame on the line too soon, as a strict
slave or a slow RS-485 turnaround does.
"""

import subprocess
import unittest

from rig import (BROADCAST, EMULATOR, READ_REG, RUN_DEADLINE, SLACK, TURNAROUND, WRITE_REG,
                 Slave, read_request, run, silent_interval, write_request)

STRICT = ("-p", "-S")


class Silence(unittest.TestCase):
    def assert_silences(self, slave, baud):
        # The first request follows no frame of this slave's line.
        silences = slave.silences()
        self.assertIsNone(silences[0])
        for silence in silences[1:]:
            self.assertGreaterEqual(silence, silent_interval(baud))

    def test_write_and_verify(self):
        for baud in (9600, 115200):
            with self.subTest(baud=baud), Slave(*STRICT) as s:
                r = run(WRITE_REG, s.path, str(baud), "1", "10", "0x0a0d")
                self.assertEqual(r.stdout, "Read register: 2573\n")
                self.assertEqual(r.status, 0)
                self.assertEqual(s.requests(), [write_request(1, 10, 0x0A0D, baud),
                                                read_request(1, 10, baud)])
                self.assert_silences(s, baud)

    def test_runs_back_to_back_from_a_shell_loop(self):
        loop = 'for v in 1 2 3 4 5; do "$@" "$v"; "$@" 7 >/dev/null; done'
        for baud in (9600, 115200):
            with self.subTest(baud=baud), Slave(*STRICT, "-r", "4=0") as s:
                proc = subprocess.run(
                    ["sh", "-c", loop, "sh", *EMULATOR, WRITE_REG, s.path, str(baud), "1",
                     "4"], capture_output=True, text=True, timeout=RUN_DEADLINE * 10)
                # Each pass writes v and prints it, then writes 7 unseen.
                self.assertEqual(proc.stdout, "".join(f"Read register: {v}\n"
                                                      for v in range(1, 6)))
                self.assertEqual(proc.returncode, 0)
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
                self.assertGreaterEqual(s.silences()[1], TURNAROUND)


if __name__ == "__main__":
    unittest.main()
