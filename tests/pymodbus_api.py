"""What differs between the pymodbus releases the tests and the bench run
with: Debian 12's 3.0 names the RTU framer by its class, Debian 13's 3.8 by
FramerType, which 3.0 lacks."""

try:
    from pymodbus import FramerType
    RTU_FRAMER = FramerType.RTU
except ImportError:
    from pymodbus.transaction import ModbusRtuFramer as RTU_FRAMER

__all__ = ["RTU_FRAMER"]
