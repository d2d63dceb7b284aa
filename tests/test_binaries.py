"""The built programs: glibc the only shared library, hardened, small."""

import glob
import os
import re
import subprocess
import sys

import pytest

from build_config import C_LIBRARIES, EXPECT_GLIBC, HARDENED, LOADER, MAN_PAGES, MIN_GLIBC
from glibc import highest_glibc, version
from rig import EMULATOR, READ_REG, WRITE_REG

# Budgets of what the loader maps from each program (its PT_LOAD segments'
# sizes, without the padding the linker puts between them: binutils 2.44
# aligns ARM segments to 64 KiB), by what the programs are built for (not
# the machine the tests run on: a 32-bit userland on a 64-bit ARM kernel
# says aarch64). Measured with GCC 12 and 14 the programs are 4 to 6 % under
# them with GCC 14 and further under with GCC 12; libmodbus's TCP backend
# linked in, 2.3 to 4.4 KiB, takes GCC 12's programs over.
SIZE_LIMITS = {
    "X86-64": {"rtu_read_reg": 27136, "rtu_write_reg": 28160},
    "ARM v7": {"rtu_read_reg": 22528, "rtu_write_reg": 23296},
    "AArch64": {"rtu_read_reg": 27648, "rtu_write_reg": 29184},
}


def each_tool(what):
    """A case for each program, its id naming the program and `what`."""
    return pytest.mark.parametrize("tool", [
        pytest.param(tool, id=f"{os.path.basename(tool)}_{what}") for tool in (READ_REG, WRITE_REG)])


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
    # What any program of this toolchain needs (tests/CMakeLists.txt links
    # one), and nothing more: the C library and its loader.
    interpreter = re.search(r"Requesting program interpreter: (.*)\]", readelf("-l", tool))
    assert interpreter and interpreter.group(1) == LOADER
    libs = set(re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", tool)))
    assert set(C_LIBRARIES) <= libs
    assert libs <= set(C_LIBRARIES) | {os.path.basename(LOADER)}


@pytest.mark.skipif(not MIN_GLIBC, reason="linked against this machine's C library, which "
                    "promises no floor: the package states the one the programs reference")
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
    else:
        assert "--library-path" in EMULATOR, "a named C library with no emulator to load it"
        libc = [os.path.join(EMULATOR[EMULATOR.index("--library-path") + 1], "libc.so.6")]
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


def loaded_size(program):
    """The bytes the loader maps for a program: its loadable segments' sizes
    in memory, as the program headers give them."""
    segments = re.findall(r"^\s*LOAD(?:\s+\S+){4}\s+(0x[0-9a-f]+)", readelf("-l", program), re.M)
    assert segments
    return sum(int(size, 16) for size in segments)


@each_tool("loaded_size")
def test_loaded_size(tool):
    built_for = architecture(READ_REG)
    if built_for not in SIZE_LIMITS:
        pytest.skip(f"no size budget for {built_for} programs")
    assert loaded_size(tool) <= SIZE_LIMITS[built_for][os.path.basename(tool)]


@pytest.mark.needs_program("man")
@pytest.mark.parametrize("page", [pytest.param(page, id=os.path.basename(page))
                                  for page in MAN_PAGES])
def test_man_page_renders_without_warnings(page):
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=dict(os.environ, MANWIDTH="80"))
    assert (r.returncode, r.stderr) == (0, "")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "EXAMPLES",
                    "SEE ALSO"):
        assert re.search(rf"(?m)^{section}$", r.stdout), section
