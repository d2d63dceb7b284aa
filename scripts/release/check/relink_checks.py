#!/usr/bin/python3
"""What a build against a changed libmodbus must show, for the release's
checks (test_release.py) and for the relink in the rebuild's fresh root
(root-rebuild.sh), which judges a build made inside the root:
  relink_checks.py relinked DEB BUILD DSC RELEASE_DEB
  relink_checks.py glibc_floor BUILD PROGRAM...
BUILD is a build directory (one preset's, with its release-facts.txt) or a
directory of them (build/release); RELEASE_DEB is a package of the release
the relink was made from. Each fails with the evidence of what is wrong.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

from debian import copyright as dep5
from debian import deb822

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from glibc import highest_glibc, version  # noqa: E402

DOC = "share/doc/rtu-register-tools"


def parse_copyright(path):
    """A copyright file, as Debian's parser reads it: a check cannot agree
    with the code that wrote it by construction."""
    with open(path, encoding="utf-8") as f:
        return dep5.Copyright(f, strict=True)


def build_facts(build, name):
    """Every value the builds in BUILD give the fact NAME in their
    release-facts.txt."""
    said = set()
    for facts in glob.glob(os.path.join(build, "*", "release-facts.txt")) + \
            glob.glob(os.path.join(build, "release-facts.txt")):
        with open(facts) as f:
            said |= {line.split(" ", 1)[1].strip() for line in f if line.startswith(name + " ")}
    return said


def one_fact(build, name):
    said = build_facts(build, name)
    assert len(said) == 1, f"{build}: the builds say {name} {said or 'nowhere'}"
    return said.pop()


def built_modified(build):
    """Whether the builds in BUILD compiled a libmodbus tree changed from
    its .dsc."""
    return one_fact(build, "libmodbus-modified") == "ON"


def control(deb):
    return deb822.Deb822(subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True,
                                        text=True).stdout)


def next_release(version):
    """The release after VERSION, its last number raised (and any suffix
    after it dropped)."""
    head, last = re.fullmatch(r"(.*?)(\d+)\D*", version).groups()
    return f"{head}{int(last) + 1}"


def version_order(*versions):
    """Whether dpkg sorts VERSIONS in the order given, lowest first."""
    return all(subprocess.run(["dpkg", "--compare-versions", low, "lt", high]).returncode == 0
               for low, high in zip(versions, versions[1:]))


def check_version(deb, release_deb):
    """A relinked package's version is not the release's: dpkg sorts it
    above the release (apt keeps it rather than going back to the signed
    package) and below the next release (which upgrades it), and the
    package's file name carries it."""
    fields, released = control(deb), control(release_deb)["Version"]
    version, upcoming = fields["Version"], next_release(released)
    assert version_order(released, version, upcoming), \
        f"{deb}: version {version} does not sort between the release's {released} and the next, {upcoming}"
    name = f"{fields['Package']}_{version}_{fields['Architecture']}.deb"
    assert os.path.basename(deb) == name, f"{deb}: its version {version} says its name is {name}"
    return version


def check_relinked(deb, build, dsc, release_deb):
    """A package built against a libmodbus changed from DSC is no version of
    the release's, claims no Built-Using, and its copyright file says the
    library is modified."""
    assert built_modified(build), f"{build}: the build did not see its libmodbus as changed"
    version = check_version(deb, release_deb)
    fields = control(deb)
    assert "Built-Using" not in fields, f"{deb} claims a source it was not built from:\n{fields}"
    with open(dsc, encoding="utf-8") as f:
        libmodbus = deb822.Dsc(f)["Version"]
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        copyright = parse_copyright(os.path.join(root, "usr", DOC, "copyright"))
    comment = " ".join(copyright.header.comment.split())
    assert f"a MODIFIED copy of Debian's source package libmodbus {libmodbus}" in comment, comment
    print(f"relink_checks: {os.path.basename(deb)} is version {version}, has no Built-Using and "
          f"names its libmodbus as a modified copy of {libmodbus}")


def check_glibc_floor(build, *programs):
    """No program asks for a glibc symbol version above the floor its build
    was made for (min-glibc in its release-facts.txt)."""
    floor = one_fact(build, "min-glibc")
    for program in programs:
        highest = highest_glibc(program)
        assert highest, f"{program}: no glibc symbol versions to look at"
        assert version(highest) <= version(floor), f"{program} needs GLIBC_{highest}, above {floor}"
        print(f"relink_checks: {os.path.basename(program)} needs glibc {highest}, within {floor}")


if __name__ == "__main__":
    {"relinked": check_relinked, "glibc_floor": check_glibc_floor}[sys.argv[1]](*sys.argv[2:])
