#!/usr/bin/python3
"""Checks of a release's files that take more than a line of shell, for the
release stage (scripts/release/check/release-stage.sh), each a subcommand that fails with
the evidence of what is wrong. Debian's own parsers (python3-debian) read
the copyright file and the .buildinfo, so that a check cannot agree with the
code that wrote them by construction.
  release_checks.py licences UNPACKED TREES
  release_checks.py copyright UNPACKED TREES
  release_checks.py maintainer DIST UID
  release_checks.py buildinfo DIST
  release_checks.py bom BOM TREES BUILD
  release_checks.py relinked DEB BUILD DSC
  release_checks.py glibc_floor VERSION PROGRAM...
  release_checks.py contents DIST VERSION
BUILD is the release's build/release, with the programs as linked.
UNPACKED holds every .deb and .tar.gz of the release unpacked (one directory
each); TREES the release's two source archives unpacked side by side.
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

from debian import copyright as dep5
from debian import deb822

DOC = "share/doc/rtu-register-tools"


def doc_dirs(unpacked):
    """The documentation directory of every unpacked .deb and .tar.gz."""
    dirs = sorted(glob.glob(os.path.join(unpacked, "*", DOC)) +
                  glob.glob(os.path.join(unpacked, "*", "usr", DOC)))
    assert dirs, f"no {DOC} under {unpacked}"
    return dirs


def tree(trees, name):
    found = glob.glob(os.path.join(trees, name + "-*"))
    assert len(found) == 1, f"not one {name} tree in {trees}: {found}"
    return found[0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_licences(unpacked, trees):
    """The three licence texts, LGPL-2.1 whole as libmodbus ships it, in
    every .deb and .tar.gz."""
    wanted = {
        "LGPL-2.1": read(os.path.join(tree(trees, "libmodbus"), "COPYING.LESSER")),
        "BSD-2-Clause": read(os.path.join(tree(trees, "rtu-register-tools"), "LICENSE")),
    }
    assert b"GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1" in \
        wanted["LGPL-2.1"] and b"END OF TERMS AND CONDITIONS" in wanted["LGPL-2.1"]
    for doc in doc_dirs(unpacked):
        for name, text in wanted.items():
            path = os.path.join(doc, "licenses", name)
            assert os.path.isfile(path) and read(path) == text, f"{path}: not the text of {name}"
        exceptions = read(os.path.join(doc, "licenses", "runtime-exceptions")).decode()
        for words in ("unlimited\n     permission to link", "GCC-exception-3.1",
                      "Runtime Library with Independent Modules"):
            assert words in exceptions, f"{doc}/licenses/runtime-exceptions lacks '{words}'"
    print(f"release_checks: the licence texts are in all {len(doc_dirs(unpacked))} packages")


def parse(path):
    with open(path, encoding="utf-8") as f:
        return dep5.Copyright(f, strict=True)


def project_licence(path):
    """The project's files are BSD-2-Clause; its patches to libmodbus are
    changes to libmodbus, under libmodbus's licence."""
    if path.startswith("patches/libmodbus-"):
        return "LGPL-2.1+"
    return "BSD-2-Clause"


def check_copyright(unpacked, trees):
    """Every file of both source trees gets from the shipped copyright file
    the licence its own tree gives it: the project's rule above, and for
    libmodbus Debian's own debian/copyright."""
    copies = {read(os.path.join(doc, "copyright")) for doc in doc_dirs(unpacked)}
    assert len(copies) == 1, "the packages' copyright files differ"
    shipped = parse(os.path.join(doc_dirs(unpacked)[0], "copyright"))
    libmodbus = tree(trees, "libmodbus")
    debian = parse(os.path.join(libmodbus, "debian", "copyright"))
    rules = {tree(trees, "rtu-register-tools"): project_licence,
             libmodbus: lambda path: debian.find_files_paragraph(path).license.synopsis}
    wrong = []
    count = 0
    for top, licence in rules.items():
        for dirpath, _, names in os.walk(top):
            for name in names:
                path = os.path.relpath(os.path.join(dirpath, name), top)
                shown = os.path.join(os.path.basename(top), path)
                paragraph = shipped.find_files_paragraph(shown)
                got = paragraph.license.synopsis if paragraph else None
                count += 1
                if got != licence(path):
                    wrong.append(f"{shown}: {got}, not {licence(path)}")
    assert not wrong, f"the copyright file gives {len(wrong)} of {count} files a wrong licence:\n" + \
        "\n".join(wrong[:20])
    for paragraph in shipped.all_files_paragraphs():
        licence = paragraph.license
        assert licence.text or any(
            p.license.synopsis == licence.synopsis for p in shipped.all_license_paragraphs()), \
            f"no text for licence {licence.synopsis}"
    print(f"release_checks: the copyright file gives all {count} source files their licence")


def check_maintainer(dist, uid):
    """A signed release names its signer, the key's user id, as the
    maintainer of every package and in every copyright file."""
    for deb in sorted(glob.glob(os.path.join(dist, "*.deb"))):
        got = subprocess.run(["dpkg-deb", "-f", deb, "Maintainer"], check=True,
                             capture_output=True, text=True).stdout.strip()
        assert got == uid, f"{deb}: Maintainer is '{got}', the signing key's user id '{uid}'"
        text = subprocess.run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$0" | tar -xOf - '
                               "./usr/share/doc/rtu-register-tools/copyright", deb],
                              check=True, capture_output=True, text=True).stdout
        assert uid in text, f"{deb}: its copyright file does not name {uid}"
    print(f"release_checks: every package's maintainer is {uid}")


# What deb-buildinfo(5) requires, and the fields a rebuild needs besides.
BUILDINFO_FIELDS = ("Format", "Source", "Binary", "Architecture", "Version", "Checksums-Sha256",
                    "Build-Origin", "Build-Architecture", "Build-Date", "Build-Path",
                    "Installed-Build-Depends", "Environment")
# Packages the build uses for certain, beside the compilers: git makes the
# source archive, GCC's own libraries run cc1, dpkg-deb compresses with
# zlib and zstd.
BUILD_USES = ("git", "libisl23", "libmpc3", "libmpfr6", "libgmp10", "zlib1g", "libzstd1",
              "cmake", "gcc-12", "g++-12-arm-linux-gnueabihf", "g++-12-aarch64-linux-gnu",
              "binutils-arm-linux-gnueabihf", "dpkg-dev", "gzip", "tar", "patch")


def check_buildinfo(dist):
    """The build record reads as a .buildinfo to Debian's parser, with every
    field the format requires, the checksums of the binary files it names,
    and the packages the build is known to use."""
    path, = glob.glob(os.path.join(dist, "*.buildinfo"))
    with open(path, encoding="utf-8") as f:
        info = deb822.BuildInfo(f)
    missing = [field for field in BUILDINFO_FIELDS if not info.get(field)]
    assert not missing, f"{path}: no {', '.join(missing)}"
    binaries = sorted(os.path.basename(p) for p in
                      glob.glob(os.path.join(dist, "rtu-register-tools_*_*.deb")) +
                      glob.glob(os.path.join(dist, "rtu-register-tools_*_*.tar.gz")))
    listed = {entry["name"]: entry["sha256"] for entry in info["Checksums-Sha256"]}
    assert sorted(listed) == binaries, f"{path} lists {sorted(listed)}, the release has {binaries}"
    for name, sha256 in listed.items():
        got = hashlib.sha256(read(os.path.join(dist, name))).hexdigest()
        assert got == sha256, f"{path}: {name} has SHA256 {got}, not {sha256}"
    arches = set(info["Architecture"].split())
    assert arches == {n.rsplit("_", 1)[1].split(".")[0] for n in binaries}, info["Architecture"]
    depends = {rel[0]["name"] for rel in info.relations["installed-build-depends"]}
    versions = [rel[0]["version"] for rel in info.relations["installed-build-depends"]]
    assert all(v and v[0] == "=" for v in versions), "a package without its version"
    unlisted = [p for p in BUILD_USES if p not in depends]
    assert not unlisted, f"{path}: Installed-Build-Depends lacks {', '.join(unlisted)}"
    environment = info.get_environment()
    assert "SOURCE_DATE_EPOCH" in environment and "RTU_MAINTAINER" in environment, environment
    print(f"release_checks: {os.path.basename(path)} is a .buildinfo with {len(depends)} packages")


def check_bom(bom_path, trees, build):
    """The bill of materials has every NTIA minimum element, and each of its
    statements on libmodbus's vulnerabilities holds: a patch said to fix one
    is applied in the released source tree, a symbol said to be absent is in
    no program as linked."""
    with open(bom_path, encoding="utf-8") as f:
        bom = json.load(f)
    meta = bom["metadata"]
    assert meta.get("authors") and meta.get("timestamp") and meta["tools"]["components"], \
        "no authors, time or tools in metadata"
    components = [meta["component"]] + bom["components"]
    for c in components:
        for field in ("name", "version", "purl"):
            assert c.get(field), f"{c.get('bom-ref')}: no {field}"
        assert c.get("supplier", {}).get("name"), f"{c['bom-ref']}: no supplier"
    refs = {d["ref"] for d in bom["dependencies"]}
    unreached = [c["bom-ref"] for c in components if c["bom-ref"] not in refs]
    assert not unreached, f"not in the dependency graph: {unreached}"
    assert bom.get("compositions"), "no compositions"
    libmodbus, = [c for c in bom["components"] if c["name"] == "libmodbus"]
    assert libmodbus.get("cpe", "").startswith("cpe:2.3:a:libmodbus:libmodbus:"), "libmodbus: no CPE"
    check_libmodbus_named(libmodbus, build)

    states = {v["id"]: v["analysis"]["state"] for v in bom["vulnerabilities"]}
    for cve in ("CVE-2022-0367", "CVE-2024-10918"):
        assert states.get(cve) == "resolved", f"{cve} is {states.get(cve)}, not resolved"
    with open(os.path.join(tree(trees, "libmodbus"), ".pc", "applied-patches")) as f:
        applied = f.read().split()
    programs = sorted(glob.glob(os.path.join(build, "*", "tool", "rtu_*_reg")))
    assert programs, f"no programs in {build}"
    symbols = {p: subprocess.run(["nm", p], check=True, capture_output=True, text=True).stdout
               for p in programs}
    for vulnerability in bom["vulnerabilities"]:
        cve, state = vulnerability["id"], vulnerability["analysis"]["state"]
        if state == "resolved":
            fixes = [p["diff"]["url"].rsplit("/", 1)[1] for p in libmodbus["pedigree"]["patches"]
                     if any(r["id"] == cve for r in p.get("resolves", []))]
            assert fixes, f"{cve}: resolved by no patch"
            for patch in fixes:
                assert patch in applied or patch.startswith("libmodbus-"), \
                    f"{cve}: {patch} is not applied in the released libmodbus source"
        elif state == "not_affected":
            assert vulnerability["analysis"]["justification"] == "code_not_present"
            absent, = [p["value"] for p in vulnerability["properties"]
                       if p["name"] == "rtu-register-tools:absent-symbol"]
            for program, listed in symbols.items():
                assert " T modbus_read_registers\n" in listed, f"{program}: no symbols to look at"
                assert f" {absent}\n" not in listed, f"{cve}: {program} holds {absent}"
    print(f"release_checks: the bill of materials has every minimum element, and its "
          f"{len(states)} vulnerability statements hold")


def built_modified(build):
    """Whether the builds in BUILD (their release-facts.txt) compiled a
    libmodbus tree changed from its .dsc."""
    said = set()
    for facts in glob.glob(os.path.join(build, "*", "release-facts.txt")) + \
            glob.glob(os.path.join(build, "release-facts.txt")):
        with open(facts) as f:
            said |= {line.split()[1] for line in f if line.startswith("libmodbus-modified ")}
    assert len(said) == 1, f"{build}: the builds say libmodbus-modified {said or 'nowhere'}"
    return said.pop() == "ON"


def check_libmodbus_named(libmodbus, build):
    """The bill of materials names libmodbus as Debian's package only when
    the build compiled that package unchanged."""
    props = {p["name"]: p["value"] for p in libmodbus.get("properties", [])}
    modified = built_modified(build)
    assert props.get("rtu-register-tools:modified") == ("yes" if modified else "no"), \
        f"libmodbus: the build says modified={modified}, the bill of materials {props}"
    if modified:
        assert not libmodbus["purl"].startswith("pkg:deb/"), f"a modified libmodbus as {libmodbus['purl']}"
        assert "MODIFIED" in libmodbus["description"], libmodbus["description"]
        assert libmodbus["supplier"]["name"] != "Debian", "a modified libmodbus supplied by Debian"
    else:
        assert libmodbus["purl"].startswith("pkg:deb/debian/libmodbus@"), libmodbus["purl"]


def check_bom_modified(bom_path, build):
    """A bill of materials made from the facts of a build against a changed
    libmodbus names it as modified."""
    with open(bom_path, encoding="utf-8") as f:
        bom = json.load(f)
    libmodbus, = [c for c in bom["components"] if c["name"] == "libmodbus"]
    assert built_modified(build), f"{build}: no build against a modified libmodbus"
    check_libmodbus_named(libmodbus, build)
    print(f"release_checks: the bill of materials names libmodbus {libmodbus['version']} as modified")


def check_relinked(deb, build, dsc):
    """A package built against a libmodbus changed from DSC claims no
    Built-Using, and its copyright file says the library is modified."""
    assert built_modified(build), f"{build}: the build did not see its libmodbus as changed"
    fields = subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True,
                            text=True).stdout
    assert "\nBuilt-Using:" not in "\n" + fields, f"{deb} claims a source it was not built from:\n{fields}"
    version = deb822.Dsc(open(dsc, encoding="utf-8"))["Version"]
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        copyright = parse(os.path.join(root, "usr", DOC, "copyright"))
    comment = " ".join(copyright.header.comment.split())
    assert f"a MODIFIED copy of Debian's source package libmodbus {version}" in comment, comment
    print(f"release_checks: {os.path.basename(deb)} has no Built-Using and names its libmodbus "
          f"as a modified copy of {version}")


def check_glibc_floor(floor, *programs):
    """No program asks for a glibc symbol version above FLOOR."""
    def key(v):
        return tuple(int(n) for n in v.split("."))
    for program in programs:
        listed = subprocess.run(["readelf", "-W", "--version-info", program], check=True,
                                capture_output=True, text=True).stdout
        versions = set(re.findall(r"GLIBC_([0-9.]+)", listed))
        assert versions, f"{program}: no glibc symbol versions to look at"
        highest = max(versions, key=key)
        assert key(highest) <= key(floor), f"{program} needs GLIBC_{highest}, above {floor}"
        print(f"release_checks: {os.path.basename(program)} needs glibc {highest}, within {floor}")


def check_contents(dist, version):
    """The signed release is the files README's licence section lists, and
    no others."""
    dsc, = glob.glob(os.path.join(dist, "libmodbus_*.dsc"))
    debian_version = deb822.Dsc(open(dsc, encoding="utf-8"))["Version"]
    upstream = debian_version.split("-")[0]
    wanted = {f"rtu-register-tools_{version}_{arch}.{ext}"
              for arch in ("amd64", "arm64", "armhf") for ext in ("deb", "tar.gz")}
    wanted |= {f"rtu-register-tools-{version}.tar.gz", f"libmodbus_{debian_version}.dsc",
               f"libmodbus_{upstream}.orig.tar.gz", f"libmodbus_{debian_version}.debian.tar.xz",
               f"rtu-register-tools_{version}.buildinfo", f"rtu-register-tools_{version}.cdx.json",
               "SHA256SUMS", "SHA256SUMS.asc", "apt"}
    have = set(os.listdir(dist))
    assert have == wanted, f"{dist}: besides README's list {sorted(have - wanted)}, " \
        f"missing {sorted(wanted - have)}"
    print(f"release_checks: the release is the {len(have)} files README lists")


if __name__ == "__main__":
    globals()["check_" + sys.argv[1]](*sys.argv[2:])
