#!/usr/bin/python3
"""Per-run cost of rtu_read_reg and rtu_write_reg next to the floor.

Runs one read and one write-and-verify against the simulated slave on a
pseudo-terminal for each contender: the register tools, a minimal termios
program (the floor, and the baseline of every ratio), mbpoll (as it is, and
with its deliberate 20 ms wait after connecting skipped), and a pymodbus
one-shot client. Measures wall time per run (hyperfine, in interleaved
batches), user-space instructions (callgrind), peak memory, stripped size and
shared libraries, and prints the table and writes it to bench/RESULTS.md.

    bench/bench.py BUILD_DIR
"""

import datetime
import json
import os
import platform
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BAUD = "115200"
ADDRESS = "5"
VALUE = "4660"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "10"))
RUNS_PER_ROUND = int(os.environ.get("BENCH_RUNS", "30"))


def contenders(build, dev):
    """(name, read command, write command, environment, files for the size)."""
    floor = os.path.join(build, "bench", "rtu_floor")
    read_reg = os.path.join(build, "tool", "rtu_read_reg")
    write_reg = os.path.join(build, "tool", "rtu_write_reg")
    shim = os.path.join(build, "bench", "skip_20ms_sleep.so")
    mbpoll = shutil.which("mbpoll")
    mb = [mbpoll, "-m", "rtu", "-a", "1", "-0", "-r", ADDRESS, "-1", "-b", BAUD, "-P",
          "none", "-t", "4", "-o", "0.5"]
    py = ["/usr/bin/python3", os.path.join(ROOT, "bench", "pymodbus_client.py"), dev, BAUD,
          "1", ADDRESS]
    return [
        ("floor (termios)", [floor, dev, BAUD, "1", ADDRESS],
         [floor, dev, BAUD, "1", ADDRESS, VALUE], {}, [floor]),
        ("rtu_read_reg / rtu_write_reg", [read_reg, dev, BAUD, "1", ADDRESS],
         [write_reg, dev, BAUD, "1", ADDRESS, VALUE], {}, [read_reg, write_reg]),
        ("mbpoll", mb + ["-c", "1", dev], mb + [dev, VALUE], {}, [mbpoll]),
        ("mbpoll, 20 ms wait skipped", mb + ["-c", "1", dev], mb + [dev, VALUE],
         {"LD_PRELOAD": shim}, [mbpoll]),
        ("pymodbus", py, py + [VALUE], {}, ["/usr/bin/python3"]),
    ]


def start_slave(build):
    proc = subprocess.Popen([os.path.join(build, "sim", "rtu_sim_slave"), "-r",
                             f"{ADDRESS}={VALUE}"], stdout=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    if not ready:
        sys.exit("simulated slave did not start")
    return proc, proc.stdout.readline().decode().strip()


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


def breakdown(out):
    """Instructions of the loader, the regular expressions, libmodbus and our code."""
    inclusive = {}
    for n, function, _ in annotated(out, "--inclusive=yes"):
        inclusive.setdefault(function, n)
    loader = own = 0
    for n, function, obj in annotated(out):
        if "ld-linux" in obj:
            loader += n
        elif function in ("main", "is_hex_string", "decimal_int", "hex_or_decimal_int",
                          "is_valid_slave", "lock_line"):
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


def wire_table():
    # 8N1: 10 bits a character. Requests are 8 bytes; a read reply 7, a write reply 8.
    rows = [("read", 8, 7), ("write-and-verify", 16, 15), ("mbpoll write (no read-back)", 8, 8)]
    lines = ["| Exchange | Bytes sent | Bytes received | Line time at 9600 | at 115200 |",
             "|---|---|---|---|---|"]
    for name, sent, received in rows:
        t = [(sent + received) * 10 / baud * 1000 for baud in (9600, 115200)]
        lines.append(f"| {name} | {sent} | {received} | {t[0]:.1f} ms | {t[1]:.2f} ms |")
    return lines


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
    entries = contenders(build, dev)
    for name, read, write, env, _ in entries:
        check_output(name, read, env)
        check_output(name, write, env)

    times = {(name, op): [] for name, *_ in entries for op in ("read", "write")}
    for _ in range(ROUNDS):
        for name, read, write, env, _ in entries:
            times[(name, "read")] += wall_times(read, env, tmp)
            times[(name, "write")] += wall_times(write, env, tmp)

    results = []
    for name, read, write, env, files in entries:
        row = {"name": name}
        for op, command in (("read", read), ("write", write)):
            row[op] = median_spread(times[(name, op)])
            row[op + "_ir"], out = callgrind(command, env, tmp)
            if name.startswith("rtu_"):
                row[op + "_parts"] = breakdown(out)
            row[op + "_kib"] = peak_kib(command, env, tmp)
        row["size"] = sum(stripped_size(f, tmp) for f in files) // len(files)
        row["libs"] = shared_libraries(files[0])
        results.append(row)
    return results


def report(results):
    base = results[0]
    lines = [f"# Per-run cost, {datetime.date.today().isoformat()}", "",
             f"Machine: {machine()}", "",
             f"One run against the simulated slave on a pseudo-terminal at {BAUD} baud. "
             f"Wall time: median (and interquartile range) of {ROUNDS * RUNS_PER_ROUND} runs "
             f"in {ROUNDS} interleaved hyperfine batches; instructions: callgrind, user space; "
             "ratios against the floor.", "",
             "| Contender | Read: wall | ratio | Write+verify: wall | ratio "
             "| Read: instructions | ratio | Write: instructions | ratio "
             "| Peak memory (read) | Stripped size | Shared libraries |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        lines.append(
            f"| {r['name']} "
            f"| {r['read'][0] * 1e3:.2f} ms (±{r['read'][1] * 1e3:.2f}) "
            f"| {r['read'][0] / base['read'][0]:.2f} "
            f"| {r['write'][0] * 1e3:.2f} ms (±{r['write'][1] * 1e3:.2f}) "
            f"| {r['write'][0] / base['write'][0]:.2f} "
            f"| {r['read_ir']:,} | {r['read_ir'] / base['read_ir']:.1f} "
            f"| {r['write_ir']:,} | {r['write_ir'] / base['write_ir']:.1f} "
            f"| {r['read_kib']:.0f} KiB | {r['size'] / 1024:.1f} KiB "
            f"| {len(r['libs'])}: {', '.join(r['libs'])} |")
    ours = next(r for r in results if r["name"].startswith("rtu_"))
    lines += ["", "mbpoll's write does not read the register back. Stripped size of "
              "mbpoll and pymodbus is the program file alone (mbpoll also loads "
              "libmodbus.so.5; pymodbus is the interpreter).", "",
              "## Where the tools' instructions go", "",
              "| Run | Total | Loader | Regular expressions | libmodbus | Own code | Rest (libc start-up, stdio, exit) |",
              "|---|---|---|---|---|---|---|"]
    for op in ("read", "write"):
        p = ours[op + "_parts"]
        total = ours[op + "_ir"]
        rest = total - sum(p.values())
        lines.append(f"| {op} | {total:,} | {p['loader']:,} | {p['regex']:,} "
                     f"| {p['libmodbus']:,} | {p['own']:,} | {rest:,} |")
    lines += ["", "## Budget", "",
              f"- Read wall time: {ours['read'][0] / base['read'][0]:.3f} × the floor "
              f"(budget 1.10).",
              f"- Write-and-verify wall time: {ours['write'][0] / base['write'][0]:.3f} × the "
              f"floor (budget 1.10).",
              f"- Stripped size: {ours['size'] / 1024:.1f} KiB (budget 48 KiB).", "",
              "## On the wire", "",
              "What the line itself costs (8N1, 10 bits a character, no gaps), for "
              "comparison with the programs' own time above:", ""]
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
