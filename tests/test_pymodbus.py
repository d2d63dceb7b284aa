"""The tools against a slave written elsewhere: pymodbus's RTU serial server.

pymodbus opens one pseudo-terminal, the tools another, and this test relays
bytes between the two, as a null-modem cable would.
"""

import os
import select
import subprocess
import sys
import threading
import tty

import pytest

from rig import READ_REG, WRITE_REG, run

SERVER = r"""
import sys
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer

from pymodbus_api import RTU_FRAMER

# The slave context adds one to every protocol address (3.8 has no other
# mode), so a block starting at 1 holds register N at its index N.
registers = [0] * 100
registers[10] = 0xBEEF
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(1, registers))
context = ModbusServerContext(slaves={7: store}, single=False)
StartSerialServer(context=context, framer=RTU_FRAMER, port=sys.argv[1],
                  baudrate=9600, bytesize=8, parity="N", stopbits=1)
"""


def open_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def relay(a, b, stop):
    while not stop.is_set():
        ready, _, _ = select.select([a, b], [], [], 0.05)
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                continue
            os.write(b if fd == a else a, data)


class PymodbusSlave:
    """pymodbus's server on one terminal, relayed to the one the tools use."""

    def __init__(self):
        self.server_master, self.server_slave, server_path = open_pty()
        self.tool_master, self.tool_slave, self.path = open_pty()
        self.stop = threading.Event()
        self.relay = threading.Thread(target=relay, daemon=True,
                                      args=(self.server_master, self.tool_master, self.stop))
        self.relay.start()
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        # From this directory, where the server finds pymodbus_api.py.
        self.server = subprocess.Popen([python, "-c", SERVER, server_path],
                                       cwd=os.path.dirname(os.path.abspath(__file__)))

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)
        self.stop.set()
        self.relay.join()
        for fd in (self.server_master, self.server_slave, self.tool_master, self.tool_slave):
            os.close(fd)

    def read_when_ready(self, address):
        # The server has no readiness line: poll until it answers. Python
        # and pymodbus take a minute or more to start under qemu-user on a
        # busy machine, so only the case's time-out bounds the wait.
        while True:
            r = run(READ_REG, self.path, "9600", "7", address)
            if r.stdout.startswith("Read register: "):
                return r
            assert self.server.poll() is None, "pymodbus server ended"


# Each case may wait for the server's start; both share one server.
pytestmark = pytest.mark.timeout(600)


@pytest.fixture(scope="module")
def pymodbus_slave():
    slave = PymodbusSlave()
    yield slave
    slave.close()


def test_read_write_read_back(pymodbus_slave):
    r = pymodbus_slave.read_when_ready("10")
    assert (r.stdout, r.status) == ("Read register: 48879\n", 0)
    r = run(WRITE_REG, pymodbus_slave.path, "9600", "7", "0x14", "0x1234")
    assert (r.stdout, r.status) == ("Read register: 4660\n", 0)
    r = run(READ_REG, pymodbus_slave.path, "9600", "7", "20")
    assert r.stdout == "Read register: 4660\n"


def test_exception_from_pymodbus(pymodbus_slave):
    pymodbus_slave.read_when_ready("0")
    r = run(READ_REG, pymodbus_slave.path, "9600", "7", "1000")
    assert (r.stdout, r.status) == ("Read register failed: Illegal data address\n", 0)
