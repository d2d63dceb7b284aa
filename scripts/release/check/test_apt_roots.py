"""The release as boards get it from its apt repository, the release stage's
last checks: the next release, made from a scratch commit on the one under
test that raises the version (first without a changelog entry, which
scripts/release/release.sh must refuse, then with one), is published with
scripts/release/apt-repo.sh into a copy of the release's repository, and
scripts/release/check/root-apt.sh takes a board's steps with both in a fresh
root of every kind in ROOTS, side by side; root_apt.py records what each
step gave, and the cases here judge it, one a claim and root (`-k
bookworm-armhf` picks a root, and starts only the roots picked)."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import types

import pytest
from debian import changelog, debian_support

import root_apt
from root_apt import PACKAGE, README, REFUSALS, SRC

sys.path.insert(0, os.path.join(SRC, "scripts", "roots"))
from debian_releases import OLDEST, OWN, STABLE  # noqa: E402

# (suite, architecture): Debian 12 on every released architecture, and the
# oldest Debian the archive still has and the newest, whose apt 3 verifies
# with sqv instead of gpgv, on the boards' most common one, the newest on
# this machine's too.
ROOTS = [(OWN, "amd64"), (STABLE, "amd64"), (OWN, "armhf"),
         (OWN, "arm64"), (OLDEST, "armhf"), (STABLE, "armhf")]
# The README's key check runs in the first root of each suite: gpg's output
# is a release's, not an architecture's.
KEY_CHECKED = [root for i, root in enumerate(ROOTS) if root[0] not in [r[0] for r in ROOTS[:i]]]
# Generous for a root built from nothing under qemu-user on a loaded machine.
ROOT_TIMEOUT = 1800
# A root's first case waits for the next release (release.sh twice) and then
# for its root.
pytestmark = pytest.mark.timeout(3 * ROOT_TIMEOUT)
# What of a root's log a failure shows.
LOG_TAIL = 60


def root_id(root):
    return "-".join(root)


def git(tree, *args):
    return subprocess.run(["git", "-C", tree, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def project_version(tree):
    return subprocess.run(["sh", "-c", ". scripts/dev/lib.sh && project_version"], cwd=tree,
                          check=True, capture_output=True, text=True).stdout.strip()


def commit_all(tree, message):
    git(tree, "-c", "user.name=release check", "-c", "user.email=release-check@example.invalid",
        "commit", "-q", "-a", "-m", message)


def signing(release, **more):
    """The environment that signs with the release's key."""
    return dict(os.environ, GNUPGHOME=release.gnupg, RTU_RELEASE_KEY=release.key, **more)


def release_sh(tree, release):
    return subprocess.run(["scripts/release/release.sh"], cwd=tree, capture_output=True, text=True,
                          timeout=ROOT_TIMEOUT, env=signing(release))


def add_changelog_entry(tree, version):
    path = os.path.join(tree, "packaging", "changelog")
    with open(path) as f:
        log = changelog.Changelog(f)
    log.new_block(package=log.package, version=version, distributions=log.distributions,
                  urgency=log.urgency, author=log.author,
                  date=git(tree, "log", "-1", "--format=%aD"))
    log.add_change("")
    log.add_change("  * The release check's scratch release of the next version.")
    log.add_change("")
    with open(path, "w") as f:
        log.write_to_open_file(f)


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return str(tmp_path_factory.mktemp("apt-roots"))


@pytest.fixture(scope="session")
def next_release(release, work):
    """The next version's release, from a scratch commit on the one under
    test, and what release.sh said before its changelog entry was added."""
    tree = os.path.join(work, "next")
    git(SRC, "clone", "-q", "--no-hardlinks", SRC, tree)
    git(tree, "checkout", "-q", "--detach", git(SRC, "rev-parse", "HEAD"))
    major, minor, patch = project_version(tree).split(".")
    new = f"{major}.{minor}.{int(patch) + 1}"
    subprocess.run(["sh", "-c", '. scripts/dev/lib.sh && set_project_version "$0"', new],
                   cwd=tree, check=True)
    commit_all(tree, f"Version {new}")
    refused = release_sh(tree, release)
    add_changelog_entry(tree, new)
    commit_all(tree, f"Version {new}, in the changelog")
    made = release_sh(tree, release)
    assert made.returncode == 0, f"release.sh failed for version {new}:\n{made.stdout}{made.stderr}"
    return types.SimpleNamespace(tree=tree, version=new, raised=project_version(tree),
                                 refused=refused)


@pytest.fixture(scope="session")
def repositories(release, work, next_release):
    """The release's repository, and a copy with the next release published
    into it."""
    repo = os.path.join(work, "repo")
    shutil.copytree(os.path.join(release.dist, "apt"), repo)
    published = os.path.join(work, "published")
    shutil.copytree(repo, published)
    debs = sorted(os.path.join(next_release.tree, "dist", name)
                  for name in os.listdir(os.path.join(next_release.tree, "dist"))
                  if name.endswith(".deb"))
    subprocess.run([os.path.join(SRC, "scripts", "release", "apt-repo.sh"), published, *debs],
                   check=True, env=signing(release, SOURCE_DATE_EPOCH=git(
                       next_release.tree, "log", "-1", "--format=%ct")))
    return repo, published


def run_root(work, root, repo, published, sim):
    """root-apt.sh's steps in a fresh root of ROOT's kind: its exit status,
    its log and the steps' recorded outcomes (None for none)."""
    suite, arch = root
    name = os.path.join(work, f"root-{root_id(root)}")
    key_check = ["--key-check"] if root in KEY_CHECKED else []
    with open(name + ".log", "w") as out:
        status = subprocess.run(
            [os.path.join(SRC, "scripts", "release", "check", "root-apt.sh"), "--arch", arch,
             "--suite", suite, *key_check, repo, published, sim, name + ".json"],
            stdout=out, stderr=subprocess.STDOUT, timeout=ROOT_TIMEOUT).returncode
    with open(name + ".log") as f:
        log = f.read()
    results = None
    if os.path.exists(name + ".json"):
        with open(name + ".json") as f:
            results = json.load(f)
    return types.SimpleNamespace(status=status, log=log, results=results)


def picked_roots(session):
    return {item.callspec.params["outcome"] for item in session.items
            if "outcome" in getattr(getattr(item, "callspec", None), "params", {})}


@pytest.fixture(scope="session")
def root_runs(request, release, work, repositories):
    """The roots the cases picked, side by side: they mostly wait on the
    emulator and the network."""
    picked = [root for root in ROOTS if root in picked_roots(request.session)]
    pool = concurrent.futures.ThreadPoolExecutor(len(picked))
    yield {root: pool.submit(run_root, work, root, *repositories, release.sim) for root in picked}
    pool.shutdown()


@pytest.fixture(params=ROOTS, ids=root_id)
def outcome(request, root_runs):
    return root_runs[request.param].result()


def log_tail(outcome):
    return "\n".join(outcome.log.splitlines()[-LOG_TAIL:])


def step(outcome, name):
    """What the root recorded for step NAME; a failure, with the reason, when
    there is none."""
    results = outcome.results or {}
    got = results.get(name)
    if got and "error" not in got:
        return got
    errors = "\n".join(f"{failed}: {done['error']}" for failed, done in results.items()
                       if "error" in done)
    pytest.fail(f"the root has no outcome of '{name}'\n{errors or log_tail(outcome)}")


def test_next_release_needs_changelog_entry(release, next_release):
    raised, refused = next_release.version, next_release.refused
    assert next_release.raised == raised, f"set_project_version did not raise the version to {raised}"
    said = refused.stdout + refused.stderr
    assert refused.returncode != 0 and f"top entry '{release.version}'" in said, \
        f"release.sh made version {raised} without its changelog entry:\n{said}"


def test_root_ran(outcome):
    assert outcome.status == 0 and outcome.results, \
        f"root-apt.sh: exit status {outcome.status}\n{log_tail(outcome)}"


@pytest.mark.parametrize("outcome", KEY_CHECKED, ids=root_id, indirect=True)
def test_key_check(release, outcome):
    shown = step(outcome, "key check")["shown"]
    assert release.key in shown.split(), \
        f"the README's key check did not show the release key's {release.key}:\n{shown}"


def readme_refusals():
    """The README's table of what apt update says when it refuses a
    repository: {the row's first cell: {apt's major version: [the cell's
    quoted texts]}}."""
    with open(README) as f:
        text = f.read()
    table = re.search(r"^\| What is wrong \|.*\n(?:\|.*\n)+", text, re.M)
    assert table, "the README has no table under '| What is wrong |'"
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


@pytest.mark.parametrize("name,row", [(name, row) for name, _, _, row in REFUSALS],
                         ids=[name for name, *_ in REFUSALS])
def test_refused(release, outcome, name, row):
    """apt-get update refuses the repository, saying the README's words for
    the root's apt, and offers nothing from it."""
    got = step(outcome, f"refused {name}")
    said = got["said"]
    assert got["status"] != 0, f"apt-get update accepted the repository {name}:\n{said}"
    words = readme_refusals()
    assert row in words, f"the README's table has no row '{row}'"
    texts = words[row].get(step(outcome, "apt")["major"])
    assert texts, f"the README gives no words of this root's apt for the repository {name}"
    unsaid = [text for text in texts
              if not re.search(said_pattern(text, release.key), said)]
    assert not unsaid, f"apt-get update on the repository {name} did not say {unsaid}:\n{said}"
    offered = got["offered"]
    assert "Candidate: (none)" in offered or not offered.strip(), \
        f"apt offers {PACKAGE} from the repository {name}:\n{offered}"


def test_installed(outcome):
    first = step(outcome, "versions")["first"]
    assert step(outcome, "installed")["status"] == ["ii", first]


@pytest.mark.parametrize("when", root_apt.WRITTEN)
def test_programs(outcome, when):
    """The programs on the PATH write, read back and read."""
    wrong = [f"{run['command']}: exit status {run['status']}, expected '{run['want']}', got\n"
             f"{run['stdout']}{run['stderr']}"
             for run in step(outcome, f"programs {when}")["runs"]
             if run["status"] != 0 or run["stdout"].strip() != run["want"]]
    assert not wrong, "\n".join(wrong)


def test_pinned(outcome):
    """The README's pin keeps the installed version once the next is published."""
    first = step(outcome, "versions")["first"]
    assert step(outcome, "pinned")["status"] == ["ii", first]


def test_upgraded(outcome):
    versions = step(outcome, "versions")
    assert debian_support.Version(versions["second"]) > debian_support.Version(versions["first"]), \
        f"the next release's repository has nothing newer than {versions['first']}"
    assert step(outcome, "upgraded")["status"] == ["ii", versions["second"]]


def test_purged(outcome):
    """Neither installed nor its configuration files kept ("rc"), and none
    of its files left."""
    purged = step(outcome, "purged")
    assert purged["status"][:1] in ([], ["un"], ["pn"]), purged["status"]
    assert not purged["left"], f"apt-get remove --purge left {', '.join(purged['left'])}"
