"""The built programs: glibc the only shared library, hardened, small."""

import glob
import os
import re
import subprocess
import sys
import tempfile

import pytest

from build_config import EXPECT_GLIBC, HARDENED, MAN_PAGES, MIN_GLIBC, STRIP
from rig import EMULATOR, READ_REG, WRITE_REG, highest_glibc, version

GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-armhf.so.3", "ld-linux-x86-64.so.2",
         "ld-linux-aarch64.so.1"}
# Stripped size budgets, by what the programs are built for (not the machine
# the tests run on: a 32-bit userland on a 64-bit ARM kernel says aarch64).
# AArch64's linker aligns the segments to 64 KiB pages.
SIZE_LIMITS = {"X86-64": 49152, "ARM v7": 32768, "AArch64": 73728}


def each_tool(what):
    """A case for each program, its id naming the program and `what`."""
    return pytest.mark.parametrize("tool", [READ_REG, WRITE_REG],
                                   ids=lambda tool: f"{os.path.basename(tool)}_{what}")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def architecture(program):
    """The ELF machine, and for 32-bit ARM the architecture version too
    ("ARM v7"), since Thumb-2 code for ARMv7 is smaller than ARMv6's."""
    machine = re.search(r"Machine:\s+(.*)", readelf("-h", program)).group(1).strip()
    machine = {"Advanced Micro Devices X86-64": "X86-64"}.get(machine, machine)
    if machine == "ARM":
        cpu = re.search(r"Tag_CPU_arch: (v\d+)", readelf("-A", program))
        machine += f" {cpu.group(1) if cpu else 'unknown'}"
    return machine


@each_tool("libraries")
def test_only_glibc_is_needed(tool):
    libs = set(re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", tool)))
    assert "libc.so.6" in libs
    assert libs <= GLIBC


@each_tool("glibc_version")
def test_no_glibc_version_newer_than_the_oldest_supported(tool):
    highest = highest_glibc(tool)
    assert highest
    print(f"{os.path.basename(tool)}: highest GLIBC_{highest} (at most {MIN_GLIBC})",
          file=sys.stderr)
    assert version(highest) <= version(MIN_GLIBC)


@pytest.mark.skipif(not EXPECT_GLIBC, reason="no C library named")
def test_runs_on_the_named_c_library():
    # The C library comes from the root qemu-user's -L names, or from the
    # directory a dynamic loader's --library-path names; run as a program,
    # libc.so.6 prints its version.
    if "-L" in EMULATOR:
        root = EMULATOR[EMULATOR.index("-L") + 1]
        libc = glob.glob(os.path.join(root, "lib", "libc.so.6")) + \
            glob.glob(os.path.join(root, "lib", "*", "libc.so.6"))
    elif "--library-path" in EMULATOR:
        libc = [os.path.join(EMULATOR[EMULATOR.index("--library-path") + 1], "libc.so.6")]
    else:
        # Run directly, as this interpreter is.
        assert os.confstr("CS_GNU_LIBC_VERSION") == f"glibc {EXPECT_GLIBC}"
        return
    assert libc, EMULATOR
    out = subprocess.run(EMULATOR + [libc[0]], capture_output=True, text=True).stdout
    assert f"release version {EXPECT_GLIBC}." in out


@pytest.mark.skipif(not HARDENED, reason="built without hardening")
@each_tool("hardening")
def test_hardened(tool):
    assert "BIND_NOW" in readelf("-d", tool)
    assert re.search(r"FLAGS_1.*PIE", readelf("-d", tool))
    assert "GNU_RELRO" in readelf("-l", tool)
    symbols = readelf("--dyn-syms", tool)
    assert "__stack_chk_fail" in symbols
    assert re.search(r"__\w+_chk@", symbols)  # _FORTIFY_SOURCE


@each_tool("stripped_size")
def test_stripped_size(tool):
    built_for = architecture(READ_REG)
    if built_for not in SIZE_LIMITS:
        pytest.skip(f"no size budget for {built_for} programs")
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, os.path.basename(tool))
        subprocess.run([STRIP, "-o", stripped, tool], check=True)
        assert os.path.getsize(stripped) <= SIZE_LIMITS[built_for]


@pytest.mark.needs_program("man")
@pytest.mark.parametrize("page", MAN_PAGES, ids=os.path.basename)
def test_man_page_renders_without_warnings(page):
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=dict(os.environ, MANWIDTH="80"))
    assert (r.returncode, r.stderr) == (0, "")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "EXAMPLES",
                    "SEE ALSO"):
        assert re.search(rf"(?m)^{section}$", r.stdout), section
