#!/usr/bin/python3
"""The release's apt repository, as boards get it, for the release stage.

    apt_roots.py DIST SIM
makes the next release (a scratch commit on the one under test that raises
the version, first without a changelog entry, which scripts/release/release.sh must
refuse, then with one), publishes it into a copy of DIST's repository with
scripts/release/apt-repo.sh, and checks both in fresh roots of every kind in ROOTS
(scripts/release/check/root-apt.sh). SIM is the simulated slave, linked
statically. RTU_RELEASE_KEY and GNUPGHOME name the key DIST was signed with.

    apt_roots.py --inside ROOT REPO NEXT FINGERPRINT
is what root-apt.sh runs with the root mounted: the README's key check,
run as written in the first root of each Debian release, must show
FINGERPRINT, the release key's; REPO and NEXT are served on 127.0.0.1 from
here, and the root's apt, given the README's sources file and keyring, must
refuse the repository tampered with, without its key or with another, in
the words the README gives for the root's apt version, install the
programs, which then read and write against the slave, keep them at their
version under the README's pin once NEXT is published at the
same address and upgrade them to NEXT's without it, and purge them leaving
no file behind.
"""

import concurrent.futures
import functools
import glob
import gzip
import http.server
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from debian import changelog, deb822, debian_support

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "scripts", "roots"))
from debian_releases import OLDEST, OWN, STABLE  # noqa: E402
PACKAGE = "rtu-register-tools"
# (suite, architecture): Debian 12 on every released architecture, and the
# oldest Debian the archive still has and the newest, whose apt 3 verifies
# with sqv instead of gpgv, on the boards' most common one, the newest on
# this machine's too. The README's key check runs in the first root of each
# suite: gpg's output is a release's, not an architecture's.
ROOTS = [(OWN, "amd64"), (STABLE, "amd64"), (OWN, "armhf"),
         (OWN, "arm64"), (OLDEST, "armhf"), (STABLE, "armhf")]
# Generous for a root built from nothing under qemu-user on a loaded machine.
ROOT_TIMEOUT = 1800
APT_TIMEOUT = 300


def say(*words):
    print("apt_roots:", *words, flush=True)


def run(*args, timeout=APT_TIMEOUT, **kwargs):
    return subprocess.run(args, check=True, timeout=timeout, **kwargs)


# The host side.

def project_version(tree):
    return run("sh", "-c", ". scripts/dev/lib.sh && project_version", cwd=tree,
               capture_output=True, text=True).stdout.strip()


def commit_all(tree, message):
    run("git", "-C", tree, "-c", "user.name=release check",
        "-c", "user.email=release-check@example.invalid", "commit", "-q", "-a", "-m", message)


def release(tree):
    return subprocess.run(["scripts/release/release.sh"], cwd=tree, capture_output=True, text=True,
                          timeout=ROOT_TIMEOUT)


def next_release(work):
    """The next version's release, from a scratch commit on the one under test."""
    tree = os.path.join(work, "next")
    run("git", "clone", "-q", "--no-hardlinks", SRC, tree)
    run("git", "-C", tree, "checkout", "-q", "--detach",
        run("git", "-C", SRC, "rev-parse", "HEAD", capture_output=True, text=True).stdout.strip())
    version = project_version(tree)
    major, minor, patch = version.split(".")
    new = f"{major}.{minor}.{int(patch) + 1}"

    run("sh", "-c", '. scripts/dev/lib.sh && set_project_version "$0"', new, cwd=tree)
    assert project_version(tree) == new, f"set_project_version did not raise {version} to {new}"
    commit_all(tree, f"Version {new}")
    refused = release(tree)
    assert refused.returncode != 0 and f"top entry '{version}'" in refused.stdout + refused.stderr, \
        f"release.sh made version {new} without its changelog entry:\n{refused.stdout}"
    say(f"release.sh refuses version {new} while the changelog's top entry is {version}")

    path = os.path.join(tree, "packaging", "changelog")
    with open(path) as f:
        log = changelog.Changelog(f)
    log.new_block(package=log.package, version=new, distributions=log.distributions,
                  urgency=log.urgency, author=log.author,
                  date=run("git", "-C", tree, "log", "-1", "--format=%aD", capture_output=True,
                           text=True).stdout.strip())
    log.add_change("")
    log.add_change("  * The release check's scratch release of the next version.")
    log.add_change("")
    with open(path, "w") as f:
        log.write_to_open_file(f)
    commit_all(tree, f"Version {new}, in the changelog")
    made = release(tree)
    assert made.returncode == 0, f"release.sh failed for version {new}:\n{made.stdout}{made.stderr}"
    say(f"released version {new} from a scratch commit")
    return tree


def publish(work, dist, tree):
    """DIST's repository, and a copy with the next release published into it."""
    repo = os.path.join(work, "repo")
    shutil.copytree(os.path.join(dist, "apt"), repo)
    published = os.path.join(work, "published")
    shutil.copytree(repo, published)
    epoch = run("git", "-C", tree, "log", "-1", "--format=%ct", capture_output=True,
                text=True).stdout.strip()
    run(os.path.join(SRC, "scripts", "release", "apt-repo.sh"), published,
        *sorted(glob.glob(os.path.join(tree, "dist", "*.deb"))),
        env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
    return repo, published


def release_fingerprint():
    """The fingerprint of the key RTU_RELEASE_KEY names, as the releaser
    publishes it."""
    listed = run("gpg", "--batch", "--with-colons", "--list-keys", os.environ["RTU_RELEASE_KEY"],
                 capture_output=True, text=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def check_root(work, suite, arch, repo, published, sim, fingerprint):
    log = os.path.join(work, f"root-{suite}-{arch}.log")
    with open(log, "w") as out:
        status = subprocess.run(
            [os.path.join(SRC, "scripts", "release", "check", "root-apt.sh"), "--arch", arch, "--suite", suite,
             repo, published, sim, fingerprint],
            stdout=out, stderr=subprocess.STDOUT, timeout=ROOT_TIMEOUT).returncode
    with open(log) as f:
        return status, f.read()


def host(dist, sim):
    work = tempfile.mkdtemp(prefix="rtu-apt-check.")
    try:
        tree = next_release(work)
        repo, published = publish(work, dist, tree)
        fingerprint = release_fingerprint()
        # The roots mostly wait on the emulator and the network: side by side.
        with concurrent.futures.ThreadPoolExecutor(len(ROOTS)) as pool:
            runs = {root: pool.submit(check_root, work, *root, repo, published, sim, fingerprint)
                    for root in ROOTS}
        failed = []
        for (suite, arch), future in runs.items():
            status, output = future.result()
            print(output, end="")
            if status != 0:
                failed.append(f"{suite} {arch}")
        assert not failed, f"the apt checks failed in the roots: {', '.join(failed)}"
        say("every root installs, upgrades and purges from the signed repository,"
            " and refuses it tampered with, without its key or with another, in the README's"
            " words for its apt; the README's key check shows the release key")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# The root's side.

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
        if check:
            assert result.returncode == 0, \
                f"{' '.join(args)}: exit status {result.returncode}\n{result.stdout}{result.stderr}"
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


README = os.path.join(SRC, "README.md")


def readme_file(path):
    """The file the README shows under a '# PATH' line, as a deb822 paragraph."""
    with open(README) as f:
        text = f.read()
    block = re.search(rf"^    # {re.escape(path)}\n((?:    \S.*\n)+)", text, re.M)
    assert block, f"the README shows no {path}"
    return deb822.Deb822(re.sub(r"^    ", "", block.group(1), flags=re.M))


REFUSALS_HEADER = "| What is wrong |"


def readme_refusals():
    """The README's table of what apt update says when it refuses a
    repository: {the row's first cell: {apt's major version: [the cell's
    quoted texts]}}."""
    with open(README) as f:
        text = f.read()
    table = re.search(rf"^{re.escape(REFUSALS_HEADER)}.*\n(?:\|.*\n)+", text, re.M)
    assert table, f"the README has no table under '{REFUSALS_HEADER}'"
    header, _, *rows = [[cell.strip() for cell in line.strip("|").split("|")]
                        for line in table.group(0).splitlines()]
    versions = [re.match(r"apt (\d+)", cell) for cell in header[1:]]
    assert all(versions), f"a column of the README's table names no apt version: {header}"
    return {row[0]: {v.group(1): re.findall(r"`([^`]+)`", cell) for v, cell in zip(versions, row[1:])}
            for row in rows}


def said_pattern(text, fingerprint):
    """TEXT from the README's table as a pattern of apt's line: KEYID and
    FINGERPRINT the key's, ... the repository's address and suite."""
    stand_ins = {"...": r"[^']+", "KEYID": fingerprint[-16:], "FINGERPRINT": fingerprint}
    return "".join(stand_ins.get(part, re.escape(part))
                   for part in re.split(r"(\.\.\.|KEYID|FINGERPRINT)", text))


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
    again, as a mirror that rewrote them would serve them: the signed
    Release still holds the old files' hashes."""
    shutil.copytree(repo, into)
    packages = sorted(glob.glob(os.path.join(into, "dists", "*", "*", "binary-*", "Packages")))
    for path in packages:
        with open(path, "rb") as f:
            text = f.read()
        changed = re.sub(rb"^(SHA256: )([0-9a-f])", lambda m: m.group(1) +
                         (b"0" if m.group(2) != b"0" else b"1"), text, flags=re.M)
        assert changed != text and len(changed) == len(text)
        with open(path, "wb") as f:
            f.write(changed)
        with gzip.GzipFile(path + ".gz", "wb", mtime=0) as f:
            f.write(changed)
        with lzma.open(path + ".xz", "wb") as f:
            f.write(changed)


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
    assert versions, f"{repo} has no {PACKAGE} for {arch}"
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
            assert self.process.poll() is None, "the simulated slave ended at its start"
            assert time.monotonic() < deadline, "the simulated slave named no terminal in 10 s"
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def check_programs(root, slave, value):
    """A write, its read-back and a read, through the programs on the PATH."""
    want = f"Read register: {value}"
    for args in (["rtu_write_reg", slave.tty, "9600", "1", "16", str(value)],
                 ["rtu_read_reg", slave.tty, "9600", "1", "16"]):
        got = root.run(*args).stdout.strip()
        assert got == want, f"{' '.join(args)}: expected '{want}', got '{got}'"
    assert root.run("rtu_read_reg", slave.tty, "9600", "1", "0").stdout.strip() == \
        "Read register: 1234"


def check_key(root, label, keyring, fingerprint):
    """The README's key check, run as written where the keyring is, while
    the root still has its Debian sources: gpg must show FINGERPRINT."""
    script = run(os.path.join(SRC, "scripts", "roots", "root_checks.py"), "commands", README, "key check",
                 "/root/release", capture_output=True, text=True).stdout
    shutil.copy(keyring, root.file("/root/release"))
    # The user's yes, should apt ask before it installs gpg's dependencies.
    shown = root.run("sh", "-c", script, proxies=True, answer="y\n").stdout
    assert fingerprint in shown.split(), \
        f"the README's key check did not show the release key's {fingerprint}:\n{shown}"
    say(f"{label}: the README's key check shows the release key's fingerprint {fingerprint}")


def check_refusal(root, label, name, texts, fingerprint):
    """apt-get update refuses the repository the sources name, saying TEXTS
    (the README's, for the root's apt), and offers nothing from it."""
    result = root.apt("update", check=False)
    said = (result.stdout + result.stderr).splitlines()
    assert result.returncode != 0, f"apt-get update accepted {name}:\n" + "\n".join(said)
    assert texts, f"the README gives no words of this apt for {name}"
    for text in texts:
        pattern = said_pattern(text, fingerprint)
        line = next((line for line in said if re.search(pattern, line)), None)
        assert line, f"apt-get update on {name} did not say '{text}':\n" + "\n".join(said)
        say(f"{label}: apt-get update refuses {name}:", line.strip())
    offered = root.run("apt-cache", "policy", PACKAGE).stdout
    assert "Candidate: (none)" in offered or not offered.strip(), \
        f"apt offers {PACKAGE} from {name}:\n{offered}"


def inside(path, repo, published, fingerprint):
    root = Root(path)
    arch = root.run("dpkg", "--print-architecture").stdout.strip()
    suite = root.run("sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME").stdout.strip()
    label = f"{suite} {arch}"
    apt_version = root.run("dpkg-query", "-W", "-f", "${Version}", "apt").stdout.split(".")[0]
    work = tempfile.mkdtemp(prefix="rtu-apt-served.")
    served = os.path.join(work, "served")
    os.mkdir(served)
    # What the release publishes, where the board finds it.
    current = os.path.join(served, "repo")
    shutil.copytree(repo, current)
    tampered(repo, os.path.join(served, "tampered"))
    unsigned(repo, os.path.join(served, "unsigned"))
    server = Server(served)
    slave = None
    try:
        sources = readme_file(f"/etc/apt/sources.list.d/{PACKAGE}.sources")
        keyring = sources["Signed-By"]
        if next((kind for kind in ROOTS if kind[0] == suite), (suite, arch)) == (suite, arch):
            check_key(root, label, os.path.join(repo, os.path.basename(keyring)), fingerprint)
        # The root's apt has only this repository: nothing else to fetch.
        for listed in glob.glob(root.file("/etc/apt/sources.list.d/*")):
            os.remove(listed)
        os.makedirs(os.path.dirname(root.file(keyring)), exist_ok=True)
        shutil.copy(os.path.join(repo, os.path.basename(keyring)), root.file(keyring))
        os.chmod(root.file(keyring), 0o644)

        def write_sources(directory, signed_by=keyring):
            stanza = deb822.Deb822(sources)
            stanza["URIs"] = f"{server.url}/{directory}/"
            if signed_by:
                stanza["Signed-By"] = signed_by
            else:
                del stanza["Signed-By"]
            shutil.rmtree(root.file("/var/lib/apt/lists"), ignore_errors=True)
            os.makedirs(root.file("/var/lib/apt/lists/partial"))
            with open(root.file(f"/etc/apt/sources.list.d/{PACKAGE}.sources"), "w") as f:
                f.write(str(stanza))

        # The package the refusals below must keep from this root.
        first = newest(repo, arch)
        # apt must refuse each, say why in the words of the README's row,
        # and offer nothing from it.
        words = readme_refusals()
        no_key = "The key is missing (no `Signed-By:`), or `Signed-By:` names another key's file"
        refusals = [
            ("a tampered Packages", "tampered", keyring, "A file was changed after it was signed"),
            ("no key", "repo", None, no_key),
            ("another key", "repo", "/usr/share/keyrings/debian-archive-keyring.gpg", no_key),
            ("no signature", "unsigned", keyring,
             "The repository is not signed (no `InRelease`, no `Release.gpg`)"),
        ]
        for name, directory, signed_by, row in refusals:
            assert row in words, f"the README's table has no row '{row}'"
            write_sources(directory, signed_by)
            check_refusal(root, label, name, words[row].get(apt_version), fingerprint)

        write_sources("repo")
        root.apt("update")
        before = paths(root)
        root.apt("install", "-y", PACKAGE)
        assert root.status() == ["ii", str(first)], root.status()
        slave = Slave(root)
        check_programs(root, slave, 4660)
        say(f"{label}: apt-get install {PACKAGE} installs {first}; its programs read and write")

        # The next release published at the same address.
        shutil.rmtree(current)
        shutil.copytree(published, current)
        second = newest(published, arch)
        assert second > first, f"{published} has nothing newer than {first}"
        root.apt("update")
        # The README's pin holds the board at the version it names.
        pin = readme_file(f"/etc/apt/preferences.d/{PACKAGE}")
        pin["Pin"] = f"version {first}"
        with open(root.file(f"/etc/apt/preferences.d/{PACKAGE}"), "w") as f:
            f.write(str(pin))
        root.apt("upgrade", "-y")
        assert root.status() == ["ii", str(first)], root.status()
        os.remove(root.file(f"/etc/apt/preferences.d/{PACKAGE}"))
        say(f"{label}: pinned at {first}, apt-get upgrade keeps it")
        root.apt("upgrade", "-y")
        assert root.status() == ["ii", str(second)], root.status()
        check_programs(root, slave, 100)
        say(f"{label}: apt-get upgrade moves {PACKAGE} from {first} to {second}")

        root.apt("remove", "--purge", "-y", PACKAGE)
        # Neither installed nor its configuration files kept ("rc").
        assert root.status()[:1] in ([], ["un"], ["pn"]), root.status()
        left = sorted(paths(root) - before)
        assert not left, f"apt-get remove --purge left {', '.join(left)}"
        say(f"{label}: apt-get remove --purge {PACKAGE} leaves none of its files")
    finally:
        if slave:
            slave.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"] and len(sys.argv) == 6:
        inside(*sys.argv[2:])
    elif len(sys.argv) == 3:
        host(*sys.argv[1:])
    else:
        sys.exit(__doc__)
