"""The built programs: glibc the only shared library, hardened, small."""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

from rig import EMULATOR, READ_REG, WRITE_REG, highest_glibc, needs_program, version

GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-armhf.so.3", "ld-linux-x86-64.so.2"}
MIN_GLIBC = os.environ.get("RTU_MIN_GLIBC", "2.34")
SIZE_LIMIT = int(os.environ.get("RTU_SIZE_LIMIT", "0"))
STRIP = os.environ.get("RTU_STRIP", "strip")
HARDENED = os.environ.get("RTU_HARDENED") == "1"
# The glibc version the test preset says the tools run with, if any.
EXPECT_GLIBC = os.environ.get("RTU_EXPECT_GLIBC", "")
TOOLS = (READ_REG, WRITE_REG)


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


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

    @unittest.skipUnless(SIZE_LIMIT, "no size limit for this architecture")
    def test_stripped_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            for tool in TOOLS:
                with self.subTest(tool=os.path.basename(tool)):
                    stripped = os.path.join(tmp, os.path.basename(tool))
                    subprocess.run([STRIP, "-o", stripped, tool], check=True)
                    self.assertLessEqual(os.path.getsize(stripped), SIZE_LIMIT)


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
