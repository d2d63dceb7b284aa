"""The Debian package cpack makes from this build: contents, fields, lintian."""

import os
import re
import subprocess
import tempfile
import unittest

from rig import highest_glibc, needs_program, version

BINARY_DIR = os.environ.get("RTU_BINARY_DIR", "")
ARCH = os.environ.get("RTU_DEB_ARCH", "")
MIN_GLIBC = os.environ.get("RTU_MIN_GLIBC", "2.34")
LIBMODBUS_DSC = os.environ.get("RTU_LIBMODBUS_DSC", "")


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True,
                          check=True).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # Under umask 002, the default for users on many desktops, so that
        # modes taken from the umask show in the package.
        subprocess.run(["cpack", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"),
                        "-G", "DEB", "-B", cls.tmp.name], check=True, capture_output=True,
                       preexec_fn=lambda: os.umask(0o002))
        cls.deb = next(os.path.join(cls.tmp.name, f) for f in os.listdir(cls.tmp.name)
                       if f.endswith(".deb"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_contents(self):
        files = {line.split()[-1] for line in dpkg_deb("-c", self.deb).splitlines()}
        for path in ("./usr/bin/rtu_read_reg", "./usr/bin/rtu_write_reg",
                     "./usr/share/man/man1/rtu_read_reg.1.gz",
                     "./usr/share/man/man1/rtu_write_reg.1.gz",
                     "./usr/share/doc/rtu-register-tools/copyright",
                     "./usr/share/doc/rtu-register-tools/changelog.gz",
                     "./usr/share/doc/rtu-register-tools/licenses/LGPL-2.1",
                     "./usr/share/doc/rtu-register-tools/licenses/BSD-2-Clause",
                     "./usr/share/doc/rtu-register-tools/licenses/runtime-exceptions"):
            self.assertIn(path, files)

    def test_modes_do_not_come_from_the_umask(self):
        # No group- or world-writable system directory, whoever builds it.
        for line in dpkg_deb("-c", self.deb).splitlines():
            mode, path = line.split()[0], line.split()[-1]
            want = "-rwxr-xr-x" if path.startswith("./usr/bin/") else "-rw-r--r--"
            if mode.startswith("d"):
                want = "drwxr-xr-x"
            self.assertEqual(mode, want, path)

    def test_fields(self):
        self.assertEqual(dpkg_deb("-f", self.deb, "Architecture").strip(), ARCH)
        self.assertRegex(dpkg_deb("-f", self.deb, "Depends"), r"^libc6 \(>= [0-9.]+\)")
        # What a user choosing between the packages must read.
        described = {"armhf": ["ARMv7 hard-float", "ARMv6"], "arm64": ["64-bit ARM"]}
        description = " ".join(dpkg_deb("-f", self.deb, "Description").split())
        for words in described.get(ARCH, []) + [f"glibc {MIN_GLIBC}"]:
            self.assertIn(words, description)

    def test_built_using_names_the_libmodbus_source(self):
        # The source package the build compiled, at the version its .dsc
        # gives; a build from an upstream tree, or from one changed from its
        # .dsc, names none.
        fields = dpkg_deb("-f", self.deb)
        if not LIBMODBUS_DSC:
            self.assertNotIn("Built-Using:", fields)
            return
        with open(LIBMODBUS_DSC) as f:
            dsc = f.read()
        source = re.search(r"^Source: (\S+)$", dsc, re.M).group(1)
        dsc_version = re.search(r"^Version: (\S+)$", dsc, re.M).group(1)
        self.assertEqual(dpkg_deb("-f", self.deb, "Built-Using").strip(),
                         f"{source} (= {dsc_version})")

    def test_depends_follows_the_programs(self):
        # At least the newest glibc symbol version the packaged programs
        # reference, and no more than the oldest glibc they are built for.
        depends = dpkg_deb("-f", self.deb, "Depends").strip()
        found = re.fullmatch(r"libc6 \(>= ([0-9.]+)\)", depends)
        self.assertTrue(found, depends)
        declared = version(found.group(1))
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            for name in ("rtu_read_reg", "rtu_write_reg"):
                program = os.path.join(root, "usr/bin", name)
                self.assertGreaterEqual(declared, version(highest_glibc(program)))
        self.assertLessEqual(declared, version(MIN_GLIBC))

    def test_copyright_names_libmodbus(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            with open(os.path.join(root, "usr/share/doc/rtu-register-tools/copyright")) as f:
                text = f.read()
        self.assertIn("libmodbus", text)
        self.assertIn("LGPL-2.1-or-later", text)
        self.assertIn("libmodbus-check-write-echo.patch", text)

    @needs_program("lintian")
    def test_lintian_finds_no_error(self):
        # lintian leaves temporary files behind; keep them in the scratch
        # directory, which goes away with the class.
        scratch = os.path.join(self.tmp.name, "lintian-tmp")
        os.makedirs(scratch, exist_ok=True)
        r = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True,
                           text=True, env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class InstallAndUninstall(unittest.TestCase):
    """cmake --install and the uninstall target, as the README gives them."""

    def files_and_dirs(self, root):
        found = set()
        for top, dirs, files in os.walk(root):
            found.update(os.path.relpath(os.path.join(top, n), root) for n in dirs + files)
        return found

    def cmake(self, *args, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        subprocess.run(["cmake", *args], check=True, capture_output=True, env=env)

    def test_staged(self):
        # The manifest names /usr/local/...: only the staged copies may go,
        # and with them every directory the install made in the stage.
        with tempfile.TemporaryDirectory() as stage:
            self.cmake("--install", BINARY_DIR, "--prefix", "/usr/local", destdir=stage)
            self.assertIn("usr/local/bin/rtu_read_reg", self.files_and_dirs(stage))
            self.cmake("--build", BINARY_DIR, "--target", "uninstall", destdir=stage)
            self.assertEqual(self.files_and_dirs(stage), set())

    def test_in_place(self):
        # Shared directories stay; the project's own doc directory goes.
        with tempfile.TemporaryDirectory() as prefix:
            os.makedirs(os.path.join(prefix, "bin"))
            with open(os.path.join(prefix, "bin", "other"), "w"):
                pass
            self.cmake("--install", BINARY_DIR, "--prefix", prefix)
            self.cmake("--build", BINARY_DIR, "--target", "uninstall")
            self.assertEqual(self.files_and_dirs(prefix),
                             {"bin", "bin/other", "share", "share/man", "share/man/man1",
                              "share/doc"})


if __name__ == "__main__":
    unittest.main()
