#!/usr/bin/python3
"""Prints the release's bill of materials, CycloneDX 1.5 JSON, from the
build's own facts (build/release/*/release-facts.txt, after
scripts/release/build-binaries.sh) and the files in DIST: every program file
of every architecture with its SHA256, what it depends on (the libmodbus it
contains, linked statically, and the glibc it needs at run time, with its
minimum version), libmodbus's upstream version, Debian revision and patches
(Debian's, by name, with the vulnerabilities they name, and the project's),
the licences, and the source archives in DIST with their SHA256.
    bom.py DIST
scripts/release/release.sh runs it for the release, and the release stage
(scripts/release/check/release-stage.sh) for a build that names its
libmodbus as modified. Every key is written in the order the document
builds it, two spaces an indent, so that two runs of one commit give the
same bytes."""

import functools
import glob
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import time
import urllib.parse

PROJECT = "rtu-register-tools"
FACTS = "build/release/*/release-facts.txt"
CVE = re.compile(r"CVE-[0-9]{4}-[0-9]{4,}")
# A changelog line that names a vulnerability and then a function.
CVE_AND_FUNCTION = re.compile(CVE.pattern + r".*[a-z_]*\(\)")
FUNCTION = re.compile(r"[a-z_]*\(\)")
# The upstream commit a patch comes from: git format-patch's From line, or
# the cherry-pick's note.
FROM_LINE = re.compile(r"From ([0-9a-f]{40}) .*")
CHERRY_PICKED = re.compile(r"\(cherry picked from commit ([0-9a-f]{7,40})\)")
NVD = "https://nvd.nist.gov/vuln/detail/"
PROGRAM_LICENCES = "BSD-2-Clause AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
# Where the vulnerabilities that Debian's changelog names for libmodbus lie
# and no patch of the tree fixes (NVD's descriptions): a flaw in code the
# link leaves out of every program cannot be reached.
AFFECTED_FUNCTION = {"CVE-2019-14462": "modbus_reply", "CVE-2019-14463": "modbus_reply"}


def lines(path):
    """The lines of a file as sed reads them: split at newlines only."""
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        text = f.read()
    return text.split("\n")[:-1] if text.endswith("\n") else text.split("\n")


def facts(key, path):
    return [line[len(key) + 1:] for line in lines(path) if line.startswith(key + " ")]


def fact(key, path):
    return "\n".join(facts(key, path))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def uri(text):
    """Percent-encoded as in a purl: everything but the unreserved characters."""
    return urllib.parse.quote(text, safe="~")


def release_facts():
    """version, commit and SOURCE_DATE_EPOCH as scripts/dev/lib.sh has them
    (from git in a clone, from packaging/source-commit in a source archive)."""
    out = subprocess.run(
        ["sh", "-c", '. scripts/dev/lib.sh && release_facts && '
         'printf "%s\\n" "$version" "$commit" "$SOURCE_DATE_EPOCH"'],
        check=True, capture_output=True, text=True).stdout.split()
    return out[0], out[1], int(out[2])


def file_ref(dist, kind, url, comment):
    """A reference of KIND to a file of DIST: its name and SHA256."""
    return {"type": kind, "url": url, "comment": comment,
            "hashes": [{"alg": "SHA-256", "content": sha256(os.path.join(dist, url))}]}


def vulnerability_refs(ids):
    return [{"type": "security", "id": i, "source": {"name": "NVD", "url": NVD + i}}
            for i in ids]


def cves(name, text, changelog):
    """The vulnerabilities a patch fixes: those its name or its header names,
    and those a changelog entry of the libmodbus tree names with a function
    that the patch's subject names (Debian's changelog says "CVE-2022-0367:
    Heap-based buffer overflow in modbus_reply()" where the patch, taken from
    upstream, names no CVE)."""
    found = CVE.findall(name)
    for line in text:
        found += CVE.findall(line)
        if line == "---":
            break
    subject = next((re.sub(r"^Subject: *", "", line) for line in text
                    if line.startswith("Subject:")), "")
    for line in changelog:
        if CVE_AND_FUNCTION.search(line):
            function = FUNCTION.search(line).group()[:-2]
            if subject.startswith(function + ":"):
                found += CVE.findall(line)
    return sorted(set(found))


def upstream_commit(text):
    for line in text:
        match = FROM_LINE.fullmatch(line) or CHERRY_PICKED.fullmatch(line)
        if match:
            return match.group(1)
    return ""


def patch(path, url, changelog):
    """A patch, Debian's (a backport of upstream's commit when its header
    names one) or the project's, and the upstream commit it comes from."""
    text = lines(path)
    origin = upstream_commit(text)
    entry = {"type": "backport" if origin else "unofficial", "diff": {"url": url}}
    ids = cves(os.path.basename(path), text, changelog)
    if ids:
        entry["resolves"] = vulnerability_refs(ids)
    return entry, origin


def pedigree_commit(origin, url):
    return {"uid": origin, "url": "https://github.com/stephane/libmodbus/commit/" + origin,
            "message": "backported as " + url}


def series(tree):
    return [p for p in lines(os.path.join(tree, "debian/patches/series"))
            if p and not p.startswith("#")]


def changelog_of(tree):
    path = os.path.join(tree, "debian/changelog")
    return lines(path) if os.path.exists(path) else []


@functools.cache
def linked_symbols():
    """nm of the programs as linked, before stripping: they hold their symbols."""
    programs = [os.path.join(os.path.dirname(f), "tool", p) for f in sorted(glob.glob(FACTS))
                for p in ("rtu_read_reg", "rtu_write_reg")]
    return subprocess.run(["nm", *programs], capture_output=True, text=True).stdout.split("\n")


def vulnerability(cve, patches):
    fixes = [p["diff"]["url"] for p in patches
             if any(r["id"] == cve for r in p.get("resolves", []))]
    function = AFFECTED_FUNCTION.get(cve, "")
    analysis = {"state": "in_triage",
                "detail": "named in Debian's changelog of libmodbus; not yet analysed"}
    if fixes:
        analysis = {"state": "resolved", "detail": "fixed by " + " ".join(fixes)}
    elif function and not any(s.endswith(" T " + function) for s in linked_symbols()):
        analysis = {"state": "not_affected",
                    "detail": f"the flaw is in {function}, which no program links"
                              f" (nm lists no {function} in any)",
                    "justification": "code_not_present"}
    entry = {"id": cve, "source": {"name": "NVD", "url": NVD + cve}, "analysis": analysis,
             "affects": [{"ref": "libmodbus"}]}
    if function:
        entry["properties"] = [{"name": "rtu-register-tools:absent-symbol", "value": function}]
    return entry


def vulnerabilities(patches, changelog):
    ids = {r["id"] for p in patches for r in p.get("resolves", [])}
    ids.update(i for line in changelog for i in CVE.findall(line))
    return [vulnerability(i, patches) for i in sorted(ids)]


def supplier():
    """Who supplies the programs: the release's maintainer, when it is signed."""
    maintainer = os.environ.get("RTU_MAINTAINER", "")
    if not maintainer:
        return {"name": "no named maintainer (an unsigned build)"}
    return {"name": re.sub(" <.*", "", maintainer, count=1),
            "contact": [{"email": re.search("<([^>]*)>", maintainer).group(1)}]}


def program(path, name, version, arch, glibc, supplied_by):
    return {"type": "file", "bom-ref": name, "name": name, "version": version,
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}],
            "supplier": supplied_by,
            "purl": f"pkg:generic/{PROJECT}/{os.path.basename(name)}@{version}?arch={arch}",
            "licenses": [{"expression": PROGRAM_LICENCES}],
            "properties": [{"name": "rtu-register-tools:architecture", "value": arch},
                           {"name": "rtu-register-tools:package",
                            "value": name.replace("/bin/", ".deb:/usr/bin/", 1)},
                           {"name": "rtu-register-tools:needs-glibc", "value": glibc}]}


def programs(version, supplied_by):
    """The program files, as the .tar.gz holds them (the .deb has the same in
    /usr/bin), and the glibc each needs."""
    found = []
    for facts_file in sorted(glob.glob(FACTS)):
        arch = fact("arch", facts_file)
        glibc = fact("min-glibc", facts_file)
        archive = f"{PROJECT}_{version}_{arch}"
        for path in sorted(glob.glob(os.path.join(os.path.dirname(facts_file), "tar",
                                                  archive, "bin", "*"))):
            name = f"{archive}/bin/{os.path.basename(path)}"
            found.append((program(path, name, version, arch, glibc, supplied_by), glibc))
    return found


def libmodbus(upstream, debian, modified, sources, commits, patches, supplied_by):
    debian_purl = f"pkg:deb/debian/libmodbus@{uri(debian)}?arch=source"
    component = {
        "type": "library", "bom-ref": "libmodbus", "name": "libmodbus", "version": debian,
        "description": f"libmodbus {upstream} from Debian source package {debian}"
                       " with the project patch, linked statically into the programs",
        "scope": "required",
        "supplier": {"name": "Debian", "url": ["https://www.debian.org/"]},
        "licenses": [{"license": {"id": "LGPL-2.1-or-later"}}],
        "purl": debian_purl,
        "cpe": f"cpe:2.3:a:libmodbus:libmodbus:{upstream}:*:*:*:*:*:*:*",
        "properties": [{"name": "rtu-register-tools:linked", "value": "statically"},
                       {"name": "rtu-register-tools:modified", "value": "yes" if modified else "no"}],
        "externalReferences": sources,
        "pedigree": {
            "ancestors": [{"type": "library", "name": "libmodbus", "version": upstream,
                           "purl": "pkg:github/stephane/libmodbus@v" + upstream}],
            "commits": commits,
            "patches": patches}}
    if modified:
        # A tree changed from its .dsc is a library of whoever changed it:
        # Debian is its ancestor, not its supplier, and its purl no Debian one.
        component["version"] = debian + "+modified"
        component["description"] = (
            f"a MODIFIED libmodbus {upstream}, changed from Debian source package {debian}"
            " (its src/ differs from what the .dsc unpacks to), with the project patch,"
            " linked statically into the programs")
        component["supplier"] = supplied_by
        component["purl"] = f"pkg:generic/libmodbus@{uri(debian)}%2Bmodified"
        component["pedigree"]["ancestors"].append(
            {"type": "library", "name": "libmodbus", "version": debian, "purl": debian_purl})
        component["pedigree"]["notes"] = ("changed by its builder from the Debian source package;"
                                          " the patches listed are those it was changed from")
    return component


def glibc(version):
    return {"type": "library", "bom-ref": "glibc-" + version, "name": "glibc", "version": version,
            "description": f"the C library the programs load at run time: glibc {version} or later",
            "scope": "required",
            "supplier": {"name": "glibc, from the GNU project (the C library of the board)",
                         "url": ["https://www.gnu.org/software/libc/"]},
            "purl": "pkg:generic/gnu/glibc@" + version,
            "licenses": [{"license": {"id": "LGPL-2.1-or-later"}}],
            "properties": [{"name": "rtu-register-tools:linked", "value": "dynamically, not included"},
                           {"name": "rtu-register-tools:minimum-version", "value": version}]}


def python_package_version():
    """The Debian version of the python3 package, for its purl."""
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "python3"],
                          check=True, capture_output=True, text=True).stdout


def metadata(version, epoch, supplied_by, project_refs):
    author = {"name": supplied_by["name"]}
    if "contact" in supplied_by:
        author["email"] = supplied_by["contact"][0]["email"]
    python = platform.python_version()
    return {
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
        "authors": [author],
        "supplier": supplied_by,
        "tools": {"components": [
            {"type": "application", "name": "bom.py", "version": version,
             "supplier": {"name": "rtu-register-tools"},
             "description": "scripts/release/bom.py of rtu-register-tools, from the facts of the build"},
            {"type": "application", "name": "python3", "version": python,
             "supplier": {"name": "Debian"},
             "purl": "pkg:deb/debian/python3@" + uri(python_package_version())}]},
        "component": {"type": "application", "bom-ref": PROJECT, "name": PROJECT,
                      "version": version, "supplier": supplied_by,
                      "purl": "pkg:generic/rtu-register-tools@" + version,
                      "licenses": [{"license": {"id": "BSD-2-Clause"}}],
                      "externalReferences": project_refs}}


def dependencies(found, glibcs):
    refs = [p["bom-ref"] for p, _ in found]
    return ([{"ref": p["bom-ref"], "dependsOn": ["libmodbus", "glibc-" + needs]}
             for p, needs in found]
            + [{"ref": PROJECT, "dependsOn": refs}]
            + [{"ref": "libmodbus", "dependsOn": []}]
            + [{"ref": "glibc-" + g, "dependsOn": []} for g in glibcs])


def compositions(found, glibcs):
    refs = [p["bom-ref"] for p, _ in found]
    return [{"aggregate": "complete", "assemblies": [PROJECT, *refs],
             "dependencies": [PROJECT, *refs, "libmodbus"]},
            {"aggregate": "unknown", "dependencies": ["glibc-" + g for g in glibcs]}]


def bom(dist):
    version, commit, epoch = release_facts()
    # The libmodbus every preset compiled (release.sh checks there is one).
    first = sorted(glob.glob(FACTS))[0]
    upstream = fact("libmodbus-version", first)
    debian = fact("libmodbus-debian-version", first)
    tree = fact("libmodbus-source", first)
    modified = fact("libmodbus-modified", first) == "ON"
    dsc = os.path.basename(fact("libmodbus-dsc", first))
    debian_tar = f"libmodbus_{debian.split(':', 1)[-1]}.debian.tar.xz"
    source_archive = f"{PROJECT}-{version}.tar.gz"
    changelog = changelog_of(tree)

    debian_patches = [patch(os.path.join(tree, "debian/patches", p),
                            f"{debian_tar}#debian/patches/{p}", changelog) for p in series(tree)]
    own_patches = [patch(p, f"{source_archive}#patches/{os.path.basename(p)}", changelog)[0]
                   for p in facts("patch", first)]
    patches = [entry for entry, _ in debian_patches] + own_patches
    commits = [pedigree_commit(origin, entry["diff"]["url"])
               for entry, origin in debian_patches if origin]
    glibcs = sorted({g for f in glob.glob(FACTS) for g in facts("min-glibc", f)})
    supplied_by = supplier()
    found = programs(version, supplied_by)

    project_refs = [
        file_ref(dist, "distribution", source_archive,
                 f"the project's source at commit {commit}, with its libmodbus patch"
                 " and the build that links the programs"),
        file_ref(dist, "build-meta", f"{PROJECT}_{version}.buildinfo",
                 "the build environment: tool versions and the sysroot packages")]
    libmodbus_sources = [
        file_ref(dist, "distribution", dsc,
                 "Debian's source package of libmodbus, as the programs were linked from it"),
        file_ref(dist, "distribution", f"libmodbus_{upstream}.orig.tar.gz",
                 f"upstream's source of libmodbus {upstream}, part of Debian's source package"),
        file_ref(dist, "distribution", debian_tar,
                 "Debian's changes and patches, part of Debian's source package")]
    uuid = hashlib.sha1(f"{PROJECT} {version} {commit}".encode()).hexdigest()
    return {
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{uuid[:8]}-{uuid[8:12]}-5{uuid[13:16]}-8{uuid[17:20]}-{uuid[20:32]}",
        "version": 1,
        "metadata": metadata(version, epoch, supplied_by, project_refs),
        "components": ([p for p, _ in found]
                       + [libmodbus(upstream, debian, modified, libmodbus_sources, commits,
                                    patches, supplied_by)]
                       + [glibc(g) for g in glibcs]),
        "dependencies": dependencies(found, glibcs),
        "compositions": compositions(found, glibcs),
        "vulnerabilities": vulnerabilities(patches, changelog)}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bom.py DIST")
    dist = os.path.realpath(sys.argv[1])
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
    sys.stdout.write(json.dumps(bom(dist), indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
