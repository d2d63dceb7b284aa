#!/usr/bin/python3
"""Per-run cost of rtu_read_reg and rtu_write_reg next to the floor.

Runs one read and one write-and-verify against the simulated slave on a
pseudo-terminal for each contender: the register tools, a minimal termios
program (the floor: bare, and keeping the tools' 3.5 characters of silence
after every reply, the baseline of every ratio), mbpoll (as it is, and with
its deliberate 20 ms wait after connecting skipped), and a pymodbus one-shot
client, all at 115200 baud; the floors and the tools at 9600 too, for what the
silence costs. Measures wall time per run (hyperfine, in interleaved
batches), user-space instructions (callgrind), peak memory, stripped size and
shared libraries, and prints the tables and writes them to bench/RESULTS.md.

    bench/bench.py BUILD_DIR
"""

import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections import namedtuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from modbus_rtu import silent_interval, start_slave as start_simulated_slave  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BAUD = "115200"
SLOW_BAUD = "9600"
ADDRESS = "5"
VALUE = "4660"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "10"))
RUNS_PER_ROUND = int(os.environ.get("BENCH_RUNS", "30"))

# The floors, and the baseline of the ratios at each baud.
BARE_FLOOR = "floor (termios)"
FLOOR = "floor (termios), t3.5 silence"
TOOLS = "rtu_read_reg / rtu_write_reg"

Contender = namedtuple("Contender", "name baud read write env files")


def contenders(build, dev, baud):
    """Everyone at the given baud: the read and write commands, their
    environment, and the files for the size."""
    floors = [(BARE_FLOOR, os.path.join(build, "bench", "rtu_floor")),
              (FLOOR, os.path.join(build, "bench", "rtu_floor_silence"))]
    read_reg = os.path.join(build, "tool", "rtu_read_reg")
    write_reg = os.path.join(build, "tool", "rtu_write_reg")
    shim = os.path.join(build, "bench", "skip_20ms_sleep.so")
    mbpoll = shutil.which("mbpoll")
    mb = [mbpoll, "-m", "rtu", "-a", "1", "-0", "-r", ADDRESS, "-1", "-b", baud, "-P",
          "none", "-t", "4", "-o", "0.5"]
    py = ["/usr/bin/python3", os.path.join(ROOT, "bench", "pymodbus_client.py"), dev, baud,
          "1", ADDRESS]
    return [Contender(name, baud, [floor, dev, baud, "1", ADDRESS],
                      [floor, dev, baud, "1", ADDRESS, VALUE], {}, [floor])
            for name, floor in floors] + [
        Contender(TOOLS, baud, [read_reg, dev, baud, "1", ADDRESS],
                  [write_reg, dev, baud, "1", ADDRESS, VALUE], {}, [read_reg, write_reg]),
        Contender("mbpoll", baud, mb + ["-c", "1", dev], mb + [dev, VALUE], {}, [mbpoll]),
        Contender("mbpoll, 20 ms wait skipped", baud, mb + ["-c", "1", dev], mb + [dev, VALUE],
                  {"LD_PRELOAD": shim}, [mbpoll]),
        Contender("pymodbus", baud, py, py + [VALUE], {}, ["/usr/bin/python3"]),
    ]


def start_slave(build):
    return start_simulated_slave(os.path.join(build, "sim", "rtu_sim_slave"), "-r",
                                 f"{ADDRESS}={VALUE}")


def check_output(name, command, env):
    out = subprocess.run(command, capture_output=True, text=True,
                         env=dict(os.environ, **env)).stdout
    if not (f"Read register: {VALUE}" in out or f"]: \t{VALUE}" in out
            or "Written 1 references" in out):
        sys.exit(f"{name}: unexpected output {out!r}")


def wall_times(command, env, tmp):
    """Seconds per run, from one hyperfine batch."""
    export = os.path.join(tmp, "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs",
                    str(RUNS_PER_ROUND), "--export-json", export, "--", " ".join(command)],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, **env))
    with open(export) as f:
        return json.load(f)["results"][0]["times"]


def callgrind(command, env, tmp):
    """Instructions of one run, and the output file for the breakdown."""
    out = os.path.join(tmp, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
                   check=True, capture_output=True, env=dict(os.environ, **env))
    with open(out) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    return total, out


def annotated(out, *options):
    """(instructions, function, object) for each line callgrind_annotate prints."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", *options, out],
                          capture_output=True, text=True, check=True).stdout
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) (?:\([^)]*\)\s+)?[^:\s]*:(.+) \[(.*)\]$", line)
        if m:
            # C++ names come with their parameters.
            yield int(m.group(1).replace(",", "")), m.group(2).split("(")[0], m.group(3)


OWN_FUNCTIONS = ("main", "is_hex_string", "decimal_int", "hex_or_decimal_int", "is_valid_slave",
                 "lock_line", "silent_interval_us", "hold_line", "note_reply",
                 "wait_for_silence", "broadcast_write_register", "write_step",
                 "hold_standard_fds", "checked_exit")


def breakdown(out):
    """Instructions of the loader, the regular expressions, libmodbus and our code."""
    inclusive = {}
    for n, function, _ in annotated(out, "--inclusive=yes"):
        inclusive.setdefault(function, n)
    loader = own = 0
    for n, function, obj in annotated(out):
        if "ld-linux" in obj:
            loader += n
        elif function in OWN_FUNCTIONS:
            own += n
    regex = sum(inclusive.get(f, 0) for f in ("regcomp", "regexec", "regfree"))
    libmodbus = sum(v for k, v in inclusive.items() if k.startswith("modbus_"))
    return {"loader": loader, "regex": regex, "libmodbus": libmodbus, "own": own}


def peak_kib(command, env, tmp):
    out = os.path.join(tmp, "time.out")
    peaks = []
    for _ in range(5):
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, *command],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, **env), check=True)
        with open(out) as f:
            peaks.append(int(f.read().split()[-1]))
    return statistics.median(peaks)


def stripped_size(path, tmp):
    copy = os.path.join(tmp, "stripped")
    subprocess.run(["strip", "-o", copy, path], check=True)
    return os.path.getsize(copy)


def shared_libraries(path):
    out = subprocess.run([path], env={"LD_TRACE_LOADED_OBJECTS": "1"}, capture_output=True,
                         text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines()
                  if line.strip() and "linux-vdso" not in line)


def median_spread(times):
    q = statistics.quantiles(times, n=4)
    return statistics.median(times), q[2] - q[0]


def table(header, rows):
    """A Markdown table: the header's cells, then a row of cells each."""
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] + [
        "| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]


def wire_table():
    # 8N1: 10 bits a character. Requests are 8 bytes; a read reply 7, a write reply 8.
    rows = [("read", 8, 7, 1), ("write-and-verify", 16, 15, 2),
            ("mbpoll write (no read-back)", 8, 8, 1)]
    cells = []
    for name, sent, received, replies in rows:
        line = [(sent + received) * 10 / baud for baud in (9600, 115200)]
        silence = [replies * silent_interval(baud) for baud in (9600, 115200)]
        cells.append([name, sent, received, replies, f"{line[0] * 1e3:.1f} ms",
                      f"{line[1] * 1e3:.2f} ms", f"{(line[0] + silence[0]) * 1e3:.1f} ms",
                      f"{(line[1] + silence[1]) * 1e3:.2f} ms"])
    return table(["Exchange", "Bytes sent", "Bytes received", "Replies", "Line time at 9600",
                  "at 115200", "With a t3.5 after each reply, at 9600", "at 115200"], cells)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    slave, dev = start_slave(build)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            results = measure(build, dev, tmp)
    finally:
        slave.terminate()
        slave.wait()
    report(results)


def measure(build, dev, tmp):
    # At the slower baud only the silence differs: the simulated slave answers
    # at once, so the rest of the contenders would measure the same again.
    entries = contenders(build, dev, BAUD) + [
        c for c in contenders(build, dev, SLOW_BAUD) if c.name in (BARE_FLOOR, FLOOR, TOOLS)]
    for c in entries:
        check_output(c.name, c.read, c.env)
        check_output(c.name, c.write, c.env)

    times = {(c.name, c.baud, op): [] for c in entries for op in ("read", "write")}
    for _ in range(ROUNDS):
        for c in entries:
            times[(c.name, c.baud, "read")] += wall_times(c.read, c.env, tmp)
            times[(c.name, c.baud, "write")] += wall_times(c.write, c.env, tmp)

    results = []
    for c in entries:
        row = {"name": c.name, "baud": c.baud}
        for op, command in (("read", c.read), ("write", c.write)):
            row[op] = median_spread(times[(c.name, c.baud, op)])
            row[op + "_ir"], out = callgrind(command, c.env, tmp)
            if c.name == TOOLS:
                row[op + "_parts"] = breakdown(out)
            row[op + "_kib"] = peak_kib(command, c.env, tmp)
        row["size"] = sum(stripped_size(f, tmp) for f in c.files) // len(c.files)
        row["libs"] = shared_libraries(c.files[0])
        results.append(row)
    return results


def find(results, name, baud):
    return next(r for r in results if r["name"] == name and r["baud"] == baud)


def report(results):
    cells = []
    for r in results:
        base = find(results, FLOOR, r["baud"])
        cells.append([
            r["name"], r["baud"],
            f"{r['read'][0] * 1e3:.2f} ms (±{r['read'][1] * 1e3:.2f})",
            f"{r['read'][0] / base['read'][0]:.2f}",
            f"{r['write'][0] * 1e3:.2f} ms (±{r['write'][1] * 1e3:.2f})",
            f"{r['write'][0] / base['write'][0]:.2f}",
            f"{r['read_ir']:,}", f"{r['read_ir'] / base['read_ir']:.1f}",
            f"{r['write_ir']:,}", f"{r['write_ir'] / base['write_ir']:.1f}",
            f"{r['read_kib']:.0f} KiB", f"{r['size'] / 1024:.1f} KiB",
            f"{len(r['libs'])}: {', '.join(r['libs'])}"])
    lines = [f"# Per-run cost, {datetime.date.today().isoformat()}", "",
             f"Machine: {machine()}", "",
             f"One run against the simulated slave on a pseudo-terminal at {BAUD} baud, and "
             f"for the floors and the tools at {SLOW_BAUD} too. The slave answers at once "
             "whatever the baud, so the rows measure the programs and the silence they keep, "
             "not the line. Wall time: median (and interquartile range) of "
             f"{ROUNDS * RUNS_PER_ROUND} runs in {ROUNDS} interleaved hyperfine batches; "
             "instructions: callgrind, user space; ratios against the floor that keeps "
             "3.5 characters of silence (t3.5) after every reply, as the tools do, at the "
             "same baud.", ""]
    lines += table(["Contender", "Baud", "Read: wall", "ratio", "Write+verify: wall", "ratio",
                    "Read: instructions", "ratio", "Write: instructions", "ratio",
                    "Peak memory (read)", "Stripped size", "Shared libraries"], cells)
    lines += ["", "mbpoll's write does not read the register back. Stripped size of "
              "mbpoll and pymodbus is the program file alone (mbpoll also loads "
              "libmodbus.so.5; pymodbus is the interpreter).", "",
              "## Where the tools' instructions go", ""]
    ours = find(results, TOOLS, BAUD)
    cells = []
    for op in ("read", "write"):
        p = ours[op + "_parts"]
        total = ours[op + "_ir"]
        cells.append([op, f"{total:,}", f"{p['loader']:,}", f"{p['regex']:,}",
                      f"{p['libmodbus']:,}", f"{p['own']:,}", f"{total - sum(p.values()):,}"])
    lines += table(["Run", "Total", "Loader", "Regular expressions", "libmodbus", "Own code",
                    "Rest (libc start-up, stdio, exit)"], cells)
    lines += ["", "## What the silence adds", "",
              "A read waits one t3.5 and a write-and-verify two: the tools before each "
              "request (the first measured from the moment the run has the line, since "
              "the run before may have been slower or killed; the read-back's from the "
              "write reply's last byte), closing at once after an answered exchange; "
              "the floor with silence after each reply, before its next request or "
              "closing. Back to back at one speed both keep one t3.5 between frames. "
              "Medians, minus the bare floor's at the same baud:", ""]
    cells = []
    for baud in (SLOW_BAUD, BAUD):
        bare = find(results, BARE_FLOOR, baud)
        silence = silent_interval(int(baud))
        row = [baud, f"{silence * 1e3:.2f} ms"]
        for op, replies in (("read", 1), ("write", 2)):
            row += [f"{replies * silence * 1e3:.2f} ms"] + [
                f"{(find(results, name, baud)[op][0] - bare[op][0]) * 1e3:.2f} ms"
                for name in (FLOOR, TOOLS)]
        cells.append(row)
    lines += table(["Baud", "t3.5", "Read: t3.5 owed", "floor with silence", "tools",
                    "Write+verify: t3.5 owed", "floor with silence", "tools"], cells)
    lines += ["", "## Budget", ""]
    for baud in (BAUD, SLOW_BAUD):
        base = find(results, FLOOR, baud)
        ours = find(results, TOOLS, baud)
        lines += [f"- {label} wall time at {baud}: {ours[op][0] / base[op][0]:.3f} × the "
                  "floor with silence (budget 1.10)."
                  for op, label in (("read", "Read"), ("write", "Write-and-verify"))]
    lines += [f"- Stripped size: {ours['size'] / 1024:.1f} KiB (budget 48 KiB).", "",
              "## On the wire", "",
              "What the line itself costs (8N1, 10 bits a character, no gaps between "
              "bytes), bare and with the silence after each reply, for comparison with the "
              "programs' own time above:", ""]
    lines += wire_table()
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(ROOT, "bench", "RESULTS.md"), "w") as f:
        f.write(text)


def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*: (.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    return f"{platform.node()}, {cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


if __name__ == "__main__":
    main()
