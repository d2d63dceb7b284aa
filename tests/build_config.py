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

# Each fact is a name here, upper-cased: READ_REG, WRITE_REG, SIM_SLAVE,
# EMULATOR, SANITIZED, REQUIRED, MIN_GLIBC, STRIP, HARDENED, MAN_PAGES,
# SOURCE_DIR, BINARY_DIR, DEB_ARCH, LIBMODBUS_DSC, SYSROOT, LIBMODBUS_ORIG and
# SOAK_VALGRIND; tests/CMakeLists.txt says what each holds.
globals().update((name.upper(), value) for name, value in _facts.items())
EMULATOR = shlex.split(os.environ.get("RTU_EMULATOR_OVERRIDE", "")) or _facts["emulator"]
MEMCHECK = os.environ.get("RTU_MEMCHECK") == "1"
EXPECT_GLIBC = os.environ.get("RTU_EXPECT_GLIBC", "")
