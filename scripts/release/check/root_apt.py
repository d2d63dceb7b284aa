#!/usr/bin/python3
"""What root-apt.sh runs with a fresh root mounted, for the release stage's
apt checks (test_apt_roots.py, which says whether what came out is right):
    root_apt.py [--key-check] ROOT REPO NEXT RESULTS
With --key-check, first the README's key check, run as written while the
root still has its Debian sources. Then REPO and NEXT, the same repository
with the next release published, are served on 127.0.0.1 from here, and
the root's apt, given the README's sources file and keyring, updates from
the repository tampered with, without its key, with another and unsigned
(REFUSALS), installs the programs, which then read and write against the
slave, upgrades under the README's pin once NEXT is published at the same
address and again without it, and purges them. Each step's outcome goes
into RESULTS (JSON) as it ends; a step that fails is recorded with its
error, and the steps that need it are not taken.
"""

import functools
import glob
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from debian import deb822, debian_support

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
README = os.path.join(SRC, "README.md")
PACKAGE = "rtu-register-tools"
APT_TIMEOUT = 300
NO_KEY = "The key is missing (no `Signed-By:`), or `Signed-By:` names another key's file"
# What apt must refuse: (name, the served directory, the sources' Signed-By,
# None for none, the row of the README's table that gives apt's words).
REFUSALS = [
    ("tampered", "tampered", "keyring", "A file was changed after it was signed"),
    ("no-key", "repo", None, NO_KEY),
    ("another-key", "repo", "/usr/share/keyrings/debian-archive-keyring.gpg", NO_KEY),
    ("unsigned", "unsigned", "keyring",
     "The repository is not signed (no `InRelease`, no `Release.gpg`)"),
]
# The slave's register 0 holds 1234; the programs write register 16 with
# the first value, and with the second after the upgrade.
WRITTEN = {"installed": 4660, "upgraded": 100}


class Failed(Exception):
    """A step's command that failed; its message is the evidence."""


def run(*args, **kwargs):
    try:
        return subprocess.run(args, check=True, timeout=APT_TIMEOUT, capture_output=True,
                              text=True, **kwargs)
    except subprocess.CalledProcessError as error:
        raise Failed(f"{' '.join(args)}: exit status {error.returncode}\n"
                     f"{error.stdout}{error.stderr}") from None


class Root:
    def __init__(self, path):
        self.path = path

    def file(self, name):
        return os.path.join(self.path, name.lstrip("/"))

    def run(self, *args, check=True, proxies=False, answer=None):
        """A command in the root with a clean environment, as after a login;
        with PROXIES, this machine's proxies for the archive, and ANSWER on
        its standard input, what the user types at a prompt."""
        passed = [f"{name}={os.environ[name]}" for name in ("http_proxy", "https_proxy", "no_proxy")
                  if proxies and name in os.environ]
        result = subprocess.run(
            ["chroot", self.path, "/usr/bin/env", "-i",
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
             "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive", *passed, *args],
            capture_output=True, text=True, timeout=APT_TIMEOUT, input=answer)
        if check and result.returncode != 0:
            raise Failed(f"{' '.join(args)}: exit status {result.returncode}\n"
                         f"{result.stdout}{result.stderr}")
        return result

    def apt(self, *args, check=True):
        # A proxy the host's apt settings name cannot reach this machine's
        # loopback address.
        return self.run("apt-get", "-q", "-o", "Acquire::http::Proxy::127.0.0.1=DIRECT", *args,
                        check=check)

    def status(self):
        """dpkg's state of the package and its version, empty for none."""
        return self.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Version}", PACKAGE,
                        check=False).stdout.split()


def readme_file(path):
    """The file the README shows under a '# PATH' line, as a deb822 paragraph."""
    with open(README) as f:
        text = f.read()
    block = re.search(rf"^    # {re.escape(path)}\n((?:    \S.*\n)+)", text, re.M)
    if not block:
        raise Failed(f"the README shows no {path}")
    return deb822.Deb822(re.sub(r"^    ", "", block.group(1), flags=re.M))


# Where apt and dpkg keep their records, caches and logs, and what the
# kernel and the check itself put in the root: none of it is the package's.
NOT_THE_PACKAGES = {"proc", "sys", "dev", "run", "tmp", "root/release", "var/lib/apt",
                    "var/lib/dpkg", "var/cache/apt", "var/cache/debconf", "var/cache/man",
                    "var/log"}


def paths(root):
    """Every path in the root but those of NOT_THE_PACKAGES."""
    found = set()
    for top, dirs, names in os.walk(root.path):
        rel = os.path.relpath(top, root.path)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in NOT_THE_PACKAGES]
        found.update(os.path.normpath(os.path.join(rel, name)) for name in dirs + names)
    return found


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Server:
    """Serves a directory on 127.0.0.1 from a thread of its own."""

    def __init__(self, directory):
        handler = functools.partial(Quiet, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_port}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def tampered(repo, into):
    """REPO with a package's hash changed in every Packages file, compressed
    again as scripts/release/apt-repo.sh compresses them, as a mirror that
    rewrote them would serve them: the signed Release still holds the old
    files' hashes. The digit changed is the first whose change leaves the
    compressed files their sizes, so that apt finds a hash that differs, not
    a size (a size it reports in other words)."""
    shutil.copytree(repo, into)
    packages = sorted(glob.glob(os.path.join(into, "dists", "*", "*", "binary-*", "Packages")))
    for path in packages:
        with open(path, "rb") as f:
            text = f.read()
        sizes = [os.path.getsize(path + suffix) for suffix, _ in COMPRESSORS]
        for changed in hash_digit_changes(text):
            packed = [compress(command, changed) for _, command in COMPRESSORS]
            if [len(p) for p in packed] == sizes:
                break
        else:
            raise AssertionError(f"{path}: no changed hash digit keeps the compressed sizes")
        for name, data in [(path, changed)] + [
                (path + suffix, p) for (suffix, _), p in zip(COMPRESSORS, packed)]:
            with open(name, "wb") as f:
                f.write(data)


# The compressed Packages files apt-repo.sh writes, and how.
COMPRESSORS = [(".gz", ["gzip", "-9n"]), (".xz", ["xz"])]


def compress(command, data):
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def hash_digit_changes(text):
    """TEXT with one digit of a SHA256 field changed, one digit after another."""
    for field in re.finditer(rb"^SHA256: ([0-9a-f]+)$", text, flags=re.M):
        for at in range(field.start(1), field.end(1)):
            digit = b"1" if text[at:at + 1] == b"0" else b"0"
            yield text[:at] + digit + text[at + 1:]


def unsigned(repo, into):
    """REPO without its signatures."""
    shutil.copytree(repo, into)
    for name in ("InRelease", "Release.gpg"):
        for path in glob.glob(os.path.join(into, "dists", "*", name)):
            os.remove(path)


def newest(repo, arch):
    """The newest version of the package REPO holds for ARCH."""
    versions = []
    for path in glob.glob(os.path.join(repo, "dists", "*", "*", f"binary-{arch}", "Packages")):
        with open(path) as f:
            versions += [debian_support.Version(p["Version"])
                         for p in deb822.Packages.iter_paragraphs(f) if p["Package"] == PACKAGE]
    if not versions:
        raise Failed(f"{repo} has no {PACKAGE} for {arch}")
    return max(versions)


class Slave:
    """The simulated slave, started in the root on a terminal of the root's."""

    def __init__(self, root):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            ["chroot", root.path, "/root/release/rtu_sim_slave", "-r", "0=1234"],
            stdout=self.out, stderr=subprocess.STDOUT, text=True)
        # Its first line names its terminal.
        deadline = time.monotonic() + 10
        while True:
            self.out.seek(0)
            first = self.out.read().partition("\n")
            if first[1]:
                self.tty = first[0]
                break
            if self.process.poll() is not None:
                raise Failed("the simulated slave ended at its start")
            if time.monotonic() > deadline:
                raise Failed("the simulated slave named no terminal in 10 s")
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Steps:
    """The outcome of each step, written to PATH as it ends."""

    def __init__(self, path):
        self.path = path
        self.results = {}

    def take(self, name, action):
        """ACTION's outcome as step NAME, or its error; whether it ran through."""
        try:
            self.results[name] = action()
        except (Failed, subprocess.SubprocessError, OSError) as error:
            self.results[name] = {"error": str(error)}
        with open(self.path, "w") as f:
            json.dump(self.results, f, indent=1)
        return "error" not in self.results[name]


class Board:
    """The root as a board whose user follows the README, with the release's
    repository served from SERVED/repo."""

    def __init__(self, root, repo, published, served, url):
        self.root = root
        self.repo = repo
        self.published = published
        self.current = os.path.join(served, "repo")
        self.url = url
        self.arch = root.run("dpkg", "--print-architecture").stdout.strip()
        self.sources = readme_file(f"/etc/apt/sources.list.d/{PACKAGE}.sources")
        self.keyring = self.sources["Signed-By"]
        self.slave = None
        self.before = set()

    def apt_version(self):
        """The root's apt's major version, which the README's words are given by."""
        version = self.root.run("dpkg-query", "-W", "-f", "${Version}", "apt").stdout
        return {"major": version.split(".")[0]}

    def key_check(self):
        """The README's key check, run as written where the keyring is."""
        script = run(os.path.join(SRC, "scripts", "roots", "root_checks.py"), "commands", README,
                     "key check", "/root/release").stdout
        shutil.copy(os.path.join(self.repo, os.path.basename(self.keyring)),
                    self.root.file("/root/release"))
        # The user's yes, should apt ask before it installs gpg's dependencies.
        return {"shown": self.root.run("sh", "-c", script, proxies=True, answer="y\n").stdout}

    def only_this_repository(self):
        """The root's apt has nothing else to fetch, and the README's keyring."""
        for listed in glob.glob(self.root.file("/etc/apt/sources.list.d/*")):
            os.remove(listed)
        keyring = self.root.file(self.keyring)
        os.makedirs(os.path.dirname(keyring), exist_ok=True)
        shutil.copy(os.path.join(self.repo, os.path.basename(self.keyring)), keyring)
        os.chmod(keyring, 0o644)

    def write_sources(self, directory, signed_by="keyring"):
        """The README's sources file for DIRECTORY of the served ones, with
        SIGNED_BY, "keyring" for the README's, and no lists from before."""
        stanza = deb822.Deb822(self.sources)
        stanza["URIs"] = f"{self.url}/{directory}/"
        if signed_by:
            stanza["Signed-By"] = self.keyring if signed_by == "keyring" else signed_by
        else:
            del stanza["Signed-By"]
        shutil.rmtree(self.root.file("/var/lib/apt/lists"), ignore_errors=True)
        os.makedirs(self.root.file("/var/lib/apt/lists/partial"))
        with open(self.root.file(f"/etc/apt/sources.list.d/{PACKAGE}.sources"), "w") as f:
            f.write(str(stanza))

    def refusal(self, directory, signed_by):
        self.write_sources(directory, signed_by)
        result = self.root.apt("update", check=False)
        return {"status": result.returncode, "said": result.stdout + result.stderr,
                "offered": self.root.run("apt-cache", "policy", PACKAGE).stdout}

    def versions(self):
        return {"first": str(newest(self.repo, self.arch)),
                "second": str(newest(self.published, self.arch))}

    def install(self):
        self.write_sources("repo")
        self.root.apt("update")
        self.before = paths(self.root)
        self.root.apt("install", "-y", PACKAGE)
        return {"status": self.root.status()}

    def programs(self, value):
        """A write, its read-back and a read, through the programs on the PATH."""
        if not self.slave:
            self.slave = Slave(self.root)
        tty = self.slave.tty
        runs = [(["rtu_write_reg", tty, "9600", "1", "16", str(value)], f"Read register: {value}"),
                (["rtu_read_reg", tty, "9600", "1", "16"], f"Read register: {value}"),
                (["rtu_read_reg", tty, "9600", "1", "0"], "Read register: 1234")]
        return {"runs": [self.program(args, want) for args, want in runs]}

    def program(self, args, want):
        result = self.root.run(*args, check=False)
        return {"command": " ".join(args), "want": want, "status": result.returncode,
                "stdout": result.stdout, "stderr": result.stderr}

    def pinned(self, first):
        """The next release published at the same address, and the README's
        pin holding the board at FIRST."""
        shutil.rmtree(self.current)
        shutil.copytree(self.published, self.current)
        self.root.apt("update")
        pin = readme_file(f"/etc/apt/preferences.d/{PACKAGE}")
        pin["Pin"] = f"version {first}"
        with open(self.root.file(f"/etc/apt/preferences.d/{PACKAGE}"), "w") as f:
            f.write(str(pin))
        self.root.apt("upgrade", "-y")
        status = self.root.status()
        os.remove(self.root.file(f"/etc/apt/preferences.d/{PACKAGE}"))
        return {"status": status}

    def upgraded(self):
        self.root.apt("upgrade", "-y")
        return {"status": self.root.status()}

    def purged(self):
        self.root.apt("remove", "--purge", "-y", PACKAGE)
        return {"status": self.root.status(), "left": sorted(paths(self.root) - self.before)}

    def stop(self):
        if self.slave:
            self.slave.stop()


def take_steps(steps, board, key_check):
    steps.take("apt", board.apt_version)
    if key_check:
        steps.take("key check", board.key_check)
    board.only_this_repository()
    for name, directory, signed_by, _ in REFUSALS:
        steps.take(f"refused {name}", functools.partial(board.refusal, directory, signed_by))
    # Each needs the one before it.
    all(steps.take(name, action) for name, action in [
        ("versions", board.versions),
        ("installed", board.install),
        ("programs installed", functools.partial(board.programs, WRITTEN["installed"])),
        ("pinned", lambda: board.pinned(steps.results["versions"]["first"])),
        ("upgraded", board.upgraded),
        ("programs upgraded", functools.partial(board.programs, WRITTEN["upgraded"])),
        ("purged", board.purged),
    ])


def inside(path, repo, published, results, key_check=False):
    work = tempfile.mkdtemp(prefix="rtu-apt-served.")
    served = os.path.join(work, "served")
    os.mkdir(served)
    # What the release publishes, where the board finds it.
    shutil.copytree(repo, os.path.join(served, "repo"))
    tampered(repo, os.path.join(served, "tampered"))
    unsigned(repo, os.path.join(served, "unsigned"))
    server = Server(served)
    board = None
    try:
        board = Board(Root(path), repo, published, served, server.url)
        take_steps(Steps(results), board, key_check)
    finally:
        if board:
            board.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    key_check = sys.argv[1:2] == ["--key-check"]
    args = sys.argv[1 + key_check:]
    if len(args) != 4:
        sys.exit(__doc__)
    inside(*args, key_check=key_check)
