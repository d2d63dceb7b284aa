#!/usr/bin/python3
"""Checks of a release's files that take more than a line of shell, for the
release stage (scripts/release-check.sh), each a subcommand that fails with
the evidence of what is wrong. Debian's own parsers (python3-debian) read
the copyright file and the .buildinfo, so that a check cannot agree with the
code that wrote them by construction.
  check-release.py licences UNPACKED TREES
  check-release.py copyright UNPACKED TREES
UNPACKED holds every .deb and .tar.gz of the release unpacked (one directory
each); TREES the release's two source archives unpacked side by side.
"""
import glob
import os
import sys

from debian import copyright as dep5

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
    print(f"check-release: the licence texts are in all {len(doc_dirs(unpacked))} packages")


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
    print(f"check-release: the copyright file gives all {count} source files their licence")


if __name__ == "__main__":
    globals()["check_" + sys.argv[1]](*sys.argv[2:])
