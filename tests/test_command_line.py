"""Command lines that end before any request: usage, refusals and set-up failures."""

import errno
import os
import re
import tempfile
import threading
import unittest

from rig import (MEMCHECK, READ_REG, READ_USAGE, WRITE_REG, WRITE_USAGE, Slave, read_request,
                 run, write_request)

SLAVE_REFUSED = {
    READ_REG: "Invalid slave number: a read needs one slave, give 1 to 247 in decimal\n",
    WRITE_REG: "Invalid slave number: give 0 to 247 in decimal\n",
}


class Usage(unittest.TestCase):
    def test_wrong_argument_count(self):
        cases = [
            (READ_REG, READ_USAGE, []),
            (READ_REG, READ_USAGE, ["/dev/null", "9600", "1"]),
            (READ_REG, READ_USAGE, ["/dev/null", "9600", "1", "0", "0"]),
            (WRITE_REG, WRITE_USAGE, ["/dev/null", "9600", "1", "0"]),
            (WRITE_REG, WRITE_USAGE, ["/dev/null", "9600", "1", "0", "0", "0"]),
        ]
        for tool, usage, args in cases:
            with self.subTest(tool=tool, args=args):
                r = run(tool, *args)
                self.assertEqual(r.stdout, usage.format(tool))
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.status, 255)


class Refused(unittest.TestCase):
    """Arguments refused before the device is opened: nothing reaches the line."""

    def test_refusals(self):
        long_path = "/dev/" + "x" * 195  # 200 characters: one too many
        refused_slaves = [
            "0x01", "0X1", "", "abc", "-", "248", "-1", "99999999999",
            # One sign at most: any of these taken as 0 would be a broadcast.
            "--1", "+-1", "-+1", "+0x1", "-0x0",
        ]
        cases = [
            # slave argument, device, expected line (None: the slave refusal)
            *((slave, None, None) for slave in refused_slaves),
            ("1", long_path, "Device path too long: at most 199 characters\n"),
        ]
        for tool, extra in ((READ_REG, []), (WRITE_REG, ["5"])):
            for slave, device, expected in cases:
                with self.subTest(tool=tool, slave=slave, device=device), Slave() as s:
                    r = run(tool, device or s.path, "9600", slave, "0", *extra)
                    self.assertEqual(r.stdout, expected or SLAVE_REFUSED[tool])
                    self.assertEqual(r.stderr, "")
                    self.assertEqual(r.status, 255)
                    self.assertEqual(s.requests(), [])

    def test_read_of_broadcast_address_is_refused(self):
        # Every slave would answer a broadcast read at once.
        for slave in ("0", "00", "+0", "-0"):
            with self.subTest(slave=slave), Slave() as s:
                r = run(READ_REG, s.path, "9600", slave, "0")
                self.assertEqual(r.stdout, SLAVE_REFUSED[READ_REG])
                self.assertEqual(r.status, 255)
                self.assertEqual(s.requests(), [])

    def test_longest_device_path_is_opened(self):
        # 199 characters fit: a link of that length to the slave's terminal
        # reaches the slave whole.
        with Slave() as s, tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "")
            path += "y" * (199 - len(path))
            os.symlink(s.path, path)
            r = run(READ_REG, path, "9600", "1", "0")
            self.assertEqual((r.stdout, r.status), ("Read register: 0\n", 0))
            self.assertEqual(s.requests(), [read_request(1, 0)])

    def test_slave_with_trailing_text_keeps_decimal_rule(self):
        # Leading white space is any the C library's isspace() knows.
        for slave in ("1abc", " 1", "\t1", "\n1", "\v1", "\f1", "\r1", " \t\n1", "+1",
                      "001"):
            with self.subTest(slave=slave), Slave() as s:
                r = run(READ_REG, s.path, "9600", slave, "0")
                self.assertEqual(r.stdout, "Read register: 0\n")
                self.assertEqual(r.status, 0)
                self.assertEqual(len(s.requests()), 1)
                self.assertTrue(s.requests()[0].split()[2].startswith("01"))


class SetUpFailure(unittest.TestCase):
    def test_set_up_failures(self):
        empty = "The device string is empty\n"
        zero = "The baud rate value must not be zero\n"
        no_context = "Unable to create the libmodbus context"
        cases = [
            # device, baud, stdout, stderr
            ("", "9600", no_context, empty),
            ("/dev/null", "0", no_context, zero),
            ("/dev/null", "fast", no_context, zero),
            ("/dev/null", "0x2580", no_context, zero),
            ("", "0", no_context, empty),
            ("/nonexistent/ttyUSB0", "9600",
             "Connection failed: " + os.strerror(errno.ENOENT), ""),
            ("/dev/null", "9600", "Connection failed: " + os.strerror(errno.ENOTTY), ""),
        ]
        for tool, extra in ((READ_REG, []), (WRITE_REG, ["7"])):
            for device, baud, stdout, stderr in cases:
                with self.subTest(tool=tool, device=device, baud=baud):
                    r = run(tool, device, baud, "1", "0", *extra)
                    self.assertEqual(r.stdout, stdout)
                    self.assertEqual(r.stderr, stderr)
                    self.assertEqual(r.status, 255)


class LostOutput(unittest.TestCase):
    """A line that cannot be written is never reported as success."""

    def test_every_line_kind_on_a_full_disk(self):
        cases = [
            # tool, slave fault, arguments after the tool, status, library text on stderr
            (READ_REG, None, ["{tty}", "9600", "1", "0"], 1, ""),
            (READ_REG, "silent", ["{tty}", "9600", "1", "0"], 1, ""),
            (WRITE_REG, None, ["{tty}", "9600", "1", "0", "7"], 1, ""),
            (WRITE_REG, "exception:3", ["{tty}", "9600", "1", "0", "7"], 1, ""),
            (WRITE_REG, None, ["{tty}", "9600", "0", "0", "7"], 1, ""),
            (READ_REG, None, ["{tty}", "9600", "1"], 255, ""),
            (WRITE_REG, None, ["{tty}", "9600", "1", "0"], 255, ""),
            (READ_REG, None, ["{tty}", "9600", "0x1", "0"], 255, ""),
            (READ_REG, None, ["", "9600", "1", "0"], 255, "The device string is empty\n"),
            (WRITE_REG, None, ["/nonexistent/tty", "9600", "1", "0", "7"], 255, ""),
            (READ_REG, None, ["/dev/" + "x" * 195, "9600", "1", "0"], 255, ""),
        ]
        full = os.strerror(errno.ENOSPC)
        for tool, fault, args, status, library in cases:
            with self.subTest(tool=tool, fault=fault, args=args), \
                    Slave(*(["-f", fault] if fault else [])) as s:
                r = run(tool, *[a.format(tty=s.path) for a in args], stdout="/dev/full")
                self.assertEqual(r.stderr,
                                 f"{library}{tool}: cannot write standard output: {full}\n")
                self.assertEqual(r.status, status)

    @unittest.skipIf(MEMCHECK, "valgrind gives its client a standard output of its own")
    def test_closed_output_keeps_the_result_off_the_line(self):
        # The device must not be opened in standard output's place.
        closed = os.strerror(errno.EBADF)
        for tool, extra, requests in ((READ_REG, [], 1), (WRITE_REG, ["7"], 2)):
            with self.subTest(tool=tool), Slave() as s:
                r = run(tool, s.path, "9600", "1", "0", *extra, stdout=None)
                self.assertEqual(r.stderr, f"{tool}: cannot write standard output: {closed}\n")
                self.assertEqual(r.status, 1)
                self.assertEqual(len(s.requests()), requests)

    @unittest.skipIf(MEMCHECK, "valgrind gives its client a standard error of its own")
    def test_closed_error_output_keeps_the_message_off_the_line(self):
        # With standard error closed, the device must not be opened in its
        # place, or the message about the full disk would go out on the bus.
        for tool, extra, requests in ((READ_REG, [], [read_request(1, 0)]),
                                      (WRITE_REG, ["7"], [write_request(1, 0, 7),
                                                          read_request(1, 0)])):
            with self.subTest(tool=tool), Slave() as s:
                r = run(tool, s.path, "9600", "1", "0", *extra, stdout="/dev/full", stderr=None)
                self.assertEqual((r.stderr, r.status), ("", 1))
                # The slave has taken in all of the run's bytes once it has
                # the next run's request.
                run(READ_REG, s.path, "9600", "1", "0")
                self.assertEqual(s.requests(), requests + [read_request(1, 0)])

    def test_reader_gone(self):
        # A closed pipe is reported as any lost output, not by SIGPIPE.
        broken = os.strerror(errno.EPIPE)
        for tool, extra in ((READ_REG, []), (WRITE_REG, ["7"])):
            with self.subTest(tool=tool), Slave() as s:
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    r = run(tool, s.path, "9600", "1", "0", *extra, stdout=writer)
                finally:
                    os.close(writer)
                self.assertEqual(r.stderr, f"{tool}: cannot write standard output: {broken}\n")
                self.assertEqual(r.status, 1)

    def test_terminal_hung_up_during_the_run(self):
        # The result line fails when it is written, not when it is flushed.
        hung_up = os.strerror(errno.EIO)
        for tool, extra in ((READ_REG, []), (WRITE_REG, ["7"])):
            with self.subTest(tool=tool), Slave("-f", "delay:300") as s:
                master, terminal = os.openpty()
                results = []
                thread = threading.Thread(target=lambda: results.append(
                    run(tool, s.path, "9600", "1", "0", *extra, stdout=terminal)))
                thread.start()
                s.wait_for_request(0)
                os.close(terminal)
                os.close(master)
                thread.join()
                r = results[0]
                self.assertEqual(r.stderr, f"{tool}: cannot write standard output: {hung_up}\n")
                self.assertEqual(r.status, 1)


MAN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool")


def man_output_lines(tool):
    """The OUTPUT section's lines of a tool's man page: (text, whole), where
    a line that is not whole goes on with a variable part."""
    with open(os.path.join(MAN_DIR, f"{os.path.basename(tool)}.1")) as f:
        page = f.read()
    section = page[page.index(".Sh OUTPUT"):page.index(".Sh EXIT STATUS")]
    lines = []
    for text, rest in re.findall(r'^\.It Li "((?:[^"\\]|\\.)*)"(.*)$', section, re.M):
        text = text.replace("\\ ", " ").replace("\\&", "")
        lines.append((text, "Ns Ar" not in rest))
    return lines


class ManPageOutput(unittest.TestCase):
    """Every output line a man page shows is one the program prints."""

    def printed_lines(self, tool, extra):
        """What the tool prints in every situation that can be brought about."""
        # Usage, refusals and set-up failures once; then, against a slave that
        # answers, one that does not, and one that answers only the write: a
        # read or a write-and-verify, and a broadcast write.
        runs = [[], ["{tty}"]] + [[device, "9600", slave, "0", *extra] for device, slave in
                                  (("{tty}", "0x1"), ("x" * 200, "1"), ("", "1"),
                                   ("/nonexistent/tty", "1"))]
        slaves = [[], ["-f", "silent"], ["-F", "3", "-f", "silent"]]
        lines = set()
        for faults in slaves:
            with Slave(*faults) as s:
                commands = runs + [["{tty}", "9600", "1", "0", *extra]]
                if extra:
                    commands.append(["{tty}", "9600", "0", "0", *extra])
                for args in commands:
                    r = run(tool, *[a.format(tty=s.path) for a in args])
                    lines.update(r.stdout.replace(tool, os.path.basename(tool)).split("\n"))
            runs = []
        return lines

    def test_lines(self):
        for tool, extra in ((READ_REG, []), (WRITE_REG, ["7"])):
            printed = self.printed_lines(tool, extra)
            for text, whole in man_output_lines(tool):
                # Only a C library out of memory prints this one.
                if text == "Failed to compile regex":
                    continue
                with self.subTest(tool=os.path.basename(tool), line=text):
                    if whole:
                        self.assertIn(text, printed)
                    else:
                        self.assertTrue(any(p.startswith(text) for p in printed), printed)


if __name__ == "__main__":
    unittest.main()
