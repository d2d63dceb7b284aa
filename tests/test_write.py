"""rtu_write_reg against the simulated slave: the write, the read-back and their failures."""

import unittest

from rig import (BROADCAST, READ_REG, SLACK, TIMED_OUT, TURNAROUND, WRITE_REG, Slave,
                 read_request, run, write_request)


class Write(unittest.TestCase):
    def test_request_bytes_are_the_published_frames(self):
        with Slave() as s:
            r = run(WRITE_REG, s.path, "9600", "1", "1", "3")
            self.assertEqual(r.stdout, "Read register: 3\n")
            self.assertEqual(s.requests(), ["9600 8N1 010600010003980b",
                                            "9600 8N1 010300010001d5ca"])

    def test_number_rules(self):
        cases = [
            # address, value, register and value on the line
            ("0", "0", 0, 0), ("0x10", "0x1A", 16, 26), ("7", "0X1a", 7, 26),
            ("1", "65541", 1, 5), ("1", "-1", 1, 0xFFFF), ("1", "0xFFFFFFFF", 1, 0xFFFF),
            ("1", "0x10000", 1, 0), ("1", "0x", 1, 0), ("1", "12abc", 1, 12),
            ("1", "010", 1, 10), ("1", "99999999999", 1, 0xFFFF),
            ("1", "-99999999999", 1, 0), ("0x10000", "9", 0, 9), ("-1", "9", 0xFFFF, 9),
        ]
        for address, value, line_address, line_value in cases:
            with self.subTest(address=address, value=value), Slave() as s:
                r = run(WRITE_REG, s.path, "19200", "1", address, value)
                self.assertEqual(r.stdout, f"Read register: {line_value}\n")
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.status, 0)
                self.assertEqual(s.requests(), [
                    write_request(1, line_address, line_value, 19200),
                    read_request(1, line_address, 19200),
                ])

    def test_failures(self):
        write, read = write_request(1, 4, 1000), read_request(1, 4)
        cases = [
            # function the fault hits, fault, line printed, requests on the line
            ("6", "exception:3", "Write register failed: Illegal data value", [write]),
            ("6", "exception:2", "Write register failed: Illegal data address", [write]),
            ("6", "echo-value", "Write register failed: Invalid data", [write]),
            ("6", "echo-address", "Write register failed: Invalid data", [write]),
            ("6", "bad-crc", "Write register failed: Invalid CRC", [write]),
            ("6", "other-slave", "Write register failed: Response not from requested slave",
             [write]),
            ("6", "function:16", "Write register failed: Invalid data", [write]),
            ("6", "silent", f"Write register failed: {TIMED_OUT}", [write]),
            ("6", "delay:800", f"Write register failed: {TIMED_OUT}", [write]),
            ("3", "exception:2", "Read register failed: Illegal data address", [write, read]),
            ("3", "bad-crc", "Read register failed: Invalid CRC", [write, read]),
            ("3", "silent", f"Read register failed: {TIMED_OUT}", [write, read]),
            ("3", "delay:800", f"Read register failed: {TIMED_OUT}", [write, read]),
        ]
        for function, fault, line, requests in cases:
            with self.subTest(function=function, fault=fault), \
                    Slave("-F", function, "-f", fault) as s:
                r = run(WRITE_REG, s.path, "9600", "1", "4", "1000")
                self.assertEqual(r.stdout, line + "\n")
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.status, 0)
                self.assertEqual(s.requests(), requests)

    def test_read_back_shows_what_the_slave_stored(self):
        with Slave("-f", "limit:100") as s:
            r = run(WRITE_REG, s.path, "9600", "1", "4", "500")
            self.assertEqual(r.stdout, "Read register: 100\n")
            self.assertEqual(r.status, 0)

    def test_broadcast_write_is_sent_once_and_not_waited_on(self):
        # The slaves carry it out without answering; the run keeps the line
        # quiet for the turnaround delay, then ends.
        for baud in ("9600", "115200"):
            with self.subTest(baud=baud), Slave() as s:
                r = run(WRITE_REG, s.path, baud, "0", "4", "321")
                self.assertEqual(r.stdout, BROADCAST)
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.status, 0)
                self.assertGreaterEqual(r.elapsed, TURNAROUND)
                self.assertLess(r.elapsed, TURNAROUND + SLACK)
                self.assertEqual(s.requests(), [write_request(0, 4, 321, int(baud))])
                self.assertEqual(run(READ_REG, s.path, "9600", "1", "4").stdout,
                                 "Read register: 321\n")


if __name__ == "__main__":
    unittest.main()
