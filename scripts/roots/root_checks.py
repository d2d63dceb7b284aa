#!/usr/bin/python3
"""What the fresh roots' programs (scripts/roots/fresh-*.sh,
scripts/release/check/root-*.sh) check and read, each
a subcommand: the shell runs things in the root, these say whether what
came out is right, failing with the evidence, or read README.md, HACKING.md
and the build record for it. ROOT is the root's directory on this machine.
  root_checks.py demo README LOG        the demo printed the README's lines
  root_checks.py owned ROOT USER        nothing in USER's home is another's
  root_checks.py expect WHAT WANT GOT   a command printed the line it should
  root_checks.py removed ROOT LIST      dpkg -r left none of LIST's files
  root_checks.py commands FILE MARK DIR
                                       the block of FILE (HACKING.md's, or
                                       README.md's) after
                                       <!-- commands: MARK --> as a script
                                       run from DIR
  root_checks.py maintainer RECORD      the build record's RTU_MAINTAINER
  root_checks.py differing RECORD STATUS
                                       the recorded package=version pairs the
                                       root (STATUS, dpkg-query's) has at
                                       another version
  root_checks.py served DIFFERING MADISON
                                       those of them the archive still has
  root_checks.py rebuilt RELEASE REBUILT RECORD REBUILT_RECORD
                                       the rebuild made the release's bytes
"""
import difflib
import glob
import hashlib
import os
import re
import sys

from debian import deb822

DEMO_START = "simulated slave 1 on "


def say(*words):
    print("root-check:", *words, flush=True)


def fail(*words):
    say(*words)
    sys.exit(1)


def lines(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def show_diff(want, got, want_name, got_name):
    sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
        want, got, want_name, got_name, lineterm=""))


def without_terminal(text):
    return [re.sub(r"/dev/pts/[0-9]+", "/dev/pts/N", line) for line in text]


def trimmed(text):
    """TEXT without its last empty lines, as the shell's $(...) reads it."""
    while text and not text[-1]:
        text = text[:-1]
    return text


def readme_demo(readme):
    """The demo's lines the README shows: the indented block from the
    slave's first line."""
    shown = []
    for line in lines(readme):
        if not shown and not line.startswith("    " + DEMO_START):
            continue
        if not line.startswith("    "):
            break
        shown.append(line[4:])
    return shown


def check_demo(readme, log):
    want = without_terminal(readme_demo(readme))
    printed = lines(log)
    start = next((i for i, line in enumerate(printed) if line.startswith(DEMO_START)),
                 len(printed))
    got = trimmed(without_terminal(printed[start:]))
    if not want or want != got:
        say("the demo did not print the README's lines:")
        show_diff(want, got, readme, log)
        sys.exit(1)


def check_owned(root, user):
    home = os.path.join(root, "home", user)
    uid = next(int(line.split(":")[2]) for line in lines(os.path.join(root, "etc", "passwd"))
               if line.split(":")[0] == user)
    owned = [top for top in [home] if os.lstat(top).st_uid != uid]
    for top, dirs, names in os.walk(home):
        owned += [os.path.join(top, n) for n in dirs + names
                  if os.lstat(os.path.join(top, n)).st_uid != uid]
    if owned:
        say(f"files under /home/{user} not owned by {user}:")
        print("\n".join("/" + os.path.relpath(p, root) for p in owned[:20]))
        sys.exit(1)


def check_expect(what, want, got):
    if want != got:
        fail(f"{what}: expected '{want}', got '{got}'")
    say(f"{what}: {got}")


def packaged(root):
    """Every path the root's installed packages own."""
    owned = set()
    for listed in glob.glob(os.path.join(root, "var/lib/dpkg/info/*.list")):
        owned.update(lines(listed))
    return owned


def check_removed(root, installed):
    """What is left of INSTALLED must be a directory of another package,
    such as /usr/bin."""
    others = packaged(root)
    for path in lines(installed):
        if path == "/.":
            continue
        here = root + path
        if os.path.lexists(here) and (not os.path.isdir(here) or path not in others):
            fail(f"dpkg -r left {path}")
    say("dpkg -r removed every file")


def hacking_block(hacking, mark):
    """The indented block after the line <!-- commands: MARK -->, before
    any other text."""
    text = lines(hacking)
    marker = f"<!-- commands: {mark} -->"
    if marker not in text:
        return []
    block = []
    for line in text[text.index(marker) + 1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block or line:
            break
    return block


def check_commands(hacking, mark, directory):
    """The block as a script that runs it from DIRECTORY and stops at the
    first command that fails: the test runs the text a reader pastes."""
    block = trimmed(hacking_block(hacking, mark))
    if not block:
        print(f"root-check: {hacking} has no commands after '<!-- commands: {mark} -->'",
              file=sys.stderr)
        sys.exit(1)
    print("set -ex", f"cd {directory}", *block, sep="\n")


def record(path):
    with open(path) as f:
        return deb822.Deb822(f)


def check_maintainer(path):
    """The maintainer the release's packages name, from its build record's
    environment: the rebuild's record must name the same."""
    for line in record(path).get("Environment", "").splitlines():
        found = re.fullmatch(r'\s*RTU_MAINTAINER="(.*)"', line)
        if found:
            print(found.group(1))
            return
    fail(f"{path} names no RTU_MAINTAINER in its Environment")


def recorded(path):
    """The build record's Installed-Build-Depends, as {package: version}."""
    pairs = {}
    for item in record(path).get("Installed-Build-Depends", "").split(","):
        found = re.fullmatch(r"\s*(\S+) \(= ([^)]*)\)\s*", item)
        if found:
            pairs[found.group(1)] = found.group(2)
    return pairs


def check_differing(path, status):
    """Of the record's packages, the root's installed ones at another
    version (STATUS: dpkg-query's "${db:Status-Abbrev} ${binary:Package}
    ${Package} ${Version}" lines), as package=version, the record's."""
    want = recorded(path)
    for line in lines(status):
        fields = line.split()
        if len(fields) != 4 or fields[0] != "ii":
            continue
        name = fields[1] if fields[1] in want else fields[2]
        if name in want and want[name] != fields[3]:
            print(f"{name}={want[name]}")


def check_served(differing, madison):
    """Of DIFFERING, the pairs (without an architecture) that the archive
    serves as binary packages, going by apt-cache madison's lines."""
    served = set()
    for line in lines(madison):
        fields = [f.strip() for f in line.split("|")]
        if len(fields) == 3 and fields[2].endswith(" Packages"):
            served.add(f"{fields[0]}={fields[1]}")
    for pair in lines(differing):
        name, version = pair.split("=", 1)
        pair = f"{name.split(':')[0]}={version}"
        if pair in served:
            print(pair)
        else:
            print(f"root-check: the archive no longer has {pair}; keeping the version it has",
                  file=sys.stderr)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def release_sums(release):
    sums = {}
    for line in lines(os.path.join(release, "SHA256SUMS")):
        found = re.fullmatch(r"([0-9a-f]{64})  (.+)", line)
        if found:
            sums[found.group(2)] = found.group(1)
    return sums


def check_rebuilt(release, rebuilt, release_record, rebuilt_record):
    """The rebuild made every binary file of RELEASE and nothing else, each
    with the hash SHA256SUMS gives; the build records' difference, if any,
    is shown, as where to look."""
    records_differ = lines(release_record) != lines(rebuilt_record)
    if records_differ:
        show_diff(lines(release_record), lines(rebuilt_record), release_record, rebuilt_record)
        say("the rebuild's environment differs from the release's build record (above)")
    wanted = sorted(os.path.basename(p) for pattern in ("*_*.deb", "*_*.tar.gz")
                    for p in glob.glob(os.path.join(release, "rtu-register-tools_" + pattern)))
    made = sorted(os.listdir(rebuilt))
    if wanted != made:
        show_diff(wanted, made, "the release's", "rebuilt")
        fail("the rebuild did not make the release's binary files (above)")
    sums = release_sums(release)
    differing = []
    for name in wanted:
        if name not in sums:
            fail(f"SHA256SUMS of the release has no line for {name}")
        same = sha256(os.path.join(rebuilt, name)) == sums[name]
        print(f"{name}: {'OK' if same else 'FAILED'}")
        differing += [] if same else [name]
    if differing:
        say("the rebuilt files above are not the release's:", ", ".join(differing))
        if records_differ:
            say("the build records' difference (above) is where to look")
        sys.exit(1)
    say("every binary file rebuilt from the release alone, bit for bit")


if __name__ == "__main__":
    checks = {name[len("check_"):]: f for name, f in globals().items()
              if name.startswith("check_")}
    if len(sys.argv) < 2 or sys.argv[1] not in checks:
        sys.exit(__doc__)
    checks[sys.argv[1]](*sys.argv[2:])
