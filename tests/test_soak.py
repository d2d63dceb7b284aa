"""Soak: 1,000 alternating write-and-verify and read runs against one slave.

Every value must come back right, no run may leave heap memory behind, and
neither the runs nor the slave may grow in memory or descriptors from the
first runs to the last.
"""

import os
import re
import subprocess
import tempfile

import pytest

from build_config import SANITIZED, SOAK_VALGRIND
from rig import EMULATOR, READ_REG, WRITE_REG, Slave, memcheck_problems

# How many runs, for a shorter soak by hand.
RUNS = int(os.environ.get("RTU_SOAK_RUNS", "1000"))


def anonymous_memory(tool, *args):
    """The anonymous memory, in KiB, of a run of TOOL while it waits for a
    slow slave's reply, past its set-up.

    Only anonymous memory: a run maps the cached pages around each file
    page it touches, so its whole resident size counts as much of its
    program, C library and emulator as the page cache holds, which other
    programs' reading changes (the peak moved by 130 KiB of 1500 so).
    Without address space randomization (setarch -R), which would move it
    too.
    """
    with Slave("-f", "delay:300") as s:
        proc = subprocess.Popen(["setarch", "-R", *EMULATOR, tool, s.path, *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            s.wait_for_request(0, running=lambda: proc.poll() is None)
            with open(f"/proc/{proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
        finally:
            proc.wait()


def memory_of_each_kind():
    """A read's and a write-and-verify's anonymous memory (anonymous_memory())."""
    return [anonymous_memory(READ_REG, "115200", "1", "0"),
            anonymous_memory(WRITE_REG, "115200", "1", "0", "7")]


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
    before = memory_of_each_kind()
    with Slave(env=slave_environment()) as s:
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
                r = subprocess.run([*EMULATOR, *command], capture_output=True)
                out, err, status = r.stdout.decode(), r.stderr.decode(), r.returncode
            assert (out, err, status) == (expected, "", 0), f"run {i}"
            if i == 9:
                slave_before = slave_usage(s.proc.pid)
        slave_after = slave_usage(s.proc.pid)

        assert slave_after[1] == slave_before[1], "slave descriptors"
        assert slave_after[0] <= slave_before[0] + 256, "slave memory (KiB)"
    # A run is a new process: only what the runs leave behind on the
    # machine could make a later one hold more.
    after = memory_of_each_kind()
    assert all(a <= max(b * 1.05, b + 64) for a, b in zip(after, before)), (before, after)
