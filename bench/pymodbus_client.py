"""One-shot pymodbus RTU client for the benchmark: the same exchange as the tools.

    pymodbus_client.py device baud slave address [value]
"""

import os
import sys

from pymodbus.client import ModbusSerialClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from pymodbus_api import RTU_FRAMER  # noqa: E402

device, baud, slave, address = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
client = ModbusSerialClient(port=device, framer=RTU_FRAMER, baudrate=baud, bytesize=8,
                            parity="N", stopbits=1, retries=0, timeout=0.5)
# pymodbus 3.0 turns the timeout argument into an int, so 0.5 s would become 0
# (reads that return at once, empty); set the same 0.5 s the tools use there.
if hasattr(client, "params"):
    client.params.timeout = 0.5
client.connect()
if len(sys.argv) > 5:
    reply = client.write_register(address, int(sys.argv[5]), slave=slave)
    if reply.isError():
        print("Write register failed")
        sys.exit(0)
reply = client.read_holding_registers(address, count=1, slave=slave)
print("Read register failed" if reply.isError() else f"Read register: {reply.registers[0]}")
client.close()
