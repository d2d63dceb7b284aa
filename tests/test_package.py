"""The Debian package cpack makes from this build: contents, fields, lintian."""

import os
import re
import subprocess
import tempfile

import pytest

from build_config import BINARY_DIR, DEB_ARCH as ARCH, LIBMODBUS_DSC, MIN_GLIBC
from glibc import highest_glibc, version


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture(scope="module")
def package():
    """The package, and a scratch directory that goes with it."""
    with tempfile.TemporaryDirectory() as tmp:
        # Under umask 002, the default for users on many desktops, so that
        # modes taken from the umask show in the package.
        subprocess.run(["cpack", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"),
                        "-G", "DEB", "-B", tmp], check=True, capture_output=True,
                       preexec_fn=lambda: os.umask(0o002))
        yield next(os.path.join(tmp, f) for f in os.listdir(tmp) if f.endswith(".deb")), tmp


@pytest.fixture(scope="module")
def deb(package):
    return package[0]


@pytest.mark.parametrize("path", [pytest.param("./" + path, id=path) for path in [
    "usr/bin/rtu_read_reg", "usr/bin/rtu_write_reg",
    "usr/share/man/man1/rtu_read_reg.1.gz",
    "usr/share/man/man1/rtu_write_reg.1.gz",
    "usr/share/doc/rtu-register-tools/copyright",
    "usr/share/doc/rtu-register-tools/changelog.gz",
    "usr/share/doc/rtu-register-tools/licenses/LGPL-2.1",
    "usr/share/doc/rtu-register-tools/licenses/BSD-2-Clause",
    "usr/share/doc/rtu-register-tools/licenses/runtime-exceptions",
]])
def test_contents(deb, path):
    assert path in {line.split()[-1] for line in dpkg_deb("-c", deb).splitlines()}


def test_modes_do_not_come_from_the_umask(deb):
    # No group- or world-writable system directory, whoever builds it.
    for line in dpkg_deb("-c", deb).splitlines():
        mode, path = line.split()[0], line.split()[-1]
        want = "-rwxr-xr-x" if path.startswith("./usr/bin/") else "-rw-r--r--"
        if mode.startswith("d"):
            want = "drwxr-xr-x"
        assert mode == want, path


def declared_glibc(deb):
    """The glibc version the package's Depends asks for."""
    depends = dpkg_deb("-f", deb, "Depends").strip()
    found = re.fullmatch(r"libc6 \(>= ([0-9.]+)\)", depends)
    assert found, depends
    return found.group(1)


def test_fields(deb):
    assert dpkg_deb("-f", deb, "Architecture").strip() == ARCH
    # What a user choosing between the packages must read, the glibc the
    # package depends on among it.
    described = {"armhf": ["ARMv7 hard-float", "ARMv6"], "arm64": ["64-bit ARM"]}
    description = " ".join(dpkg_deb("-f", deb, "Description").split())
    for words in described.get(ARCH, []) + [f"glibc {declared_glibc(deb)} "]:
        assert words in description


def test_built_using_names_the_libmodbus_source(deb):
    # The source package the build compiled, at the version its .dsc gives;
    # a build from an upstream tree, or from one changed from its .dsc,
    # names none.
    fields = dpkg_deb("-f", deb)
    if not LIBMODBUS_DSC:
        assert "Built-Using:" not in fields
        return
    with open(LIBMODBUS_DSC) as f:
        dsc = f.read()
    source = re.search(r"^Source: (\S+)$", dsc, re.M).group(1)
    dsc_version = re.search(r"^Version: (\S+)$", dsc, re.M).group(1)
    assert dpkg_deb("-f", deb, "Built-Using").strip() == f"{source} (= {dsc_version})"


def test_depends_follows_the_programs(deb):
    # At least the newest glibc symbol version the packaged programs
    # reference, and no more than the oldest glibc they are built for; with
    # none promised (linked against this machine's C library), exactly that
    # newest version.
    declared = version(declared_glibc(deb))
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        highest = max(version(highest_glibc(os.path.join(root, "usr/bin", name)))
                      for name in ("rtu_read_reg", "rtu_write_reg"))
    assert declared >= highest
    assert declared <= version(MIN_GLIBC) if MIN_GLIBC else declared == highest


def test_copyright_names_libmodbus(deb):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        with open(os.path.join(root, "usr/share/doc/rtu-register-tools/copyright")) as f:
            text = f.read()
    assert "libmodbus" in text
    assert "LGPL-2.1-or-later" in text
    assert "libmodbus-check-write-echo.patch" in text


# lintian takes minutes under qemu-user on a busy machine.
@pytest.mark.timeout(600)
@pytest.mark.needs_program("lintian")
def test_lintian_finds_no_error(package):
    # lintian leaves temporary files behind; keep them in the scratch
    # directory, which goes away with the package.
    deb, tmp = package
    scratch = os.path.join(tmp, "lintian-tmp")
    os.makedirs(scratch, exist_ok=True)
    r = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True,
                       text=True, env=dict(os.environ, TMPDIR=scratch))
    assert r.returncode == 0, r.stdout + r.stderr


# cmake --install and the uninstall target, as the README gives them.


def files_and_dirs(root):
    found = set()
    for top, dirs, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(top, n), root) for n in dirs + files)
    return found


def cmake(*args, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", *args], check=True, capture_output=True, env=env)


def test_staged_install_and_uninstall():
    # The manifest names /usr/local/...: only the staged copies may go, and
    # with them every directory the install made in the stage.
    with tempfile.TemporaryDirectory() as stage:
        cmake("--install", BINARY_DIR, "--prefix", "/usr/local", destdir=stage)
        assert "usr/local/bin/rtu_read_reg" in files_and_dirs(stage)
        cmake("--build", BINARY_DIR, "--target", "uninstall", destdir=stage)
        assert files_and_dirs(stage) == set()


def test_install_and_uninstall_in_place():
    # Shared directories stay; the project's own doc directory goes.
    with tempfile.TemporaryDirectory() as prefix:
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(prefix, "bin", "other"), "w"):
            pass
        cmake("--install", BINARY_DIR, "--prefix", prefix)
        cmake("--build", BINARY_DIR, "--target", "uninstall")
        assert files_and_dirs(prefix) == {"bin", "bin/other", "share", "share/man",
                                          "share/man/man1", "share/doc"}
