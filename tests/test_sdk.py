"""A build with a board SDK's toolchain file, as a user with only that SDK
makes one: the SDK here is Debian's aarch64 cross compiler made to use only
a sysroot of its own (Debian 11's C library without any dpkg metadata), and
libmodbus is the plain upstream tree from Debian's .orig tarball.
The programs alone are built (-DBUILD_TESTING=OFF) and packaged; the
architecture, the glibc versions and the package's fields must come from the
toolchain, not from this machine."""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from types import SimpleNamespace

import pytest

from build_config import LIBMODBUS_ORIG, SOURCE_DIR, SYSROOT
from glibc import highest_glibc, version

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


# The SDK's build takes minutes on a loaded machine; it is the first case's.
pytestmark = [
    pytest.mark.skipif(not (SYSROOT and LIBMODBUS_ORIG),
                       reason="no arm64 sysroot or libmodbus tarball named"),
    pytest.mark.timeout(600),
]


@pytest.fixture(scope="module")
def sdk_build():
    """The SDK's build: its directory, its configure step's and cpack's
    results, and the package."""
    with tempfile.TemporaryDirectory() as tmp:
        sysroot = os.path.join(tmp, "sysroot")
        shutil.copytree(SYSROOT, sysroot, symlinks=True, ignore=shutil.ignore_patterns("DEBIAN"))
        with tarfile.open(LIBMODBUS_ORIG) as tar:
            tar.extractall(tmp)
            # The tarball's one top directory, libmodbus-VERSION.
            libmodbus = os.path.join(tmp, tar.getnames()[0].split("/")[0])
        toolchain = os.path.join(tmp, "sdk.cmake")
        with open(toolchain, "w") as f:
            f.write(TOOLCHAIN.format(sysroot=sysroot, source=SOURCE_DIR))
        build = os.path.join(tmp, "build")
        # Only the SDK's compiler may be found: no host compiler on PATH.
        env = dict(os.environ, CC="false", CXX="false")
        configure = subprocess.run(
            ["cmake", "-S", SOURCE_DIR, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
             f"-DLIBMODBUS_SOURCE_DIR={libmodbus}", "-DBUILD_TESTING=OFF"],
            capture_output=True, text=True, env=env)
        assert configure.returncode == 0, configure.stdout + configure.stderr
        subprocess.run(["cmake", "--build", build, "-j4"], check=True, capture_output=True)
        package = subprocess.run(["cpack", "-G", "DEB"], cwd=build, capture_output=True,
                                 text=True)
        assert package.returncode == 0, package.stdout + package.stderr
        deb = next(os.path.join(build, f) for f in os.listdir(build) if f.endswith(".deb"))
        yield SimpleNamespace(dir=build, configure=configure, package=package, deb=deb)


def test_builds_the_programs_and_nothing_else(sdk_build):
    built = []
    for top, dirs, files in os.walk(sdk_build.dir):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "_CPack_Packages")]
        built += [f for f in files if os.access(os.path.join(top, f), os.X_OK)
                  and not f.endswith((".sh", ".cmake"))]
    assert sorted(built) == ["rtu_read_reg", "rtu_write_reg"]


@pytest.mark.parametrize("name", [pytest.param(name, id=name)
                                  for name in ("rtu_read_reg", "rtu_write_reg")])
def test_programs_are_for_the_toolchains_target(sdk_build, name):
    program = os.path.join(sdk_build.dir, "tool", name)
    header = subprocess.run(["readelf", "-h", program], capture_output=True, text=True,
                            check=True).stdout
    assert re.search(r"Machine:\s+AArch64", header)
    highest = highest_glibc(program)
    print(f"{name}: highest GLIBC_{highest}", file=sys.stderr)
    assert version(highest) <= version(SYSROOT_GLIBC)


def test_hardening_for_the_target(sdk_build):
    assert "Hardening for arm64" in sdk_build.configure.stdout


def test_package_fields(sdk_build):
    deb = sdk_build.deb
    assert dpkg_deb("-f", deb, "Architecture") == "arm64"
    # Without dpkg metadata in the sysroot: the toolchain's glibc, said so.
    assert dpkg_deb("-f", deb, "Depends") == f"libc6 (>= {SYSROOT_GLIBC})"
    assert re.search(r"the toolchain's glibc: .*no dpkg metadata", sdk_build.package.stdout)
    assert f"glibc {SYSROOT_GLIBC} or later" in " ".join(
        dpkg_deb("-f", deb, "Description").split())
