"""rtu_write_reg against the simulated slave: the write, the read-back and their failures."""

import pytest

from rig import (BROADCAST, READ_REG, SLACK, TIMED_OUT, TURNAROUND, WRITE_REG, Slave,
                 read_request, run, write_request)

NUMBERS = [
    # address, value, register and value on the line
    pytest.param(a, v, la, lv, id=f"address_{a}_value_{v}_to_{la}_{lv}") for a, v, la, lv in [
        ("0", "0", 0, 0), ("0x10", "0x1A", 16, 26), ("7", "0X1a", 7, 26),
        ("1", "65541", 1, 5), ("1", "-1", 1, 0xFFFF), ("1", "0xFFFFFFFF", 1, 0xFFFF),
        ("1", "0x10000", 1, 0), ("1", "0x", 1, 0), ("1", "12abc", 1, 12),
        ("1", "010", 1, 10), ("1", "99999999999", 1, 0xFFFF),
        ("1", "-99999999999", 1, 0), ("0x10000", "9", 0, 9), ("-1", "9", 0xFFFF, 9)]
]

WRITE, READ = write_request(1, 4, 1000), read_request(1, 4)
FAILURES = [
    # function the fault hits, fault, line printed, requests on the line
    pytest.param("6", "exception:3", "Write register failed: Illegal data value", [WRITE],
                 id="write_exception:3"),
    pytest.param("6", "exception:2", "Write register failed: Illegal data address", [WRITE],
                 id="write_exception:2"),
    pytest.param("6", "echo-value", "Write register failed: Invalid data", [WRITE],
                 id="write_echo-value"),
    pytest.param("6", "echo-address", "Write register failed: Invalid data", [WRITE],
                 id="write_echo-address"),
    pytest.param("6", "bad-crc", "Write register failed: Invalid CRC", [WRITE], id="write_bad-crc"),
    pytest.param("6", "other-slave", "Write register failed: Response not from requested slave",
                 [WRITE], id="write_other-slave"),
    pytest.param("6", "function:16", "Write register failed: Invalid data", [WRITE],
                 id="write_function:16"),
    pytest.param("6", "silent", f"Write register failed: {TIMED_OUT}", [WRITE], id="write_silent"),
    pytest.param("6", "delay:800", f"Write register failed: {TIMED_OUT}", [WRITE],
                 id="write_delay:800"),
    pytest.param("3", "exception:2", "Read register failed: Illegal data address", [WRITE, READ],
                 id="read_back_exception:2"),
    pytest.param("3", "bad-crc", "Read register failed: Invalid CRC", [WRITE, READ],
                 id="read_back_bad-crc"),
    pytest.param("3", "silent", f"Read register failed: {TIMED_OUT}", [WRITE, READ],
                 id="read_back_silent"),
    pytest.param("3", "delay:800", f"Read register failed: {TIMED_OUT}", [WRITE, READ],
                 id="read_back_delay:800"),
]


def test_request_bytes_are_the_published_frames():
    with Slave() as s:
        r = run(WRITE_REG, s.path, "9600", "1", "1", "3")
        assert r.stdout == "Read register: 3\n"
        assert s.requests() == ["9600 8N1 010600010003980b", "9600 8N1 010300010001d5ca"]


@pytest.mark.parametrize("address, value, line_address, line_value", NUMBERS)
def test_number_rules(address, value, line_address, line_value):
    with Slave() as s:
        r = run(WRITE_REG, s.path, "19200", "1", address, value)
        assert (r.stdout, r.stderr, r.status) == (f"Read register: {line_value}\n", "", 0)
        assert s.requests() == [write_request(1, line_address, line_value, 19200),
                                read_request(1, line_address, 19200)]


@pytest.mark.parametrize("function, fault, line, requests", FAILURES)
def test_failures(function, fault, line, requests):
    with Slave("-F", function, "-f", fault) as s:
        r = run(WRITE_REG, s.path, "9600", "1", "4", "1000")
        assert (r.stdout, r.stderr, r.status) == (line + "\n", "", 0)
        assert s.requests() == requests


def test_read_back_shows_what_the_slave_stored():
    with Slave("-f", "limit:100") as s:
        r = run(WRITE_REG, s.path, "9600", "1", "4", "500")
        assert (r.stdout, r.status) == ("Read register: 100\n", 0)


@pytest.mark.parametrize("baud", [pytest.param(b, id=f"broadcast_at_{b}")
                                  for b in ("9600", "115200")])
def test_broadcast_write_is_sent_once_and_not_waited_on(baud):
    # The slaves carry it out without answering; the run keeps the line
    # quiet for the turnaround delay, then ends.
    with Slave() as s:
        r = run(WRITE_REG, s.path, baud, "0", "4", "321")
        assert (r.stdout, r.stderr, r.status) == (BROADCAST, "", 0)
        assert r.elapsed >= TURNAROUND
        assert r.elapsed < TURNAROUND + SLACK
        assert s.requests() == [write_request(0, 4, 321, int(baud))]
        assert run(READ_REG, s.path, "9600", "1", "4").stdout == "Read register: 321\n"
