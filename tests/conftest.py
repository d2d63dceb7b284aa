"""pytest's hooks for the host suite: what the needs_* markers ask.

A test whose tool is missing is skipped, saying which; where every test must
run (a build configured with -DRTU_TESTS_REQUIRED=ON, as scripts/test.sh
does) it fails instead. A test that cannot apply to this build (libfaketime
under an emulator, strace where it cannot trace) is skipped either way.
"""

import shutil

import pytest

from build_config import EMULATOR, REQUIRED, SANITIZED
from rig import libfaketime, strace_works


def cannot_run(reason):
    if REQUIRED:
        pytest.fail(f"{reason}, and here every test must run", pytrace=False)
    pytest.skip(reason)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    for mark in item.iter_markers("needs_program"):
        if not shutil.which(mark.args[0]):
            cannot_run(f"{mark.args[0]} is not installed")
    if item.get_closest_marker("needs_strace"):
        if not shutil.which("strace"):
            cannot_run("strace is not installed")
        if not strace_works():
            pytest.skip("strace cannot trace here")
    if item.get_closest_marker("needs_faketime"):
        # libfaketime is preloaded into a program the host's dynamic loader
        # starts; under an emulator or another C library's loader it would
        # reach that instead.
        if EMULATOR:
            pytest.skip("libfaketime would reach the emulator, not the tool")
        if SANITIZED:
            pytest.skip("libfaketime deadlocks with AddressSanitizer's runtime")
        if not libfaketime():
            cannot_run("libfaketime is not installed")
