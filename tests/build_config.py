"""The facts of the build under test, from the one file the build writes
(build/.../tests/test-config.json, written by tests/CMakeLists.txt), which
RTU_TEST_CONFIG names; CTest sets it for every test.

Switches for one run come from the environment, as CTest or a test preset
sets them: RTU_EMULATOR_OVERRIDE replaces the build's emulator (the presets
that run the suite on another C library), RTU_EXPECT_GLIBC names the C
library's version they run on, and RTU_MEMCHECK=1 runs every tool under
valgrind's memcheck.
"""

import json
import os
import shlex

_path = os.environ.get("RTU_TEST_CONFIG")
if not _path:
    raise ImportError("RTU_TEST_CONFIG is not set: run the tests through ctest, or set it "
                      "to a build's tests/test-config.json (see HACKING.md)")
with open(_path) as _f:
    _facts = json.load(_f)

# tests/CMakeLists.txt says what each fact holds.
READ_REG = _facts["read_reg"]
WRITE_REG = _facts["write_reg"]
SIM_SLAVE = _facts["sim_slave"]
SANITIZED = _facts["sanitized"]
REQUIRED = _facts["required"]
LOADER = _facts["loader"]
C_LIBRARIES = _facts["c_libraries"]
MIN_GLIBC = _facts["min_glibc"]
HARDENED = _facts["hardened"]
MAN_PAGES = _facts["man_pages"]
SOURCE_DIR = _facts["source_dir"]
BINARY_DIR = _facts["binary_dir"]
DEB_ARCH = _facts["deb_arch"]
LIBMODBUS_DSC = _facts["libmodbus_dsc"]
LIBMODBUS_PIN = _facts["libmodbus_pin"]
SYSROOT = _facts["sysroot"]
LIBMODBUS_ORIG = _facts["libmodbus_orig"]
SOAK_VALGRIND = _facts["soak_valgrind"]
REGCOMP_FAILS = _facts["regcomp_fails"]
EMULATOR = shlex.split(os.environ.get("RTU_EMULATOR_OVERRIDE", "")) or _facts["emulator"]
MEMCHECK = os.environ.get("RTU_MEMCHECK") == "1"
EXPECT_GLIBC = os.environ.get("RTU_EXPECT_GLIBC", "")
