"""The built programs: glibc the only shared library, hardened, small."""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

from rig import EMULATOR, READ_REG, WRITE_REG, highest_glibc, needs_program, version

GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-armhf.so.3", "ld-linux-x86-64.so.2",
         "ld-linux-aarch64.so.1"}
MIN_GLIBC = os.environ.get("RTU_MIN_GLIBC", "2.34")
# Stripped size budgets, by what the programs are built for (not the machine
# the tests run on: a 32-bit userland on a 64-bit ARM kernel says aarch64).
# AArch64's linker aligns the segments to 64 KiB pages.
SIZE_LIMITS = {"X86-64": 49152, "ARM v7": 32768, "AArch64": 73728}
STRIP = os.environ.get("RTU_STRIP", "strip")
HARDENED = os.environ.get("RTU_HARDENED") == "1"
# The glibc version the test preset says the tools run with, if any.
EXPECT_GLIBC = os.environ.get("RTU_EXPECT_GLIBC", "")
TOOLS = (READ_REG, WRITE_REG)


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


class Binaries(unittest.TestCase):
    def test_only_glibc_is_needed(self):
        for tool in TOOLS:
            with self.subTest(tool=os.path.basename(tool)):
                libs = set(re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", tool)))
                self.assertIn("libc.so.6", libs)
                self.assertLessEqual(libs, GLIBC)

    def test_no_glibc_version_newer_than_the_oldest_supported(self):
        for tool in TOOLS:
            with self.subTest(tool=os.path.basename(tool)):
                highest = highest_glibc(tool)
                self.assertTrue(highest)
                print(f"{os.path.basename(tool)}: highest GLIBC_{highest} "
                      f"(at most {MIN_GLIBC})", file=sys.stderr)
                self.assertLessEqual(version(highest), version(MIN_GLIBC))

    @unittest.skipUnless(EXPECT_GLIBC, "no C library named")
    def test_runs_on_the_named_c_library(self):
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
            self.assertEqual(os.confstr("CS_GNU_LIBC_VERSION"), f"glibc {EXPECT_GLIBC}")
            return
        self.assertTrue(libc, EMULATOR)
        out = subprocess.run(EMULATOR + [libc[0]], capture_output=True, text=True).stdout
        self.assertIn(f"release version {EXPECT_GLIBC}.", out)

    @unittest.skipUnless(HARDENED, "built without hardening")
    def test_hardened(self):
        for tool in TOOLS:
            with self.subTest(tool=os.path.basename(tool)):
                self.assertIn("BIND_NOW", readelf("-d", tool))
                self.assertRegex(readelf("-d", tool), r"FLAGS_1.*PIE")
                self.assertIn("GNU_RELRO", readelf("-l", tool))
                symbols = readelf("--dyn-syms", tool)
                self.assertIn("__stack_chk_fail", symbols)
                self.assertRegex(symbols, r"__\w+_chk@")  # _FORTIFY_SOURCE

    def test_stripped_size(self):
        built_for = architecture(READ_REG)
        if built_for not in SIZE_LIMITS:
            self.skipTest(f"no size budget for {built_for} programs")
        with tempfile.TemporaryDirectory() as tmp:
            for tool in TOOLS:
                with self.subTest(tool=os.path.basename(tool)):
                    stripped = os.path.join(tmp, os.path.basename(tool))
                    subprocess.run([STRIP, "-o", stripped, tool], check=True)
                    self.assertLessEqual(os.path.getsize(stripped), SIZE_LIMITS[built_for])


class ManPages(unittest.TestCase):
    PAGES = os.environ.get("RTU_MAN_PAGES", "").split(":")

    @needs_program("man")
    def test_render_without_warnings(self):
        for page in self.PAGES:
            with self.subTest(page=os.path.basename(page)):
                r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                   text=True, env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, "")
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                                "EXAMPLES", "SEE ALSO"):
                    self.assertRegex(r.stdout, rf"(?m)^{section}$")


if __name__ == "__main__":
    unittest.main()
