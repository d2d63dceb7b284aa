"""The pinned libmodbus source: a configure whose source package is not the
one the pin's SHA256 values name, or whose pinned version the archive does
not serve, stops in one line that says so and what to do instead.

Each case configures a project of no language that takes libmodbus's rules
alone (cmake/libmodbus.cmake), with a planted copy of the pin: the download
cache's files are checked against it (a copy of the files this build was
made from), or with an empty cache the archive's.
"""

import os
import re
import shutil
import subprocess

import pytest

from build_config import LIBMODBUS_ORIG, LIBMODBUS_PIN, SOURCE_DIR

WAY_OUT = "set LIBMODBUS_SOURCE_DIR to an unpacked source tree"


def planted_pin(tmp_path, pattern, replacement):
    with open(LIBMODBUS_PIN) as f:
        text, count = re.subn(pattern, replacement, f.read(), flags=re.M)
    assert count == 1
    path = tmp_path / "planted.sha256"
    path.write_text(text)
    return str(path)


def scratch_cache(tmp_path, copied):
    """A download cache of the test's own: empty, or holding a copy of the
    pinned files this build's libmodbus was fetched as."""
    cache = tmp_path / "cache"
    cache.mkdir()
    if copied:
        fetched = os.path.dirname(os.path.realpath(LIBMODBUS_ORIG))
        copy = cache / os.path.basename(fetched)
        copy.mkdir()
        with open(LIBMODBUS_PIN) as f:
            for name in re.findall(r"^[0-9a-f]{64}  (\S+)$", f.read(), flags=re.M):
                shutil.copy(os.path.join(fetched, name), copy)
    return str(cache)


def configure(tmp_path, pin, cache):
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(pin_check NONE)\n"
        f'include("{SOURCE_DIR}/cmake/libmodbus.cmake")\n')
    command = ["cmake", "-S", str(project), "-B", str(tmp_path / "build"), f"-DLIBMODBUS_PIN={pin}",
               f"-DLIBMODBUS_SOURCE_CACHE={cache}"]
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


def the_one_line(run):
    """The configure failed, and the reason is one whole line of its own."""
    assert run.returncode != 0, run.stdout
    lines = [line for line in run.stderr.splitlines() if "fetch-debs.sh:" in line]
    assert len(lines) == 1, run.stderr
    assert WAY_OUT in lines[0], run.stderr
    return lines[0]


# The .dsc's line: its SHA256, and its name's version.
DSC_SHA256 = r"^[0-9a-f]{64}(?=  \S+\.dsc$)"
DSC_VERSION = r"(?<=_)(\S+)(?=\.dsc$)"

CASES = [
    pytest.param(DSC_SHA256, "0" * 64, False,
                 r"libmodbus_\S+\.dsc in \S+ does not match its SHA256 in \S+planted\.sha256",
                 id="cached_dsc_differs_from_its_sha256"),
    pytest.param(DSC_SHA256, "0" * 64, True,
                 r"libmodbus_\S+\.dsc as downloaded from http\S+ .*does not match its SHA256",
                 id="downloaded_dsc_differs_from_its_sha256"),
    pytest.param(DSC_VERSION, r"\1.99", True,
                 r"serve no libmodbus \S+\.99 in \w+'s suites, the version \S+planted\.sha256 pins",
                 id="pinned_version_not_served"),
]


@pytest.mark.parametrize("pattern, replacement, empty_cache, reason", CASES)
def test_configure_stops_in_one_line(tmp_path, pattern, replacement, empty_cache, reason):
    pin = planted_pin(tmp_path, pattern, replacement)
    cache = scratch_cache(tmp_path, copied=not empty_cache)
    line = the_one_line(configure(tmp_path, pin, cache))
    assert re.search(reason, line), line
    if empty_cache:
        # Nothing that failed its check is kept for the next configure.
        fetched = os.listdir(os.path.join(cache, os.listdir(cache)[0]))
        assert not [f for f in fetched if f.endswith((".dsc", ".tar.gz", ".tar.xz"))], fetched
