"""rtu_read_reg against the simulated slave: what it sends, prints and returns."""

import pytest

from rig import READ_REG, RESPONSE_TIMEOUT, SLACK, TIMED_OUT, Slave, read_request, run, slug

ADDRESSES = [
    # argument, register on the line
    *(pytest.param(text, register, id=f"address_{text}_to_{register}") for text, register in [
        ("0", 0), ("17", 17), ("0x1A", 26), ("0x10", 16), ("0x", 0), ("0x1G", 0), ("1A", 1),
        ("-0x10", 0), ("+0x10", 0), ("010", 10), ("-1", 0xFFFF), ("0xFFFF", 0xFFFF),
        ("0x10000", 0), ("0xFFFFFFFF", 0xFFFF), ("0x1FFFFFFFF", 0xFFFF),
        # Saturates at 32 bits; wrapping would give register 0.
        ("0x100000000", 0xFFFF),
        ("0x00000000000000000012", 0x12), ("65537", 1),
        ("99999999999", 0xFFFF), ("-99999999999", 0)]),
    # -k does not tell letters' case apart.
    pytest.param("0X1a", 26, id="address_0X1a_capital_to_26"),
    pytest.param(" 0x10", 0, id="address_space0x10_to_0"),
    pytest.param("", 0, id="address_empty_to_0"),
]

VALUES = [pytest.param(v, id=f"value_{v}") for v in (0, 1, 0x7FFF, 0x8000, 0xFFFF)]

BAUDS_AND_SLAVES = [
    # baud, slave argument, baud on the line, slave on the line
    pytest.param(baud, slave, line_baud, line_slave, id=f"baud_{baud}_slave_{slave}")
    for baud, slave, line_baud, line_slave in [
        ("9600", "1", 9600, 1), ("115200", "1", 115200, 1),
        ("19200baud", "1", 19200, 1), ("100", "1", 9600, 1),
        ("-9600", "1", 9600, 1), ("9600", "247", 9600, 247)]
]

FAILED_REPLIES = [
    # fault of the slave, text of the failure line
    pytest.param(fault, text, id=f"{fault}_{slug(text)}") for fault, text in [
        ("exception:1", "Illegal function"),
        ("exception:2", "Illegal data address"),
        ("exception:3", "Illegal data value"),
        ("exception:4", "Slave device or server failure"),
        ("exception:5", "Acknowledge"),
        ("exception:6", "Slave device or server is busy"),
        ("exception:7", "Negative acknowledge"),
        ("exception:8", "Memory parity error"),
        ("exception:10", "Gateway path unavailable"),
        ("exception:11", "Target device failed to respond"),
        ("exception:12", "Invalid exception code"),
        ("exception:255", "Invalid exception code"),
        ("exception:0", "Unknown error 112345678"),
        ("exception:9", "Unknown error 112345687"),
        ("bad-crc", "Invalid CRC"),
        ("other-slave", "Response not from requested slave"),
        ("count:4", "Invalid data"),
        ("count:0", "Invalid data"),
        ("count:255", "Invalid data"),
        ("function:4", "Invalid data"),
        ("function:134", "Invalid exception code"),
        ("silent", TIMED_OUT),
        ("pause:800", TIMED_OUT),
        # The reply must begin within 0.5 s.
        ("delay:800", TIMED_OUT)]
]

PAUSES = [
    # fault, succeeds, least run time
    pytest.param("pause:300", True, 0.3, id="pause:300_succeeds"),
    pytest.param("trickle:100", True, 0.6, id="trickle:100_succeeds"),
    pytest.param("split", True, 0.0, id="split_succeeds"),
    pytest.param("pause:800", False, RESPONSE_TIMEOUT * 0.9, id="pause:800_times_out"),
    pytest.param("delay:300", True, 0.3, id="delay:300_succeeds"),
    pytest.param("delay:800", False, RESPONSE_TIMEOUT * 0.9, id="delay:800_times_out"),
    pytest.param("silent", False, RESPONSE_TIMEOUT * 0.9, id="silent_times_out"),
]


def test_request_bytes_are_the_published_frame():
    with Slave() as s:
        run(READ_REG, s.path, "9600", "1", "0")
        assert s.requests() == ["9600 8N1 010300000001840a"]


@pytest.mark.parametrize("text, register", ADDRESSES)
def test_address_number_rules(text, register):
    with Slave("-r", f"{register}=4242") as s:
        r = run(READ_REG, s.path, "9600", "1", text)
        assert (r.stdout, r.stderr, r.status) == ("Read register: 4242\n", "", 0)
        assert s.requests() == [read_request(1, register)]


@pytest.mark.parametrize("value", VALUES)
def test_values_print_unsigned(value):
    with Slave("-r", f"3={value}") as s:
        r = run(READ_REG, s.path, "9600", "1", "3")
        assert r.stdout == f"Read register: {value}\n"


@pytest.mark.parametrize("baud, slave, line_baud, line_slave", BAUDS_AND_SLAVES)
def test_baud_and_slave(baud, slave, line_baud, line_slave):
    with Slave("-s", str(line_slave)) as s:
        r = run(READ_REG, s.path, baud, slave, "2")
        assert (r.stdout, r.stderr, r.status) == ("Read register: 0\n", "", 0)
        assert s.requests() == [read_request(line_slave, 2, line_baud)]


@pytest.mark.parametrize("fault, text", FAILED_REPLIES)
def test_failed_replies(fault, text):
    with Slave("-f", fault) as s:
        r = run(READ_REG, s.path, "9600", "1", "0")
        assert (r.stdout, r.stderr, r.status) == (f"Read register failed: {text}\n", "", 0)
        assert s.requests() == [read_request(1, 0)]


@pytest.mark.parametrize("fault, succeeds, least", PAUSES)
def test_reply_pauses(fault, succeeds, least):
    with Slave("-f", fault, "-r", "0=77") as s:
        r = run(READ_REG, s.path, "9600", "1", "0")
        expected = "Read register: 77\n" if succeeds else f"Read register failed: {TIMED_OUT}\n"
        assert (r.stdout, r.status) == (expected, 0)
        assert r.elapsed >= least
        # The 0.5 s bounds end the run; it never hangs.
        assert r.elapsed < least + SLACK
