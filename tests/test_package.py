"""The Debian package cpack makes from this build: contents, fields, lintian;
the README's installs, by cmake and from the .tar.gz, and their removal.

Installing a build tree, cpack's install included, rewrites its
install_manifest.txt, the list the uninstall target removes: the tests
install and pack the user's build tree only as its one component, whose
manifest is another file.
"""

import os
import re
import subprocess
import sys
import tarfile
import tempfile

import pytest

from build_config import BINARY_DIR, DEB_ARCH as ARCH, LIBMODBUS_DSC, MIN_GLIBC, SOURCE_DIR
from glibc import highest_glibc, version

# The component of every install() without one (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME).
COMPONENT = "Unspecified"


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True,
                          check=True).stdout


def cpack(generator, out, *defines):
    """The package GENERATOR makes of this build into OUT, its path. The
    build's own project, installed as its one component, so that cpack
    writes that component's manifest and leaves install_manifest.txt alone."""
    config = os.path.join(BINARY_DIR, "CPackConfig.cmake")
    with open(config) as f:
        projects = re.search(r'set\(CPACK_INSTALL_CMAKE_PROJECTS "([^"]*)"\)', f.read()).group(1)
    directory, project, _, subdirectory = projects.split(";")
    # Under umask 002, the default for users on many desktops, so that
    # modes taken from the umask show in the package.
    subprocess.run(["cpack", "--config", config, "-G", generator, "-B", out,
                    "-D", f"CPACK_INSTALL_CMAKE_PROJECTS={directory};{project};{COMPONENT};{subdirectory}",
                    *(arg for d in defines for arg in ("-D", d))],
                   check=True, capture_output=True, preexec_fn=lambda: os.umask(0o002))
    suffix = {"DEB": ".deb", "TGZ": ".tar.gz"}[generator]
    return next(os.path.join(out, f) for f in os.listdir(out) if f.endswith(suffix))


@pytest.fixture(scope="module")
def package():
    """The package, and a scratch directory that goes with it."""
    with tempfile.TemporaryDirectory() as tmp:
        yield cpack("DEB", tmp), tmp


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


def install_apart(*args):
    """cmake --install of this build as its one component, whose manifest
    is not the user's install_manifest.txt; returns that manifest."""
    cmake("--install", BINARY_DIR, "--component", COMPONENT, *args)
    return os.path.join(BINARY_DIR, f"install_manifest_{COMPONENT}.txt")


def uninstall_apart(manifest):
    """What the uninstall target runs, for an install_apart() manifest."""
    cmake(f"-DMANIFEST={manifest}", "-DOWN_NAME=rtu-register-tools",
          "-P", os.path.join(SOURCE_DIR, "cmake", "uninstall.cmake"))


@pytest.fixture
def users_manifest():
    """The user's install_manifest.txt, put back as it was afterwards."""
    path = os.path.join(BINARY_DIR, "install_manifest.txt")
    try:
        with open(path, "rb") as f:
            kept = f.read()
    except FileNotFoundError:
        kept = None
    yield path
    if kept is None:
        if os.path.exists(path):
            os.remove(path)
    else:
        with open(path, "wb") as f:
            f.write(kept)


# The other cases again, under qemu-user in the emulated roots.
@pytest.mark.timeout(600)
def test_staged_install_outlives_the_package_tests(users_manifest, request):
    # A user's staged install, then every case of this file but this one
    # (and lintian, which only reads the package and takes minutes under
    # qemu-user), then the user's uninstall: what the manifest names are the
    # staged copies still, and only they go, with every directory the
    # install made in the stage.
    with tempfile.TemporaryDirectory() as stage:
        cmake("--install", BINARY_DIR, "--prefix", "/usr/local", destdir=stage)
        assert "usr/local/bin/rtu_read_reg" in files_and_dirs(stage)
        r = subprocess.run([sys.executable, "-m", "pytest", os.path.basename(__file__),
                            "-k", f"not {request.node.name} and not lintian"],
                           cwd=os.path.dirname(__file__), capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        cmake("--build", BINARY_DIR, "--target", "uninstall", destdir=stage)
        assert files_and_dirs(stage) == set()


def test_install_and_uninstall_in_place():
    # Shared directories stay; the project's own doc directory goes.
    with tempfile.TemporaryDirectory() as prefix:
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(prefix, "bin", "other"), "w"):
            pass
        uninstall_apart(install_apart("--prefix", prefix))
        assert files_and_dirs(prefix) == {"bin", "bin/other", "share", "share/man",
                                          "share/man/man1", "share/doc"}


# The .tar.gz, unpacked into a board's /usr/local and removed again with the
# README's commands.


def readme_commands(mark, prefix, archive):
    """The README's block after <!-- commands: MARK --> as a script run
    where ARCHIVE is, on a board whose /usr/local is PREFIX; ssh root@board
    hands its command to the shell, as the board would."""
    script = subprocess.run(
        [os.path.join(SOURCE_DIR, "scripts", "roots", "root_checks.py"), "commands",
         os.path.join(SOURCE_DIR, "README.md"), mark, os.path.dirname(archive)],
        check=True, capture_output=True, text=True).stdout
    script = re.sub(r"rtu-register-tools_\S*?\.tar\.gz", os.path.basename(archive), script)
    return 'ssh() { shift; sh -c "$*"; }\n' + script.replace("/usr/local", prefix)


def run_script(script, home):
    r = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                       env=dict(os.environ, HOME=home))
    assert r.returncode == 0, script + r.stdout + r.stderr


def modes(root):
    """Every path under ROOT with its type and permissions."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_mode
    return found


def unpacked_files(archive):
    """The archive's files (no directories) as they land, the first
    component stripped."""
    with tarfile.open(archive) as tar:
        return {m.name.split("/", 1)[1] for m in tar.getmembers() if not m.isdir()}


@pytest.fixture(scope="module")
def archive():
    # Laid out as the release's: one directory holding bin/ and share/.
    with tempfile.TemporaryDirectory() as tmp:
        yield cpack("TGZ", tmp, "CPACK_PACKAGING_INSTALL_PREFIX=/")


def test_tar_install_and_removal(archive):
    # The board's own directories, with files of other packages and modes
    # other than the archive's: the removal takes the archive's files and
    # its doc directory, and leaves every one of them as it was.
    with tempfile.TemporaryDirectory() as prefix:
        for path in ["bin/other", "share/man/man1/other.1.gz", "share/doc/other/copyright"]:
            os.makedirs(os.path.join(prefix, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(prefix, path), "w"):
                pass
        for top, dirs, _ in os.walk(prefix):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o750)
        board = modes(prefix)
        run_script(readme_commands("tar install", prefix, archive), os.path.dirname(archive))
        installed = modes(prefix)
        assert "bin/rtu_read_reg" in installed
        assert unpacked_files(archive) <= set(installed)
        assert {path: installed[path] for path in board} == board
        run_script(readme_commands("tar removal", prefix, archive), os.path.dirname(archive))
        assert modes(prefix) == board
