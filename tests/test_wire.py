"""The wire as the Modbus serial-line standard has it: 3.5 characters of
silence between frames, and broadcasts that no slave answers.

The simulated slave here paces its replies at the client's baud and ignores
a request that follows the previous frame on the line too soon, as a strict
slave or a slow RS-485 turnaround does.
"""

import signal

import pytest

from modbus_rtu import silent_interval
from rig import (BROADCAST, BUSY, READ_REG, SLACK, TURNAROUND, WRITE_REG, Slave,
                 broadcast_hold, read_request, run, shell, stopped_run,
                 write_request)

# The simulated slave's options for a slave that paces its replies and
# ignores a request that comes too soon after a frame.
STRICT_SLAVE = ("-p", "-S")


def assert_silences(slave, baud=None):
    """Every request follows 3.5 characters of silence at its own speed
    (or at `baud`, where all are at one speed)."""
    # The first request follows no frame of this slave's line.
    silences = slave.silences()
    assert silences[0] is None
    for request, silence in zip(slave.requests()[1:], silences[1:]):
        speed = baud or int(request.split()[0])
        assert silence >= silent_interval(speed), request


SPEEDS = [
    # baud argument, speed the line runs at
    *(pytest.param(b, b, id=f"baud_{b}") for b in (1200, 2400, 4800, 9600, 19200, 38400, 115200)),
    # A rate libmodbus has no setting for runs at 9600, and so does its
    # silence.
    pytest.param(14400, 9600, id="baud_14400"),
]


@pytest.mark.parametrize("baud, line_baud", SPEEDS)
def test_write_and_verify(baud, line_baud):
    with Slave(*STRICT_SLAVE) as s:
        r = run(WRITE_REG, s.path, str(baud), "1", "10", "0x0a0d")
        assert (r.stdout, r.status) == ("Read register: 2573\n", 0)
        assert s.requests() == [write_request(1, 10, 0x0A0D, line_baud),
                                read_request(1, 10, line_baud)]
        assert_silences(s, line_baud)


def test_alternating_speeds():
    # A slow run right after a fast one needs its own, longer, silence.
    loop = ("for v in 1 2 3 4 5 6; do $read_reg {path} 115200 1 4; "
            '$write_reg {path} 9600 1 4 "$v"; done')
    with Slave(*STRICT_SLAVE, "-r", "4=0") as s:
        r = shell(loop.format(path=s.path))
        assert r.stdout == "".join(f"Read register: {v - 1}\nRead register: {v}\n"
                                   for v in range(1, 7))
        assert r.status == 0
        assert len(s.requests()) == 18
        assert_silences(s)


@pytest.mark.parametrize("sig", [pytest.param(sig, id=sig.name)
                                 for sig in (signal.SIGTERM, signal.SIGINT)])
def test_after_a_stopped_run(sig):
    # The stopped run finishes its exchange; the next one, at another
    # speed, still waits for its own silence. The write's reply is late, so
    # the signal comes during its exchange.
    with Slave(*STRICT_SLAVE, "-r", "4=44", "-F", "6", "-f", "delay:300") as s:
        r = stopped_run(sig, WRITE_REG, s.path, "115200", "1", "4", "45", slave=s)
        assert (r.stdout, r.status) == ("", -sig)
        assert run(READ_REG, s.path, "9600", "1", "4").stdout == "Read register: 45\n"
        assert s.requests() == [write_request(1, 4, 45, 115200), read_request(1, 4)]
        assert_silences(s)


@pytest.mark.parametrize("baud", [pytest.param(b, id=f"loop_at_{b}") for b in (9600, 115200)])
def test_runs_back_to_back_from_a_shell_loop(baud):
    loop = ('for v in 1 2 3 4 5; do $write_reg {path} {baud} 1 4 "$v"; '
            "$write_reg {path} {baud} 1 4 7 >/dev/null; done")
    with Slave(*STRICT_SLAVE, "-r", "4=0") as s:
        r = shell(loop.format(path=s.path, baud=baud))
        # Each pass writes v and prints it, then writes 7 unseen.
        assert r.stdout == "".join(f"Read register: {v}\n" for v in range(1, 6))
        assert r.status == 0
        assert len(s.requests()) == 20
        assert_silences(s, baud)


def test_read_after_a_faulty_reply():
    # An exception reply is a frame too: the next run waits after it.
    with Slave(*STRICT_SLAVE, "-F", "6", "-f", "exception:3") as s:
        assert run(WRITE_REG, s.path, "9600", "1", "4", "5").stdout == \
            "Write register failed: Illegal data value\n"
        assert run(READ_REG, s.path, "9600", "1", "4").stdout == "Read register: 0\n"
        assert_silences(s, 9600)


def assert_after_broadcast(silence, baud):
    """The next run's request follows the broadcast's hold and its own
    silence, as the slave measured it: the slave notes the end of a request
    it does not answer late on a loaded machine."""
    assert silence >= broadcast_hold(baud) + silent_interval(baud) - BUSY


@pytest.mark.parametrize("baud", [pytest.param(b, id=f"broadcast_at_{b}") for b in (9600, 115200)])
def test_broadcast_write(baud):
    with Slave(*STRICT_SLAVE) as s:
        r = run(WRITE_REG, s.path, str(baud), "0", "4", "321")
        assert (r.stdout, r.status) == (BROADCAST, 0)
        assert r.elapsed >= TURNAROUND
        assert r.elapsed < TURNAROUND + SLACK
        # Carried out, not answered, and nothing else on the wire.
        assert s.requests() == [write_request(0, 4, 321, baud)]
        assert run(READ_REG, s.path, str(baud), "1", "4").stdout == "Read register: 321\n"
        assert_after_broadcast(s.silences()[1], baud)


@pytest.mark.parametrize("baud", [pytest.param(b, id=f"broadcasts_at_{b}") for b in (9600, 115200)])
def test_broadcasts_in_a_row(baud):
    # Each run keeps the turnaround before it lets the next one go.
    loop = "".join(f'$write_reg {{path}} {{baud}} 0 4 {v}; ' for v in range(1, 7))
    with Slave(*STRICT_SLAVE) as s:
        r = shell(loop.format(path=s.path, baud=baud))
        assert (r.stdout, r.status) == (BROADCAST * 6, 0)
        assert s.requests() == [write_request(0, 4, v, baud) for v in range(1, 7)]
        for silence in s.silences()[1:]:
            assert_after_broadcast(silence, baud)
