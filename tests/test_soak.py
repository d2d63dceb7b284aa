"""Soak: 1,000 alternating write-and-verify and read runs against one slave.

Every value must come back right, and neither the runs nor the slave may grow
in memory or descriptors from the first runs to the last.
"""

import os
import statistics
import subprocess
import tempfile
import unittest

from rig import EMULATOR, READ_REG, WRITE_REG, Slave

RUNS = int(os.environ.get("RTU_SOAK_RUNS", "1000"))


def run_measured(*command):
    """Runs a tool; returns its output, status and peak resident memory in KiB.

    GNU time measures the peak: a child of this interpreter would report the
    interpreter's own memory, which it starts with. A hung run is caught by
    the test's CTest time-out.
    """
    with tempfile.TemporaryDirectory() as tmp:
        peak_file = os.path.join(tmp, "peak")
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file,
                               *EMULATOR, *command], capture_output=True)
        with open(peak_file) as f:
            peak = int(f.read().split()[-1])
    return proc.stdout.decode(), proc.stderr.decode(), proc.returncode, peak


def slave_usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Soak(unittest.TestCase):
    def test_alternating_runs(self):
        with Slave() as s:
            peaks = []
            slave_before = None
            for i in range(RUNS):
                address = str(i % 100)
                value = (i * 7919) % 65536
                if i % 2 == 0:
                    out, err, status, peak = run_measured(WRITE_REG, s.path, "115200", "1",
                                                          address, str(value))
                    expected = f"Read register: {value}\n"
                    last_written = value
                else:
                    out, err, status, peak = run_measured(READ_REG, s.path, "115200", "1",
                                                          str((i - 1) % 100))
                    expected = f"Read register: {last_written}\n"
                self.assertEqual((out, err, status), (expected, "", 0), f"run {i}")
                peaks.append(peak)
                if i == 9:
                    slave_before = slave_usage(s.proc.pid)
            slave_after = slave_usage(s.proc.pid)

            # A run is a new process; its peak must not creep up over time.
            # Medians, because sanitizer and emulator runtimes vary a little
            # from run to run.
            early, late = statistics.median(peaks[:100]), statistics.median(peaks[-100:])
            self.assertLessEqual(late, max(early * 1.05, early + 64), (early, late))
            self.assertEqual(slave_after[1], slave_before[1], "slave descriptors")
            self.assertLessEqual(slave_after[0], slave_before[0] + 256, "slave memory (KiB)")


if __name__ == "__main__":
    unittest.main()
