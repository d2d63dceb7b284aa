"""Which glibc a program asks for: the newest GLIBC_ symbol version it
references, the one rule the tests and the release's checks hold programs
and packages to (the glibc floor itself is the build's, RTU_MIN_GLIBC)."""

import re
import subprocess


def version(text):
    """A dotted version as a tuple, for comparing."""
    return tuple(int(n) for n in text.split("."))


def highest_glibc(program):
    """The newest GLIBC_ symbol version an ELF file references, or None."""
    text = subprocess.run(["readelf", "-W", "-V", program], capture_output=True, text=True,
                          check=True).stdout
    versions = re.findall(r"Name: GLIBC_([0-9.]+)", text)
    return max(versions, key=version) if versions else None
