"""Command lines that end before any request: usage, refusals and set-up failures."""

import errno
import functools
import os
import re
import subprocess
import tempfile
import threading

import pytest

from build_config import LIBMODBUS_DSC, MAN_PAGES, MEMCHECK, SOURCE_DIR
from rig import (READ_REG, READ_USAGE, WRITE_REG, WRITE_USAGE, Slave, crossed, read_request,
                 run, slug, write_request)

SLAVE_REFUSED = {
    READ_REG: "Invalid slave number: a read needs one slave, give 1 to 247 in decimal\n",
    WRITE_REG: "Invalid slave number: give 0 to 247 in decimal\n",
}
# Each tool, with what its command line has after the address.
TOOLS = [pytest.param(READ_REG, [], id="rtu_read_reg"),
         pytest.param(WRITE_REG, ["7"], id="rtu_write_reg")]


def each_tool(what):
    """A case of each tool, its id saying what the case is."""
    return crossed([pytest.param(id=what)], TOOLS)


WRONG_ARGUMENT_COUNTS = [
    pytest.param(READ_REG, READ_USAGE, [], id="rtu_read_reg_0_arguments"),
    pytest.param(READ_REG, READ_USAGE, ["/dev/null", "9600", "1"], id="rtu_read_reg_3_arguments"),
    pytest.param(READ_REG, READ_USAGE, ["/dev/null", "9600", "1", "0", "0"],
                 id="rtu_read_reg_5_arguments"),
    pytest.param(WRITE_REG, WRITE_USAGE, ["/dev/null", "9600", "1", "0"],
                 id="rtu_write_reg_4_arguments"),
    pytest.param(WRITE_REG, WRITE_USAGE, ["/dev/null", "9600", "1", "0", "0", "0"],
                 id="rtu_write_reg_6_arguments"),
]


@pytest.mark.parametrize("tool, usage, args", WRONG_ARGUMENT_COUNTS)
def test_wrong_argument_count(tool, usage, args):
    r = run(tool, *args)
    assert (r.stdout, r.stderr, r.status) == (usage.format(tool), "", 255)


# Only --version alone asks for the version: any other command line of that
# length is a wrong count, and a full one names a device, as it always did.
NOT_THE_VERSION = crossed(
    [pytest.param(args, id="_".join(args)) for args in (
        ["--help"], ["-V"], ["-v"], ["--Version"], ["version"], ["--version="], [" --version"],
        ["--version", "--version"], ["--version", "/dev/null"])],
    [pytest.param(READ_REG, READ_USAGE, id="rtu_read_reg"),
     pytest.param(WRITE_REG, WRITE_USAGE, id="rtu_write_reg")])


@pytest.mark.parametrize("args, tool, usage", NOT_THE_VERSION)
def test_only_version_alone_is_not_a_wrong_count(args, tool, usage):
    r = run(tool, *args)
    assert (r.stdout, r.stderr, r.status) == (usage.format(tool), "", 255)


@pytest.mark.parametrize("tool, extra", each_tool("version_as_device"))
def test_version_as_the_device_is_a_device(tool, extra):
    r = run(tool, "--version", "9600", "1", "0", *extra)
    failed = "Connection failed: " + os.strerror(errno.ENOENT)
    assert (r.stdout, r.stderr, r.status) == (failed, "", 255)


def changelog_top():
    """The package's name and version, as its changelog's newest entry has them."""
    with open(os.path.join(SOURCE_DIR, "packaging/changelog")) as f:
        return re.match(r"(\S+) \(([^)]+)\)", f.readline()).groups()


@pytest.mark.parametrize("tool, extra", each_tool("version"))
def test_version(tool, extra):
    package, version = changelog_top()
    libmodbus = re.search(r"libmodbus_([^/]+)\.dsc$", LIBMODBUS_DSC).group(1)
    r = run(tool, "--version")
    assert (r.stdout, r.stderr, r.status) == (
        f"{os.path.basename(tool)} ({package}) {version}, libmodbus {libmodbus}\n", "", 0)


@pytest.mark.parametrize("page", [pytest.param(p, id=os.path.basename(p)) for p in MAN_PAGES])
def test_man_page_footer_names_the_package(page):
    package, _ = changelog_top()
    text = subprocess.run(["man", "-P", "cat", "-l", page], env={**os.environ, "MANWIDTH": "80"},
                          capture_output=True, text=True, check=True).stdout
    assert text.rstrip().splitlines()[-1].split()[0] == package


# Arguments refused before the device is opened: nothing reaches the line.
LONG_PATH = "/dev/" + "x" * 195  # 200 characters: one too many
REFUSALS = [
    # slave argument, device, expected line (None: the slave refusal)
    *(pytest.param(slave, None, None, id=f"slave_{slave or 'empty'}_refused_by") for slave in [
        "0x01", "0X1", "", "abc", "-", "248", "-1", "99999999999",
        # One sign at most: any of these taken as 0 would be a broadcast.
        "--1", "+-1", "-+1", "+0x1", "-0x0"]),
    pytest.param("1", LONG_PATH, "Device path too long: at most 199 characters\n",
                 id="long_path_refused_by"),
]
REFUSALS_BY_TOOL = crossed(REFUSALS, [pytest.param(READ_REG, [], id="rtu_read_reg"),
                                      pytest.param(WRITE_REG, ["5"], id="rtu_write_reg")])


@pytest.mark.parametrize("slave, device, expected, tool, extra", REFUSALS_BY_TOOL)
def test_refusals(slave, device, expected, tool, extra):
    with Slave() as s:
        r = run(tool, device or s.path, "9600", slave, "0", *extra)
        assert (r.stdout, r.stderr, r.status) == (expected or SLAVE_REFUSED[tool], "", 255)
        assert s.requests() == []


# Every slave would answer a broadcast read at once.
@pytest.mark.parametrize("slave", [pytest.param(slave, id=f"slave_{slave}_refused_as_broadcast")
                                   for slave in ["0", "00", "+0", "-0"]])
def test_read_of_broadcast_address_is_refused(slave):
    with Slave() as s:
        r = run(READ_REG, s.path, "9600", slave, "0")
        assert (r.stdout, r.status) == (SLAVE_REFUSED[READ_REG], 255)
        assert s.requests() == []


def test_longest_device_path_is_opened():
    # 199 characters fit: a link of that length to the slave's terminal
    # reaches the slave whole.
    with Slave() as s, tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "")
        path += "y" * (199 - len(path))
        os.symlink(s.path, path)
        r = run(READ_REG, path, "9600", "1", "0")
        assert (r.stdout, r.status) == ("Read register: 0\n", 0)
        assert s.requests() == [read_request(1, 0)]


# Leading white space is any the C library's isspace() knows.
@pytest.mark.parametrize("slave", [
    pytest.param(slave, id=f"slave_{name}_read_as_1") for slave, name in [
        ("1abc", "1abc"), (" 1", "space1"), ("\t1", "tab1"), ("\n1", "newline1"),
        ("\v1", "vtab1"), ("\f1", "formfeed1"), ("\r1", "return1"),
        (" \t\n1", "spacetabnewline1"), ("+1", "+1"), ("001", "001")]])
def test_slave_with_trailing_text_keeps_decimal_rule(slave):
    with Slave() as s:
        r = run(READ_REG, s.path, "9600", slave, "0")
        assert (r.stdout, r.status) == ("Read register: 0\n", 0)
        assert len(s.requests()) == 1
        assert s.requests()[0].split()[2].startswith("01")


EMPTY = "The device string is empty\n"
ZERO = "The baud rate value must not be zero\n"
NO_CONTEXT = "Unable to create the libmodbus context"
SET_UP_FAILURES = [
    # device, baud, stdout, stderr
    pytest.param("", "9600", NO_CONTEXT, EMPTY, id="device_empty_baud_9600"),
    pytest.param("/dev/null", "0", NO_CONTEXT, ZERO, id="device_/dev/null_baud_0"),
    pytest.param("/dev/null", "fast", NO_CONTEXT, ZERO, id="device_/dev/null_baud_fast"),
    pytest.param("/dev/null", "0x2580", NO_CONTEXT, ZERO, id="device_/dev/null_baud_0x2580"),
    pytest.param("", "0", NO_CONTEXT, EMPTY, id="device_empty_baud_0"),
    pytest.param("/nonexistent/ttyUSB0", "9600", "Connection failed: " + os.strerror(errno.ENOENT),
                 "", id="device_/nonexistent/ttyUSB0_baud_9600"),
    pytest.param("/dev/null", "9600", "Connection failed: " + os.strerror(errno.ENOTTY), "",
                 id="device_/dev/null_baud_9600"),
]


@pytest.mark.parametrize("device, baud, stdout, stderr, tool, extra",
                         crossed(SET_UP_FAILURES, TOOLS))
def test_set_up_failures(device, baud, stdout, stderr, tool, extra):
    r = run(tool, device, baud, "1", "0", *extra)
    assert (r.stdout, r.stderr, r.status) == (stdout, stderr, 255)


# A line that cannot be written is never reported as success.
FULL_DISK = [
    # tool, slave fault, arguments after the tool, status, library text on stderr
    pytest.param(READ_REG, None, ["{tty}", "9600", "1", "0"], 1, "", id="read_on_full_disk"),
    pytest.param(READ_REG, "silent", ["{tty}", "9600", "1", "0"], 1, "",
                 id="read_unanswered_on_full_disk"),
    pytest.param(WRITE_REG, None, ["{tty}", "9600", "1", "0", "7"], 1, "", id="write_on_full_disk"),
    pytest.param(WRITE_REG, "exception:3", ["{tty}", "9600", "1", "0", "7"], 1, "",
                 id="write_refused_on_full_disk"),
    pytest.param(WRITE_REG, None, ["{tty}", "9600", "0", "0", "7"], 1, "",
                 id="write_broadcast_on_full_disk"),
    pytest.param(READ_REG, None, ["{tty}", "9600", "1"], 255, "", id="read_usage_on_full_disk"),
    pytest.param(WRITE_REG, None, ["--version"], 1, "", id="write_version_on_full_disk"),
    pytest.param(WRITE_REG, None, ["{tty}", "9600", "1", "0"], 255, "",
                 id="write_usage_on_full_disk"),
    pytest.param(READ_REG, None, ["{tty}", "9600", "0x1", "0"], 255, "",
                 id="read_refused_slave_on_full_disk"),
    pytest.param(READ_REG, None, ["", "9600", "1", "0"], 255, "The device string is empty\n",
                 id="read_empty_device_on_full_disk"),
    pytest.param(WRITE_REG, None, ["/nonexistent/tty", "9600", "1", "0", "7"], 255, "",
                 id="write_no_device_on_full_disk"),
    pytest.param(READ_REG, None, [LONG_PATH, "9600", "1", "0"], 255, "",
                 id="read_long_path_on_full_disk"),
]


@pytest.mark.parametrize("tool, fault, args, status, library", FULL_DISK)
def test_every_line_kind_on_a_full_disk(tool, fault, args, status, library):
    full = os.strerror(errno.ENOSPC)
    with Slave(*(["-f", fault] if fault else [])) as s:
        r = run(tool, *[a.format(tty=s.path) for a in args], stdout="/dev/full")
        assert r.stderr == f"{library}{tool}: cannot write standard output: {full}\n"
        assert r.status == status


@pytest.mark.skipif(MEMCHECK, reason="valgrind gives its client a standard output of its own")
@pytest.mark.parametrize("tool, extra, requests", [
    pytest.param(READ_REG, [], 1, id="closed_stdout_rtu_read_reg"),
    pytest.param(WRITE_REG, ["7"], 2, id="closed_stdout_rtu_write_reg"),
])
def test_closed_output_keeps_the_result_off_the_line(tool, extra, requests):
    # The device must not be opened in standard output's place.
    closed = os.strerror(errno.EBADF)
    with Slave() as s:
        r = run(tool, s.path, "9600", "1", "0", *extra, stdout=None)
        assert r.stderr == f"{tool}: cannot write standard output: {closed}\n"
        assert r.status == 1
        assert len(s.requests()) == requests


@pytest.mark.skipif(MEMCHECK, reason="valgrind gives its client a standard error of its own")
@pytest.mark.parametrize("tool, extra, requests", [
    pytest.param(READ_REG, [], [read_request(1, 0)], id="closed_stderr_rtu_read_reg"),
    pytest.param(WRITE_REG, ["7"], [write_request(1, 0, 7), read_request(1, 0)],
                 id="closed_stderr_rtu_write_reg"),
])
def test_closed_error_output_keeps_the_message_off_the_line(tool, extra, requests):
    # With standard error closed, the device must not be opened in its
    # place, or the message about the full disk would go out on the bus.
    with Slave() as s:
        r = run(tool, s.path, "9600", "1", "0", *extra, stdout="/dev/full", stderr=None)
        assert (r.stderr, r.status) == ("", 1)
        # The slave has taken in all of the run's bytes once it has the
        # next run's request.
        run(READ_REG, s.path, "9600", "1", "0")
        assert s.requests() == requests + [read_request(1, 0)]


@pytest.mark.parametrize("tool, extra", each_tool("reader_gone"))
def test_reader_gone(tool, extra):
    # A closed pipe is reported as any lost output, not by SIGPIPE.
    broken = os.strerror(errno.EPIPE)
    with Slave() as s:
        reader, writer = os.pipe()
        os.close(reader)
        try:
            r = run(tool, s.path, "9600", "1", "0", *extra, stdout=writer)
        finally:
            os.close(writer)
        assert r.stderr == f"{tool}: cannot write standard output: {broken}\n"
        assert r.status == 1


@pytest.mark.parametrize("tool, extra", each_tool("output_hung_up"))
def test_terminal_hung_up_during_the_run(tool, extra):
    # The result line fails when it is written, not when it is flushed.
    hung_up = os.strerror(errno.EIO)
    with Slave("-f", "delay:300") as s:
        master, terminal = os.openpty()
        results = []
        thread = threading.Thread(target=lambda: results.append(
            run(tool, s.path, "9600", "1", "0", *extra, stdout=terminal)))
        thread.start()
        s.wait_for_request(0)
        os.close(terminal)
        os.close(master)
        thread.join()
        r = results[0]
        assert r.stderr == f"{tool}: cannot write standard output: {hung_up}\n"
        assert r.status == 1


def man_output_lines(tool):
    """The OUTPUT section's lines of a tool's man page: (text, whole), where
    a line that is not whole goes on with a variable part."""
    page_path = next(p for p in MAN_PAGES if os.path.basename(p) == f"{os.path.basename(tool)}.1")
    with open(page_path) as f:
        page = f.read()
    section = page[page.index(".Sh OUTPUT"):page.index(".Sh EXIT STATUS")]
    lines = []
    for text, rest in re.findall(r'^\.It Li "((?:[^"\\]|\\.)*)"(.*)$', section, re.M):
        text = text.replace("\\ ", " ").replace("\\&", "")
        lines.append((text, "Ns Ar" not in rest))
    return lines


@functools.cache
def printed_lines(tool, extra):
    """What the tool prints in every situation that can be brought about."""
    # Usage, refusals and set-up failures once; then, against a slave that
    # answers, one that does not, and one that answers only the write: a
    # read or a write-and-verify, and a broadcast write.
    runs = [[], ["{tty}"], ["--version"]] + [[device, "9600", slave, "0", *extra] for device, slave in
                              (("{tty}", "0x1"), ("x" * 200, "1"), ("", "1"),
                               ("/nonexistent/tty", "1"))]
    slaves = [[], ["-f", "silent"], ["-F", "3", "-f", "silent"]]
    lines = set()
    for faults in slaves:
        with Slave(*faults) as s:
            commands = runs + [["{tty}", "9600", "1", "0", *extra]]
            if extra:
                commands.append(["{tty}", "9600", "0", "0", *extra])
            for args in commands:
                r = run(tool, *[a.format(tty=s.path) for a in args])
                lines.update(r.stdout.replace(tool, os.path.basename(tool)).split("\n"))
        runs = []
    return lines


# Every output line a man page shows is one the program prints; only a C
# library out of memory prints "Failed to compile regex".
MAN_PAGE_LINES = [pytest.param(tool, tuple(extra), text, whole,
                               id=f"{slug(text)}_in_{os.path.basename(tool)}_page")
                  for tool, extra in (t.values for t in TOOLS)
                  for text, whole in man_output_lines(tool)
                  if text != "Failed to compile regex"]


@pytest.mark.timeout(300)
@pytest.mark.parametrize("tool, extra, text, whole", MAN_PAGE_LINES)
def test_man_page_output_lines(tool, extra, text, whole):
    printed = printed_lines(tool, extra)
    if whole:
        assert text in printed
    else:
        assert any(p.startswith(text) for p in printed), printed
