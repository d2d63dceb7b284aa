#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_reply_path into fuzz/reply_corpus: valid
replies, exception replies and the replies of the simulated slave's faults,
for both programs. The input format is described in fuzz_reply_path.cpp.
Inputs that once failed live in the same directory under other names and
are left alone."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from modbus_rtu import crc16  # noqa: E402

READ, WRITE = 0x00, 0x01
BAUDS = [9600, 19200, 38400, 57600, 115200, 1200, 2400, 4800]
CHUNK_ONE, CHUNK_TWO, CHUNK_THREE = 0x10, 0x20, 0x30
END_OF_FILE, IO_ERROR, INTERRUPTED = 0x40, 0x80, 0xC0

FIX_CRC = 0x01

SLAVE, ADDRESS, VALUE, STORED = 1, 0x0010, 1234, 4321


def framed(pdu):
    """The RTU frame of `pdu`: its bytes and their CRC."""
    return bytes(pdu) + crc16(pdu)


def be16(n):
    return bytes([n >> 8 & 0xFF, n & 0xFF])


def read_reply(value, slave=SLAVE):
    return framed(bytes([slave, 3, 2]) + be16(value))


def write_echo(address=ADDRESS, value=VALUE, slave=SLAVE):
    return framed(bytes([slave, 6]) + be16(address) + be16(value))


def exception(function, code, slave=SLAVE):
    return framed(bytes([slave, function | 0x80, code]))


def bad_crc(frame):
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


def garbage(n):
    """The simulated slave's noise."""
    noise, out = 12345, bytearray()
    for _ in range(n):
        noise = (noise * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(noise >> 16 & 0xFF)
    return bytes(out)


def baud_flags(baud):
    return BAUDS.index(baud) << 1


def read_input(reply, flags=0, slave=SLAVE, address=ADDRESS, options=0):
    return (bytes([READ | flags, slave]) + be16(address) + be16(0) + b"\0" +
            bytes([options]) + reply)


def write_input(write_reply, readback, flags=0, slave=SLAVE, address=ADDRESS, value=VALUE,
                options=0):
    assert len(write_reply) < 256
    return (bytes([WRITE | flags, slave]) + be16(address) + be16(value) +
            bytes([len(write_reply), options]) + write_reply + readback)


def seeds():
    ok_read = read_reply(STORED)
    ok_echo, ok_readback = write_echo(), read_reply(VALUE)
    s = {
        "read-ok": read_input(ok_read),
        "read-ok-crc-fixed": read_input(ok_read, options=FIX_CRC),
        "read-ok-address-65535": read_input(read_reply(STORED), address=0xFFFF),
        "read-ok-slave-247": read_input(read_reply(7, slave=247), slave=247),
        "read-ok-value-65535": read_input(read_reply(0xFFFF)),
        "read-broadcast": read_input(b"", slave=0),
        "read-bad-crc": read_input(bad_crc(ok_read)),
        "read-other-slave": read_input(read_reply(STORED, slave=SLAVE + 1)),
        "read-count-0": read_input(framed(bytes([SLAVE, 3, 0]))),
        "read-count-4": read_input(framed(bytes([SLAVE, 3, 4, 0, 0, 0, 0]))),
        "read-count-251": read_input(framed(bytes([SLAVE, 3, 251]) + bytes(251))),
        "read-count-252": read_input(framed(bytes([SLAVE, 3, 252]) + bytes(252))),
        "read-count-255": read_input(framed(bytes([SLAVE, 3, 255]) + bytes(255))),
        "read-function-4": read_input(framed(bytes([SLAVE, 4, 2]) + be16(STORED))),
        "read-function-6": read_input(framed(bytes([SLAVE, 6, 2]) + be16(STORED))),
        "read-function-0x84": read_input(framed(bytes([SLAVE, 0x84, 2]))),
        "read-garbage-8": read_input(garbage(8)),
        "read-garbage-300": read_input(garbage(300)),
        "read-silent": read_input(b""),
        "read-hangup": read_input(b"", END_OF_FILE),
        "read-io-error": read_input(b"", IO_ERROR),
        "read-interrupted": read_input(ok_read, INTERRUPTED),
        "read-short-then-silent": read_input(ok_read[:4]),
        "read-short-then-hangup": read_input(ok_read[:4], END_OF_FILE),
        "read-split": read_input(ok_read, CHUNK_ONE),
        "read-two-at-a-time": read_input(ok_read, CHUNK_TWO),
        "read-three-at-a-time": read_input(ok_read, CHUNK_THREE),
        "read-leftover": read_input(write_echo() + ok_read),
        "read-extra-bytes": read_input(ok_read + ok_read),
        "read-1200-baud": read_input(ok_read, baud_flags(1200)),
        "read-115200-baud": read_input(ok_read, baud_flags(115200)),
        "write-ok": write_input(ok_echo, ok_readback),
        "write-ok-crc-fixed": write_input(ok_echo, ok_readback, options=FIX_CRC),
        "write-ok-address-65535": write_input(write_echo(address=0xFFFF), ok_readback,
                                              address=0xFFFF),
        "write-ok-value-0": write_input(write_echo(value=0), read_reply(0), value=0),
        "write-broadcast": write_input(b"", b"", slave=0),
        "write-broadcast-answered": write_input(write_echo(slave=0), read_reply(VALUE, slave=0),
                                                slave=0),
        "write-bad-crc": write_input(bad_crc(ok_echo), b""),
        "write-readback-bad-crc": write_input(ok_echo, bad_crc(ok_readback)),
        "write-other-slave": write_input(write_echo(slave=SLAVE + 1), ok_readback),
        "write-readback-other-slave": write_input(ok_echo, read_reply(VALUE, slave=SLAVE + 1)),
        "write-readback-count-4": write_input(ok_echo, framed(bytes([SLAVE, 3, 4]) + bytes(4))),
        "write-function-3": write_input(framed(bytes([SLAVE, 3]) + be16(ADDRESS) + be16(VALUE)),
                                        ok_readback),
        "write-function-0x86": write_input(framed(bytes([SLAVE, 0x86, 2])), ok_readback),
        "write-echo-value": write_input(write_echo(value=VALUE + 1), ok_readback),
        "write-echo-address": write_input(write_echo(address=ADDRESS + 1), ok_readback),
        "write-limit": write_input(ok_echo, read_reply(1000)),
        "write-garbage-8": write_input(garbage(8), b""),
        "write-readback-garbage-8": write_input(ok_echo, garbage(8)),
        "write-silent": write_input(b"", b""),
        "write-readback-silent": write_input(ok_echo, b""),
        "write-hangup": write_input(b"", b"", END_OF_FILE),
        "write-readback-hangup": write_input(ok_echo, b"", END_OF_FILE),
        "write-io-error": write_input(ok_echo, b"", IO_ERROR),
        "write-interrupted": write_input(ok_echo, ok_readback, INTERRUPTED),
        "write-split": write_input(ok_echo, ok_readback, CHUNK_ONE),
        "write-leftover": write_input(ok_echo, ok_echo + ok_readback),
        "write-echo-twice": write_input(ok_echo + ok_echo, ok_readback),
        "write-1200-baud": write_input(ok_echo, ok_readback, baud_flags(1200)),
        "write-115200-baud": write_input(ok_echo, ok_readback, baud_flags(115200)),
        # The last speed with a computed silence, and the first with the fixed one.
        "write-19200-baud": write_input(ok_echo, ok_readback, baud_flags(19200)),
        "write-38400-baud": write_input(ok_echo, ok_readback, baud_flags(38400)),
        # Holds that end on the character: the broadcast's frame and turnaround,
        # and the guard after a time-out, at the slowest speed.
        "write-broadcast-1200-baud": write_input(b"", b"", baud_flags(1200), slave=0),
        # A line that hangs up during the turnaround ends it.
        "write-broadcast-1200-baud-hangup": write_input(b"", b"", baud_flags(1200) | END_OF_FILE,
                                                        slave=0),
        "read-silent-1200-baud": read_input(b"", baud_flags(1200)),
        "write-readback-silent-1200-baud": write_input(ok_echo, b"", baud_flags(1200)),
        "read-exception-2-1200-baud": read_input(exception(3, 2), baud_flags(1200)),
        "read-silent-interrupted": read_input(b"", INTERRUPTED),
    }
    for code in (1, 2, 3, 4, 6, 11, 12, 0x7F):
        s[f"read-exception-{code}"] = read_input(exception(3, code))
        s[f"write-exception-{code}"] = write_input(exception(6, code), b"")
    s["write-readback-exception-2"] = write_input(ok_echo, exception(3, 2))
    return s


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reply_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(seeds().items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
