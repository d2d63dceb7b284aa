"""What the tests, the bench, the fuzz seeds and the demo share about the
line: the RTU frame check, the silence that separates frames, and starting the simulated slave, which prints
its pseudo-terminal's path as its first line.

Run as a program, it starts the slave for a shell script and leaves it
running:
    modbus_rtu.py SIM_SLAVE [OPTION...]
prints "PID PATH" (the slave's process and terminal) and exits 0, or says
why the slave did not start and exits 1.
"""

import select
import subprocess
import sys

# How long the slave may take to print its terminal's path.
START_DEADLINE = 10


def crc16(data):
    """The two CRC bytes that end an RTU frame of `data`, low byte first."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def silent_interval(baud):
    """The silence that separates frames, 3.5 characters of 11 bits, in
    seconds; a fixed 1.75 ms above 19200 baud, as the standard sets it."""
    return 0.00175 if baud > 19200 else 3.5 * 11 / baud


def start_slave(program, *args, stderr=None, env=None):
    """Starts the simulated slave `program` with `args` (and `env`, if given);
    returns its Popen and its terminal's path, once it has printed that."""
    proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=stderr, env=env)
    ready, _, _ = select.select([proc.stdout], [], [], START_DEADLINE)
    line = proc.stdout.readline().decode() if ready else ""
    if not line.endswith("\n"):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"simulated slave did not start: {[program, *args]}")
    return proc, line.strip()


def main():
    try:
        proc, path = start_slave(*sys.argv[1:])
    except (RuntimeError, OSError, TypeError) as e:
        sys.exit(str(e))
    print(proc.pid, path)


if __name__ == "__main__":
    main()
