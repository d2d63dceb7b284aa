"""The built programs load no shared library but glibc's."""

import os
import subprocess
import unittest

from rig import READ_REG, WRITE_REG

GLIBC = {"libc.so.6", "libm.so.6", "ld-linux-armhf.so.3", "ld-linux-x86-64.so.2"}


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split("[")[1].rstrip("]") for line in out.splitlines()
            if "(NEEDED)" in line}


class Binaries(unittest.TestCase):
    def test_only_glibc_is_needed(self):
        for tool in (READ_REG, WRITE_REG):
            with self.subTest(tool=os.path.basename(tool)):
                libs = needed(tool)
                self.assertIn("libc.so.6", libs)
                self.assertLessEqual(libs, GLIBC)


if __name__ == "__main__":
    unittest.main()
