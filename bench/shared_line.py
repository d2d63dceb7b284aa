#!/usr/bin/python3
"""Many loops sharing one line: how fairly the runs take turns.

LOOPS shell-like loops (threads, each running rtu_read_reg again and again)
read their own register on one simulated slave at BAUD for SECONDS. Prints
how many runs there were, how many gave up busy or printed a wrong value,
the longest and the median run (the wait for the line included), and how
often a run followed its own loop's previous run on the line.

    bench/shared_line.py BUILD_DIR [LOOPS [SECONDS [BAUD]]]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from modbus_rtu import start_slave  # noqa: E402


def main():
    build = sys.argv[1]
    loops = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    baud = sys.argv[4] if len(sys.argv) > 4 else "9600"
    read_reg = os.environ.get("RTU_READ_REG", os.path.join(build, "tool", "rtu_read_reg"))
    sim = os.path.join(build, "sim", "rtu_sim_slave")

    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "requests.log")
        regs = [a for i in range(loops) for a in ("-r", f"{i}={1000 + i}")]
        slave, path = start_slave(sim, "-p", "-l", log, *regs)
        end = time.monotonic() + seconds
        outcomes = []

        def loop(i):
            while time.monotonic() < end:
                start = time.monotonic()
                proc = subprocess.run([read_reg, path, baud, "1", str(i)],
                                      capture_output=True, text=True)
                outcomes.append((i, proc.stdout, time.monotonic() - start))

        threads = [threading.Thread(target=loop, args=(i,)) for i in range(loops)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        slave.terminate()
        slave.wait()
        with open(log) as f:
            order = [int(line.split()[2][4:8], 16) for line in f]

    busy = sum("Device or resource busy" in out for _, out, _ in outcomes)
    wrong = sum(out.startswith("Read register: ") and out != f"Read register: {1000 + i}\n"
                for i, out, _ in outcomes)
    times = [t for _, _, t in outcomes]
    own = sum(a == b for a, b in zip(order, order[1:]))
    print(f"{loops} loops, {seconds:g} s at {baud} baud: {len(outcomes)} runs, "
          f"{busy} busy, {wrong} wrong values, longest run {max(times):.3f} s, "
          f"median {statistics.median(times):.3f} s, "
          f"{100 * own / max(len(order) - 1, 1):.0f} % followed their own loop")


if __name__ == "__main__":
    main()
