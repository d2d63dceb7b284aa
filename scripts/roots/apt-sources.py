#!/usr/bin/python3
"""Prints the binary ("deb") entries apt actually uses, wherever they are
configured, as deb822 stanzas; with SUITE, those a fresh root of that Debian
release gets (scripts/roots/roots.sh copies them into its roots):
    apt-sources.py [SUITE]
apt itself reports which file and entry each of its package indexes comes
from, so a mirror's own .list or .sources file is found as well as Debian's
debian.sources. A deb822 stanza is read with python3-debian's deb822 (which
skips comments and counts stanzas as apt does) and printed with its Types
made "deb". A one-line entry is converted here, keeping its options
(signed-by, arch, ...): python3-debian reads no one-line format, and the
python3-apt of Debian 12 reads an entry with any option but arch= and
trusted= (signed-by among them) as invalid."""

import re
import subprocess
import sys
from collections import namedtuple

from debian import deb822

from debian_releases import NUMBER_BY_SUITE, OWN

Entry = namedtuple("Entry", "file number")
# One-line options whose deb822 field has another name; "+" and "-" after a
# name add to and remove from the default.
FIELD_OF_OPTION = {"arch": "Architectures", "lang": "Languages", "target": "Targets"}
SUFFIX_OF_OPERATOR = {"+": "-Add", "-": "-Remove"}


def used_entries():
    """Each entry a binary package index (only a deb entry has them) comes
    from once, as apt reports it: "file:line" for one-line files,
    "file:stanza" for deb822."""
    listing = subprocess.run(
        ["apt-get", "indextargets", "--no-release-info", "--format", "$(SOURCESENTRY)",
         "Created-By: Packages"],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    return [Entry(*s.rsplit(":", 1)) for s in sorted(set(listing.splitlines()))]


def stanza(entry):
    """The stanza of a deb822 file, stanzas counted from 1."""
    with open(entry.file) as f:
        paragraphs = deb822.Deb822.iter_paragraphs(f)
        paragraph = next(p for n, p in enumerate(paragraphs, 1) if n == int(entry.number))
    # Its fields in their order, Types saying "deb" alone.
    return deb822.Deb822(dict(("Types", "deb") if k.lower() == "types" else (k, v)
                              for k, v in paragraph.items()))


def option_field(option):
    """A one-line option, name=value[,value...], as its deb822 field."""
    name, _, value = option.partition("=")
    suffix = SUFFIX_OF_OPERATOR.get(name[-1:], "")
    if suffix:
        name = name[:-1]
    return FIELD_OF_OPTION.get(name, name) + suffix, value.replace(",", " ")


def one_line(entry):
    """deb [option=value ...] uri suite [component ...], as a stanza."""
    with open(entry.file) as f:
        line = f.read().split("\n")[int(entry.number) - 1]
    words = re.sub("#.*", "", line).split()[1:]
    options = []
    if words[0].startswith("["):
        end = next(i for i, w in enumerate(words) if w.endswith("]"))
        options = " ".join(words[:end + 1]).strip("[] ").split()
        words = words[end + 1:]
    paragraph = deb822.Deb822()
    paragraph["Types"] = "deb"
    paragraph["URIs"] = words[0]
    paragraph["Suites"] = words[1]
    if words[2:]:
        paragraph["Components"] = " ".join(words[2:])
    paragraph.update(option_field(o) for o in options)
    return paragraph


def machine_stanzas():
    return [stanza(e) if e.file.endswith(".sources") else one_line(e) for e in used_entries()]


def for_suite(paragraph, suite):
    """The stanza for a root of another release than the project's own, or
    None. A later release's, as a fresh install of it has them: each suite
    of the own release renamed (bookworm-security becomes trixie-security).
    An older release's from its own suite alone: what -security and -updates
    hold for it differs from mirror to mirror."""
    suites = paragraph["Suites"].split()
    if int(NUMBER_BY_SUITE[suite]) > int(NUMBER_BY_SUITE[OWN]):
        renamed = [suite + s[len(OWN):] if s.startswith(OWN) else s for s in suites]
        paragraph["Suites"] = " ".join(renamed)
        return paragraph if renamed != suites else None
    paragraph["Suites"] = suite
    return paragraph if OWN in suites else None


def main():
    if len(sys.argv) > 2:
        sys.exit("usage: apt-sources.py [SUITE]")
    if len(sys.argv) == 2 and sys.argv[1] not in NUMBER_BY_SUITE:
        sys.exit(f"apt-sources.py: no Debian release number known for {sys.argv[1]}")
    stanzas = machine_stanzas()
    if len(sys.argv) == 2 and sys.argv[1] != OWN:
        stanzas = [s for s in (for_suite(p, sys.argv[1]) for p in stanzas) if s]
    for paragraph in stanzas:
        sys.stdout.write(paragraph.dump() + "\n")


if __name__ == "__main__":
    main()
