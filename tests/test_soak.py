"""Soak: 1,000 alternating write-and-verify and read runs against one slave.

Every value must come back right, no run may leave heap memory behind, and
neither the runs nor the slave may grow in memory or descriptors from the
first runs to the last.
"""

import os
import re
import statistics
import subprocess
import tempfile

import pytest

from build_config import SANITIZED, SOAK_VALGRIND
from rig import EMULATOR, READ_REG, WRITE_REG, Slave, memcheck_problems

# How many runs, for a shorter soak by hand.
RUNS = int(os.environ.get("RTU_SOAK_RUNS", "1000"))


def run_measured(*command):
    """Runs a tool; returns its output, status and peak resident memory in KiB.

    GNU time measures the peak: a child of this interpreter would report the
    interpreter's own memory, which it starts with. The run starts without
    address space randomization (setarch -R), which otherwise moves its peak
    from run to run. A hung run is caught by the test's time-out.
    """
    with tempfile.TemporaryDirectory() as tmp:
        peak_file = os.path.join(tmp, "peak")
        proc = subprocess.run(["setarch", "-R", "/usr/bin/time", "-f", "%M", "-o", peak_file,
                               *EMULATOR, *command], capture_output=True)
        with open(peak_file) as f:
            peak = int(f.read().split()[-1])
    return proc.stdout.decode(), proc.stderr.decode(), proc.returncode, peak


def run_memcheck(*command):
    """Runs a tool under valgrind's memcheck; returns its output and status
    and what valgrind found wrong: memory errors, leaks, descriptors left
    open, and any heap block still in use at exit, reachable or not."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "memcheck.log")
        proc = subprocess.run([SOAK_VALGRIND, "--leak-check=full", "--track-fds=yes",
                               f"--log-file={log}", *command], capture_output=True)
        with open(log) as f:
            text = f.read()
    problems = memcheck_problems(text)
    in_use = re.search(r"in use at exit: ([0-9,]+) bytes", text)
    if not in_use:
        problems.append("no heap summary")
    elif in_use.group(1) != "0":
        problems.append(f"{in_use.group(1)} heap bytes in use at exit")
    return proc.stdout.decode(), proc.stderr.decode(), proc.returncode, problems


def slave_usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def slave_environment():
    """Built with AddressSanitizer, the slave keeps freed memory in a
    quarantine before reusing it, and with clang 15 and later moves stack
    frames to the heap to catch their use after return, so its resident
    memory grew with every request it answered, leak or none (by 588 KiB
    over the soak with clang 19's runtime, by 0 with neither); only memory
    it keeps grows then."""
    if not SANITIZED:
        return None
    asan = os.environ.get("ASAN_OPTIONS")
    return dict(os.environ, ASAN_OPTIONS=f"{asan + ':' if asan else ''}"
                "quarantine_size_mb=0:detect_stack_use_after_return=0")


@pytest.mark.timeout(900)
def test_alternating_runs():
    # The first and the last write and read run under memcheck, where it
    # can: four runs of half a second each, where the others take 5 ms.
    checked = {0, 1, RUNS - 2, RUNS - 1} if SOAK_VALGRIND else set()
    with Slave(env=slave_environment()) as s:
        peaks = []
        slave_before = None
        for i in range(RUNS):
            address = str(i % 100)
            value = (i * 7919) % 65536
            if i % 2 == 0:
                command = [WRITE_REG, s.path, "115200", "1", address, str(value)]
                expected = f"Read register: {value}\n"
                last_written = value
            else:
                command = [READ_REG, s.path, "115200", "1", str((i - 1) % 100)]
                expected = f"Read register: {last_written}\n"
            if i in checked:
                out, err, status, problems = run_memcheck(*command)
                assert problems == [], f"run {i} under memcheck"
            else:
                out, err, status, peak = run_measured(*command)
                peaks.append(peak)
            assert (out, err, status) == (expected, "", 0), f"run {i}"
            if i == 9:
                slave_before = slave_usage(s.proc.pid)
        slave_after = slave_usage(s.proc.pid)

        # A run is a new process; its peak must not creep up over time.
        # With address space randomization a run's peak varied with where
        # it put the mappings (natively from 1500 to 1690 KiB on Debian 12,
        # 1588 to 1800 on Debian 13, where two blocks' lowest tenths were
        # 1562 and 1640); without it, 100 runs had one peak. The blocks'
        # lowest tenths are compared still: growth in every run moves them
        # as much as the median.
        early = statistics.quantiles(peaks[:100], n=10)[0]
        late = statistics.quantiles(peaks[-100:], n=10)[0]
        assert late <= max(early * 1.05, early + 64), (early, late)
        assert slave_after[1] == slave_before[1], "slave descriptors"
        assert slave_after[0] <= slave_before[0] + 256, "slave memory (KiB)"
