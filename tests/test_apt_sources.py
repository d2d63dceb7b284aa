"""scripts/roots/apt-sources.py, which gives the fresh roots this machine's
apt sources: the deb entries apt uses, one-line or deb822, as deb822
stanzas, and those a root of another Debian release gets.

Each case points apt, through APT_CONFIG, at planted sources alone (amd64
and i386 its architectures), so that nothing here depends on the machine's
sources but the last test, which has apt read the machine's back from what
the program prints.
"""

import os
import subprocess
import sys

import pytest

from build_config import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts", "roots"))
from debian_releases import OLDEST, OWN, STABLE  # noqa: E402

PROGRAM = os.path.join(SOURCE_DIR, "scripts/roots/apt-sources.py")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

ONE_LINE = f"""\
# The archive, with its options and a comment after the entry
deb [arch=amd64 signed-by={KEYRING}] http://deb.debian.org/debian {OWN} main contrib non-free-firmware # the release

# deb http://disabled.example.org/debian {OWN} main
deb-src [signed-by={KEYRING}] http://deb.debian.org/debian {OWN} main
deb [ arch=amd64,i386 lang=de,en target+=Contents-deb trusted=yes ] http://mirror.example.org/debian {OWN}-updates main
deb http://deb.debian.org/debian-security {OWN}-security main
deb [arch-=i386] http://flat.example.org/repo ./
"""
ONE_LINE_STANZAS = f"""\
Types: deb
URIs: http://deb.debian.org/debian
Suites: {OWN}
Components: main contrib non-free-firmware
Architectures: amd64
signed-by: {KEYRING}

Types: deb
URIs: http://mirror.example.org/debian
Suites: {OWN}-updates
Components: main
Architectures: amd64 i386
Languages: de en
Targets-Add: Contents-deb
trusted: yes

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: {OWN}-security
Components: main

Types: deb
URIs: http://flat.example.org/repo
Suites: ./
Architectures-Remove: i386

"""

DEB822 = f"""\
# Two mirrors, the release and its updates, binary and source

# a paragraph of comments alone is no stanza, in apt's count too
Types: deb deb-src
# the snapshot this mirrors
URIs: http://a.example.org/debian http://b.example.org/debian
Suites: {OWN} {OWN}-updates
Components: main contrib
Signed-By: {KEYRING}

Enabled: no
Types: deb
URIs: http://off.example.org/debian
Suites: {OWN}
Components: main

Types: deb-src
URIs: http://src.example.org/debian
Suites: {OWN}
Components: main

types: deb
uris: http://lower.example.org/debian
suites: {OWN}-backports
components: main
architectures: amd64
"""
DEB822_STANZAS = f"""\
Types: deb
URIs: http://a.example.org/debian http://b.example.org/debian
Suites: {OWN} {OWN}-updates
Components: main contrib
Signed-By: {KEYRING}

Types: deb
uris: http://lower.example.org/debian
suites: {OWN}-backports
components: main
architectures: amd64

"""


def planted_apt(tmp_path, one_line="", deb822=""):
    """An apt configuration whose only sources are those given; its path."""
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    (tmp_path / "sources.list").write_text(one_line)
    if deb822:
        (parts / "mirrors.sources").write_text(deb822)
    (tmp_path / "lists").mkdir()
    config = tmp_path / "apt.conf"
    config.write_text(f'Dir::Etc::SourceList "{tmp_path}/sources.list";\n'
                      f'Dir::Etc::SourceParts "{parts}";\n'
                      f'Dir::State::Lists "{tmp_path}/lists";\n'
                      'APT::Architecture "amd64";\n'
                      'APT::Architectures { "amd64"; "i386"; };\n')
    return str(config)


def apt_sources(config, *suite):
    env = dict(os.environ, APT_CONFIG=config) if config else None
    return subprocess.run([PROGRAM, *suite], env=env, check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.parametrize("one_line, deb822, expected", [
    pytest.param(ONE_LINE, "", ONE_LINE_STANZAS, id="one-line-options-comments-disabled-deb-src"),
    pytest.param("", DEB822, DEB822_STANZAS, id="deb822-uris-suites-enabled-no-comments"),
    pytest.param(ONE_LINE, DEB822, DEB822_STANZAS + ONE_LINE_STANZAS, id="both-kinds-deb822-file-first"),
])
def test_deb_entries_as_stanzas(tmp_path, one_line, deb822, expected):
    assert apt_sources(planted_apt(tmp_path, one_line, deb822)) == expected


# The Suites of the stanzas of both kinds for a root of each release: the
# project's own as they are, a later one's renamed, an older one's from the
# entries of the own release's suite alone.
@pytest.mark.parametrize("suite, suites", [
    pytest.param(OWN, [f"{OWN} {OWN}-updates", f"{OWN}-backports", OWN,
                       f"{OWN}-updates", f"{OWN}-security", "./"], id="own"),
    pytest.param(STABLE, [f"{STABLE} {STABLE}-updates", f"{STABLE}-backports", STABLE,
                          f"{STABLE}-updates", f"{STABLE}-security"], id="later-renamed"),
    pytest.param(OLDEST, [OLDEST, OLDEST], id="older-own-suite-only"),
])
def test_stanzas_for_a_root(tmp_path, suite, suites):
    out = apt_sources(planted_apt(tmp_path, ONE_LINE, DEB822), suite)
    assert [line.split(":", 1)[1].strip() for line in out.splitlines()
            if line.lower().startswith("suites:")] == suites


def binary_targets(config):
    env = dict(os.environ, APT_CONFIG=config) if config else None
    return sorted(set(subprocess.run(
        ["apt-get", "indextargets", "--no-release-info", "--format",
         "$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT) $(ARCHITECTURE)", "Created-By: Packages"],
        env=env, check=True, capture_output=True, text=True).stdout.splitlines()))


def test_machine_sources_read_back(tmp_path):
    """apt finds in the stanzas the binary indexes it finds in this
    machine's sources, and no others."""
    stanzas = apt_sources(None)
    config = tmp_path / "apt.conf"
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    (parts / "machine.sources").write_text(stanzas)
    config.write_text(f'Dir::Etc::SourceList "/dev/null";\nDir::Etc::SourceParts "{parts}";\n')
    machine = [t for t in binary_targets(None) if t.startswith("deb ")]
    assert machine and binary_targets(str(config)) == machine
