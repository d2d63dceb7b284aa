#!/usr/bin/python3
"""Prints the release's bill of materials, CycloneDX 1.7 JSON, from the
build's own facts (build/release/*/release-facts.txt, after
scripts/release/build-binaries.sh) and the files in DIST: every program file
of every architecture with its SHA256, what it depends on (the libmodbus and
the parts of GCC's runtime it contains, linked statically, and the glibc it
needs at run time, a requirement of its minimum version and no component of
the release), libmodbus's upstream version, Debian revision and patches
(Debian's, by name, with the vulnerabilities they name, and the project's),
a statement on every vulnerability of libmodbus that Debian's changelog, a
patch or scripts/release/libmodbus-cves names, the licences, and the source
archives in DIST with their SHA256.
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
# The vulnerabilities listed against libmodbus, with the functions they lie
# in: a flaw in code the link leaves out of every program cannot be reached.
CVE_TABLE = "scripts/release/libmodbus-cves"
DESCRIBED_BY = {"nvd": "NVD's entry", "debian-changelog": "Debian's changelog of libmodbus"}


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


def cve_table():
    """The table's rows, by CVE: the functions the flaw lies in and where
    that description comes from."""
    rows = [line.split() for line in lines(CVE_TABLE) if line.strip() and not line.startswith("#")]
    return {cve: (functions.split(","), DESCRIBED_BY[source]) for cve, functions, source in rows}


@functools.cache
def linked_symbols():
    """The symbols nm finds defined in the programs as linked, before
    stripping: they hold their symbols."""
    programs = [os.path.join(os.path.dirname(f), "tool", p) for f in sorted(glob.glob(FACTS))
                for p in ("rtu_read_reg", "rtu_write_reg")]
    listed = subprocess.run(["nm", *programs], check=True, capture_output=True, text=True).stdout
    return {line.split()[2] for line in listed.split("\n") if len(line.split()) == 3}


def analysis_of(cve, patches, functions, described_by):
    fixes = [p["diff"]["url"] for p in patches
             if any(r["id"] == cve for r in p.get("resolves", []))]
    if fixes:
        return {"state": "resolved", "detail": "fixed by " + " ".join(fixes)}
    if not functions:
        return {"state": "in_triage", "detail": "named for libmodbus; not yet analysed"}
    linked = sorted(set(functions) & linked_symbols())
    if linked:
        return {"state": "in_triage",
                "detail": f"the flaw is in {functions[0]} ({described_by}), and the programs"
                          f" link {', '.join(linked)}; not yet analysed"}
    return {"state": "not_affected",
            "detail": f"the flaw is in {functions[0]} ({described_by}), which no program links"
                      f" (nm lists no {', '.join(functions)} in any)",
            "justification": "code_not_present"}


def vulnerability(cve, patches, table):
    functions, described_by = table.get(cve, ([], ""))
    analysis = analysis_of(cve, patches, functions, described_by)
    entry = {"id": cve, "source": {"name": "NVD", "url": NVD + cve}, "analysis": analysis,
             "affects": [{"ref": "libmodbus"}]}
    if functions:
        absent = functions if analysis["state"] == "not_affected" else []
        entry["properties"] = ([{"name": "rtu-register-tools:absent-symbol", "value": f}
                                for f in absent]
                               + [{"name": "rtu-register-tools:described-by", "value": described_by}])
    return entry


def vulnerabilities(patches, changelog):
    table = cve_table()
    ids = {r["id"] for p in patches for r in p.get("resolves", [])} | set(table)
    ids.update(i for line in changelog for i in CVE.findall(line))
    return [vulnerability(i, patches, table) for i in sorted(ids)]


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


def glibc_ref(version):
    return f"glibc-{version}-or-later"


def glibc(version):
    """The board's C library, which the programs load: a requirement of the
    release, at no one version, and not part of it."""
    return {"type": "library", "bom-ref": glibc_ref(version), "name": "glibc",
            "versionRange": f"vers:generic/>={version}", "isExternal": True,
            "description": f"the C library of the board, which the programs load at run time:"
                           f" glibc {version} or later; not part of the release",
            "scope": "required",
            "supplier": {"name": "glibc, from the GNU project (the C library of the board)",
                         "url": ["https://www.gnu.org/software/libc/"]},
            "purl": "pkg:generic/gnu/glibc",
            "licenses": [{"license": {"id": "LGPL-2.1-or-later"}}],
            "properties": [{"name": "rtu-register-tools:linked", "value": "dynamically, not included"},
                           {"name": "rtu-register-tools:minimum-version", "value": version}]}


# The parts of GCC's runtime that -static-libgcc and -static-libstdc++
# (tool/CMakeLists.txt) link into the programs: libgcc's start code and
# helpers (crtbegin, frame_dummy; on armhf the unwinder), and libstdc++'s
# headers compiled in with whatever of its archive the link takes.
GCC_RUNTIME = {"libgcc": "GCC's low-level runtime library (libgcc, libgcc_eh, crtbegin and crtend)",
               "libstdc++": "GCC's C++ runtime library, its headers and what of libstdc++.a the link takes"}
GCC_COMMENT = re.compile(r"GCC: \((.*) ([0-9][^ )]*)\) ([0-9][0-9.]*)")


def gcc_version(program):
    """The GCC that compiled and linked a program, as its .comment names it:
    upstream's version and the distribution's."""
    comment = subprocess.run(["readelf", "-p", ".comment", program], check=True,
                             capture_output=True, text=True).stdout
    found = sorted({m.groups() for m in GCC_COMMENT.finditer(comment)})
    if len(found) != 1:
        sys.exit(f"bom.py: {program}: not one GCC in its .comment: {found}")
    distribution, packaged, upstream = found[0]
    return upstream, f"{distribution} {packaged}"


def gcc_runtime_ref(name, arch):
    return f"{name}-{arch}"


def gcc_runtime(name, arch, upstream, packaged):
    return {"type": "library", "bom-ref": gcc_runtime_ref(name, arch), "name": name,
            "version": upstream,
            "description": f"{GCC_RUNTIME[name]}, of GCC {upstream} ({packaged}), as the {arch}"
                           " programs link it statically",
            "scope": "required",
            "supplier": {"name": "Debian", "url": ["https://www.debian.org/"]},
            "licenses": [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}],
            "purl": f"pkg:generic/gnu/gcc@{upstream}?arch={arch}#{uri(name)}",
            "cpe": f"cpe:2.3:a:gnu:gcc:{upstream}:*:*:*:*:*:*:*",
            "properties": [{"name": "rtu-register-tools:architecture", "value": arch},
                           {"name": "rtu-register-tools:linked", "value": "statically"}]}


def gcc_runtimes():
    """Each architecture's GCC runtime components, by architecture."""
    found = {}
    for facts_file in sorted(glob.glob(FACTS)):
        program = os.path.join(os.path.dirname(facts_file), "tool", "rtu_read_reg")
        arch = fact("arch", facts_file)
        upstream, packaged = gcc_version(program)
        found[arch] = [gcc_runtime(name, arch, upstream, packaged) for name in GCC_RUNTIME]
    return found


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


def architecture(component):
    return next(p["value"] for p in component["properties"]
                if p["name"] == "rtu-register-tools:architecture")


def dependencies(found, glibcs, runtimes):
    refs = [p["bom-ref"] for p, _ in found]
    return ([{"ref": p["bom-ref"],
              "dependsOn": ["libmodbus", glibc_ref(needs)]
              + [r["bom-ref"] for r in runtimes[architecture(p)]]}
             for p, needs in found]
            + [{"ref": PROJECT, "dependsOn": refs}]
            + [{"ref": "libmodbus", "dependsOn": []}]
            + [{"ref": r["bom-ref"], "dependsOn": []} for arch in runtimes for r in runtimes[arch]]
            + [{"ref": glibc_ref(g), "dependsOn": []} for g in glibcs])


def compositions(found, glibcs, runtimes):
    refs = [p["bom-ref"] for p, _ in found]
    linked = [r["bom-ref"] for arch in runtimes for r in runtimes[arch]]
    return [{"aggregate": "complete", "assemblies": [PROJECT, *refs],
             "dependencies": [PROJECT, *refs, "libmodbus", *linked]},
            {"aggregate": "unknown", "dependencies": [glibc_ref(g) for g in glibcs]}]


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
    runtimes = gcc_runtimes()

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
        "bomFormat": "CycloneDX", "specVersion": "1.7",
        "serialNumber": f"urn:uuid:{uuid[:8]}-{uuid[8:12]}-5{uuid[13:16]}-8{uuid[17:20]}-{uuid[20:32]}",
        "version": 1,
        "metadata": metadata(version, epoch, supplied_by, project_refs),
        "components": ([p for p, _ in found]
                       + [libmodbus(upstream, debian, modified, libmodbus_sources, commits,
                                    patches, supplied_by)]
                       + [r for arch in runtimes for r in runtimes[arch]]
                       + [glibc(g) for g in glibcs]),
        "dependencies": dependencies(found, glibcs, runtimes),
        "compositions": compositions(found, glibcs, runtimes),
        "vulnerabilities": vulnerabilities(patches, changelog)}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bom.py DIST")
    dist = os.path.realpath(sys.argv[1])
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
    sys.stdout.write(json.dumps(bom(dist), indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
