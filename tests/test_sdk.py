"""A build with a board SDK's toolchain file, as a user with only that SDK
makes one: the SDK here is Debian's aarch64 cross compiler made to use only
a sysroot of its own (Debian 11's C library without any dpkg metadata), and
libmodbus is the plain upstream tree from Debian's .orig tarball.
The programs alone are built (-DBUILD_TESTING=OFF) and packaged; the
architecture, the glibc versions and the package's fields must come from the
toolchain, not from this machine."""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from rig import highest_glibc, version

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SYSROOT = os.environ.get("RTU_SYSROOT", "")
ORIG_TARBALL = os.environ.get("RTU_LIBMODBUS_ORIG", "")
SYSROOT_GLIBC = "2.31"

TOOLCHAIN = """\
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_SYSROOT "{sysroot}")
# Debian's compiler searches its own C library before any sysroot; an SDK's
# knows only its sysroot. These flags make it so, as an SDK's flags would.
include("{source}/cmake/debian-sysroot.cmake")
rtu_sysroot_compiler(_c aarch64-linux-gnu-gcc C "{sysroot}" aarch64-linux-gnu)
rtu_sysroot_compiler(_cxx aarch64-linux-gnu-g++ CXX "{sysroot}" aarch64-linux-gnu)
list(POP_FRONT _c CMAKE_C_COMPILER)
list(POP_FRONT _cxx CMAKE_CXX_COMPILER)
list(JOIN _c " " CMAKE_C_FLAGS_INIT)
list(JOIN _cxx " " CMAKE_CXX_FLAGS_INIT)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
"""


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True,
                          check=True).stdout.strip()


@unittest.skipUnless(SYSROOT and ORIG_TARBALL, "no arm64 sysroot or libmodbus tarball named")
class SdkToolchain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = cls.tmp.name
        sysroot = os.path.join(tmp, "sysroot")
        shutil.copytree(SYSROOT, sysroot, symlinks=True, ignore=shutil.ignore_patterns("DEBIAN"))
        with tarfile.open(ORIG_TARBALL) as tar:
            tar.extractall(tmp)
        libmodbus = os.path.join(tmp, "libmodbus-3.1.6")
        toolchain = os.path.join(tmp, "sdk.cmake")
        with open(toolchain, "w") as f:
            f.write(TOOLCHAIN.format(sysroot=sysroot, source=SOURCE_DIR))
        cls.build = os.path.join(tmp, "build")
        # Only the SDK's compiler may be found: no host compiler on PATH.
        env = dict(os.environ, CC="false", CXX="false")
        cls.configure = subprocess.run(
            ["cmake", "-S", SOURCE_DIR, "-B", cls.build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
             f"-DLIBMODBUS_SOURCE_DIR={libmodbus}", "-DBUILD_TESTING=OFF"],
            capture_output=True, text=True, env=env)
        if cls.configure.returncode != 0:
            raise AssertionError(cls.configure.stdout + cls.configure.stderr)
        subprocess.run(["cmake", "--build", cls.build, "-j4"], check=True, capture_output=True)
        cls.package = subprocess.run(["cpack", "-G", "DEB"], cwd=cls.build,
                                     capture_output=True, text=True)
        if cls.package.returncode != 0:
            raise AssertionError(cls.package.stdout + cls.package.stderr)
        cls.deb = next(os.path.join(cls.build, f) for f in os.listdir(cls.build)
                       if f.endswith(".deb"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_builds_the_programs_and_nothing_else(self):
        built = []
        for top, dirs, files in os.walk(self.build):
            dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "_CPack_Packages")]
            built += [f for f in files if os.access(os.path.join(top, f), os.X_OK)
                      and not f.endswith((".sh", ".cmake"))]
        self.assertEqual(sorted(built), ["rtu_read_reg", "rtu_write_reg"])

    def test_programs_are_for_the_toolchains_target(self):
        for name in ("rtu_read_reg", "rtu_write_reg"):
            program = os.path.join(self.build, "tool", name)
            with self.subTest(program=name):
                header = subprocess.run(["readelf", "-h", program], capture_output=True,
                                        text=True, check=True).stdout
                self.assertRegex(header, r"Machine:\s+AArch64")
                highest = highest_glibc(program)
                print(f"{name}: highest GLIBC_{highest}", file=sys.stderr)
                self.assertLessEqual(version(highest), version(SYSROOT_GLIBC))

    def test_hardening_for_the_target(self):
        self.assertIn("Hardening for arm64", self.configure.stdout)

    def test_package_fields(self):
        self.assertEqual(dpkg_deb("-f", self.deb, "Architecture"), "arm64")
        # Without dpkg metadata in the sysroot: the toolchain's glibc, said so.
        self.assertEqual(dpkg_deb("-f", self.deb, "Depends"), f"libc6 (>= {SYSROOT_GLIBC})")
        self.assertRegex(self.package.stdout, r"the toolchain's glibc: .*no dpkg metadata")
        self.assertIn(f"glibc {SYSROOT_GLIBC} or later",
                      " ".join(dpkg_deb("-f", self.deb, "Description").split()))


if __name__ == "__main__":
    unittest.main()
