"""The release's checks, which release-stage.sh runs with pytest once it has
made the release twice (the `release` fixture, conftest.py, is what it
made). Each claim is a case, a claim with rows a table whose ids name the
row, so `-k` picks one; each failure says what was found. Debian's own
parsers (python3-debian) read the copyright file and the .buildinfo, so that
a check cannot agree with the code that wrote them by construction."""
import glob
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest
from debian import changelog, deb822

from relink_checks import DOC, build_facts, built_modified, check_relinked, parse_copyright

ARCHES = ("amd64", "arm64", "armhf")
PACKAGES = [pytest.param(arch, kind, id=f"{arch}.{kind}") for arch in ARCHES for kind in ("deb", "tar.gz")]
DEBS = [pytest.param(arch, id=f"{arch}.deb") for arch in ARCHES]
# The signatures hold the time they were made; the rest is the same bytes.
SIGNATURES = ("SHA256SUMS.asc", "InRelease", "Release.gpg")
CHANGED_TEXT = "Invalid CRC (a changed libmodbus)"


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def tree(trees, name):
    found = glob.glob(os.path.join(trees, name + "-*"))
    assert len(found) == 1, f"not one {name} tree in {trees}: {found}"
    return found[0]


def doc_dir(release, arch, kind):
    """The documentation directory of one package as unpacked."""
    name = f"rtu-register-tools_{release.version}_{arch}"
    if kind == "deb":
        return os.path.join(release.unpacked, name + ".deb", "usr", DOC)
    return os.path.join(release.unpacked, name, DOC)


def all_doc_dirs(release):
    return [doc_dir(release, arch, kind) for arch in ARCHES for kind in ("deb", "tar.gz")]


# The two runs.

def unsigned_files(dist):
    return sorted(os.path.relpath(os.path.join(d, n), dist) for d, _, names in os.walk(dist)
                  for n in names if n not in SIGNATURES)


def test_the_two_runs_made_the_same_files(release):
    first = unsigned_files(release.dist)
    second = unsigned_files(os.path.join(release.second, "dist"))
    assert first == second, f"only the first run made {sorted(set(first) - set(second))}, " \
        f"only the second {sorted(set(second) - set(first))}"


def test_the_two_runs_made_the_same_bytes(release):
    second = os.path.join(release.second, "dist")
    differing = [n for n in unsigned_files(release.dist)
                 if os.path.isfile(os.path.join(second, n)) and
                 read(os.path.join(release.dist, n)) != read(os.path.join(second, n))]
    shown = [subprocess.run(["diffoscope", os.path.join(release.dist, n), os.path.join(second, n)],
                            capture_output=True, text=True).stdout for n in differing]
    assert not differing, "the two runs made different bytes of " + ", ".join(differing) + \
        "\n" + "\n".join(shown)


def test_the_release_is_what_readme_lists(release):
    """The signed release is the files README's licence section lists (the
    libmodbus source package as pinned), and no others."""
    with open(os.path.join(release.first, "cmake", "libmodbus-source.sha256")) as f:
        pinned = {line.split()[1] for line in f if line.strip() and not line.startswith("#")}
    wanted = {f"rtu-register-tools_{release.version}_{arch}.{ext}"
              for arch in ARCHES for ext in ("deb", "tar.gz")}
    wanted |= pinned | {f"rtu-register-tools-{release.version}.tar.gz",
                        f"rtu-register-tools_{release.version}.buildinfo",
                        f"rtu-register-tools_{release.version}.cdx.json",
                        "SHA256SUMS", "SHA256SUMS.asc", "apt"}
    have = set(os.listdir(release.dist))
    assert have == wanted, f"{release.dist}: besides README's list {sorted(have - wanted)}, " \
        f"missing {sorted(wanted - have)}"


# No build path in what the release ships.

def run_paths(clone, env):
    """The paths of one run of the release that its files must not hold:
    its clone, its home, and its download cache, where cache-dir.sh puts it
    for that run's environment."""
    cache = run(os.path.join(clone, "scripts", "dev", "cache-dir.sh"), env=dict(env, PATH=os.environ["PATH"])).strip()
    return {"clone": clone, "home": env["HOME"], "cache": cache}


def build_paths(release):
    """Every run's paths, by run and kind, and the scratch directory that
    holds the second run's."""
    paths = {"work": release.work}
    for name, env in release.runs.items():
        clone = getattr(release, name)
        paths |= {f"{name}-{kind}": path for kind, path in run_paths(clone, env).items()}
    return paths


def holding(top, paths):
    """The lines grep prints for every file under TOP that holds one of
    PATHS: the file and the path."""
    command = ["grep", "-r", "-a", "-o", "-F"] + [a for p in paths for a in ("-e", p)] + [top]
    found = subprocess.run(command, capture_output=True, text=True)
    assert found.returncode in (0, 1), found.stderr
    return sorted(set(found.stdout.splitlines()))


def test_no_build_path_in_the_released_files(release):
    paths = build_paths(release)
    found = holding(release.unpacked, paths.values())
    assert not found, f"the released files hold a path of the build ({paths}):\n" + "\n".join(found)


def planted_copy(release, tmp_path, text):
    """A scratch copy of one unpacked package with TEXT in one of its files."""
    copy = tmp_path / "unpacked"
    shutil.copytree(doc_dir(release, "amd64", "tar.gz"), copy)
    with open(copy / "changelog.gz", "ab") as f:
        f.write(f"built in {text}/build/tool\n".encode())
    return str(copy)


@pytest.mark.parametrize("name", ["first-clone", "first-home", "first-cache",
                                  "second-clone", "second-home", "second-cache"])
def test_a_planted_build_path_is_found(release, tmp_path, name):
    paths = build_paths(release)
    found = holding(planted_copy(release, tmp_path, paths[name]), paths.values())
    assert found, f"{paths[name]} planted in a copy of the files, and not found"


def test_a_cache_under_xdg_cache_home_is_found(release, tmp_path):
    """A run with XDG_CACHE_HOME set keeps its downloads there, not in its
    home: that is the path to look for."""
    env = dict(release.runs["first"], XDG_CACHE_HOME=str(tmp_path / "elsewhere"))
    paths = run_paths(release.first, env)
    assert paths["cache"].startswith(env["XDG_CACHE_HOME"] + "/"), \
        f"with XDG_CACHE_HOME={env['XDG_CACHE_HOME']} the download cache is {paths['cache']}"
    found = holding(planted_copy(release, tmp_path, paths["cache"]), paths.values())
    assert found, f"{paths['cache']} planted in a copy of the files, and not found"


# The signature.

@pytest.fixture
def gpg_env(release):
    yield dict(os.environ, GNUPGHOME=release.gnupg)
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=dict(os.environ, GNUPGHOME=release.gnupg))


def test_every_file_has_its_sha256sums_hash(release):
    checked = subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"],
                             cwd=release.dist, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def gpg_verify(gpg_env, release, sums):
    return subprocess.run(["gpg", "--batch", "--verify", os.path.join(release.dist, "SHA256SUMS.asc"), sums],
                          env=gpg_env, capture_output=True, text=True)


def test_the_signature_holds_for_sha256sums(release, gpg_env):
    verified = gpg_verify(gpg_env, release, os.path.join(release.dist, "SHA256SUMS"))
    assert verified.returncode == 0 and release.key in verified.stderr.replace(" ", ""), verified.stderr


def test_the_signature_refuses_a_changed_byte(release, gpg_env, tmp_path):
    changed = bytearray(read(os.path.join(release.dist, "SHA256SUMS")))
    changed[10] = ord("X") if changed[10] != ord("X") else ord("Y")
    (tmp_path / "SHA256SUMS").write_bytes(changed)
    verified = gpg_verify(gpg_env, release, str(tmp_path / "SHA256SUMS"))
    assert verified.returncode != 0, f"gpg --verify accepted SHA256SUMS with a byte changed:\n{verified.stderr}"


# The bill of materials.

def sha256_faults(lines, cwd):
    checked = subprocess.run(["sha256sum", "--quiet", "--strict", "-c"], input="".join(lines),
                             cwd=cwd, capture_output=True, text=True)
    return [] if checked.returncode == 0 else [checked.stdout + checked.stderr]


def bom_faults(release, path):
    """What the CycloneDX library's validator and sha256sum -c find wrong in
    the bill of materials at PATH: its hashes of the program files (as
    unpacked) and of the source archives, each of which must have one."""
    validated = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "validate-bom.js"), path],
                               env=dict(os.environ, NODE_PATH="/usr/local/lib/rtu-register-tools/node_modules"),
                               capture_output=True, text=True)
    faults = [] if validated.returncode == 0 else [validated.stdout + validated.stderr]
    bom = read_json(path)

    def sha256(item):
        return next((h["content"] for h in item.get("hashes", []) if h["alg"] == "SHA-256"), None)
    files = [(sha256(c), c["name"]) for c in bom["components"] if c["type"] == "file"]
    urls = [(sha256(r), r["url"]) for c in [bom["metadata"]["component"]] + bom["components"]
            for r in c.get("externalReferences", [])]
    faults += [f"{name} has no SHA-256" for digest, name in files + urls if digest is None]
    return (faults + sha256_faults([f"{d}  {n}\n" for d, n in files if d], release.unpacked)
            + sha256_faults([f"{d}  {n}\n" for d, n in urls if d], release.dist))


def test_the_bom_validates_and_its_hashes_hold(release):
    faults = bom_faults(release, release.bom)
    assert not faults, "\n".join(faults)


def wrong_hash(bom):
    digest = bom["components"][0]["hashes"][0]
    digest["content"] = ("1" if digest["content"].startswith("0") else "0") + digest["content"][1:]


def program_without_hash(bom):
    del [c for c in bom["components"] if c["type"] == "file"][-1]["hashes"]


def licence_without_id(bom):
    libmodbus, = [c for c in bom["components"] if c["name"] == "libmodbus"]
    del libmodbus["licenses"][0]["license"]["id"]


def malformed_time(bom):
    bom["metadata"]["timestamp"] = "yesterday"


@pytest.mark.parametrize("plant", [pytest.param(wrong_hash, id="a_wrong_hash"),
                                   pytest.param(program_without_hash, id="a_program_without_its_hash"),
                                   pytest.param(licence_without_id, id="a_licence_without_its_identifier"),
                                   pytest.param(malformed_time, id="a_malformed_time")])
def test_the_bom_checks_refuse_a_planted_fault(release, tmp_path, plant):
    bom = read_json(release.bom)
    plant(bom)
    planted = tmp_path / "planted.json"
    planted.write_text(json.dumps(bom))
    assert bom_faults(release, str(planted)), f"the bill of materials with {plant.__name__} passed"


def libmodbus_component(bom):
    libmodbus, = [c for c in bom["components"] if c["name"] == "libmodbus"]
    return libmodbus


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


def test_the_bom_has_the_minimum_elements(release):
    """Every element the NTIA minimum asks for."""
    bom = read_json(release.bom)
    meta = bom["metadata"]
    assert meta.get("authors") and meta.get("timestamp") and meta["tools"]["components"], \
        "no authors, time or tools in metadata"
    components = [meta["component"]] + bom["components"]
    for c in components:
        for field in ("name", "purl"):
            assert c.get(field), f"{c.get('bom-ref')}: no {field}"
        # What the board provides is required at a range of versions.
        assert c.get("version") or (c.get("isExternal") and c.get("versionRange")), \
            f"{c.get('bom-ref')}: no version"
        assert c.get("supplier", {}).get("name"), f"{c['bom-ref']}: no supplier"
    refs = {d["ref"] for d in bom["dependencies"]}
    unreached = [c["bom-ref"] for c in components if c["bom-ref"] not in refs]
    assert not unreached, f"not in the dependency graph: {unreached}"
    assert bom.get("compositions"), "no compositions"
    libmodbus = libmodbus_component(bom)
    assert libmodbus.get("cpe", "").startswith("cpe:2.3:a:libmodbus:libmodbus:"), "libmodbus: no CPE"
    check_libmodbus_named(libmodbus, os.path.join(release.first, "build", "release"))


def programs_as_linked(release):
    programs = sorted(glob.glob(os.path.join(release.first, "build", "release", "*", "tool", "rtu_*_reg")))
    assert programs, f"no programs in {release.first}/build/release"
    return programs


def cve_table(release):
    """The project's table of libmodbus's vulnerabilities: the functions of
    each, by CVE."""
    with open(os.path.join(release.first, "scripts", "release", "libmodbus-cves")) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {row[0]: row[1].split(",") for row in rows}


def linked_symbols(release):
    """The symbols each program as linked defines (nm lists an undefined
    one without its address)."""
    found = {}
    for program in programs_as_linked(release):
        listed = [line.split() for line in run("nm", program).splitlines()]
        found[program] = {fields[2] for fields in listed if len(fields) == 3}
        assert "modbus_read_registers" in found[program], f"{program}: no symbols to look at"
    return found


def applied_patches(release):
    with open(os.path.join(tree(release.trees, "libmodbus"), ".pc", "applied-patches")) as f:
        return f.read().split()


def resolved_faults(cve, libmodbus, applied):
    fixes = [p["diff"]["url"].rsplit("/", 1)[1] for p in libmodbus["pedigree"]["patches"]
             if any(r["id"] == cve for r in p.get("resolves", []))]
    return ([] if fixes else [f"{cve}: resolved by no patch"]) + \
        [f"{cve}: {patch} is not applied in the released libmodbus source" for patch in fixes
         if patch not in applied and not patch.startswith("libmodbus-")]


def not_affected_faults(vulnerability, table, symbols):
    cve = vulnerability["id"]
    absent = [p["value"] for p in vulnerability.get("properties", [])
              if p["name"] == "rtu-register-tools:absent-symbol"]
    faults = [] if vulnerability["analysis"].get("justification") == "code_not_present" \
        else [f"{cve}: not affected, and not for code_not_present"]
    if sorted(absent) != sorted(table.get(cve, [])):
        faults.append(f"{cve}: said absent {absent}, the table's functions {table.get(cve)}")
    return faults + [f"{cve}: {program} holds {name}" for program, names in symbols.items()
                     for name in absent if name in names]


def vex_faults(bom, table, symbols, applied):
    """What is wrong with the bill of materials' statements on libmodbus's
    vulnerabilities: one not analysed, one that the table lacks or a row
    of the table without its statement, a patch said to fix one that the
    released source does not apply, a function said to be absent that a
    program as linked holds."""
    libmodbus = libmodbus_component(bom)
    stated = {v["id"] for v in bom["vulnerabilities"]}
    faults = [f"{cve}: stated, and not in the table of CVEs" for cve in sorted(stated - set(table))]
    faults += [f"{cve}: in the table of CVEs, and not stated" for cve in sorted(set(table) - stated)]
    for vulnerability in bom["vulnerabilities"]:
        cve, state = vulnerability["id"], vulnerability["analysis"]["state"]
        if state == "resolved":
            faults += resolved_faults(cve, libmodbus, applied)
        elif state == "not_affected":
            faults += not_affected_faults(vulnerability, table, symbols)
        else:
            faults.append(f"{cve}: {state}: {vulnerability['analysis'].get('detail')}")
    return faults


# What the VEX must state of the CVEs known to be listed against the
# libmodbus the programs link (NVD; Debian's changelog).
KNOWN_CVES = [pytest.param(cve, state, id=cve) for cve, state in (
    ("CVE-2019-14462", "not_affected"), ("CVE-2019-14463", "not_affected"),
    ("CVE-2022-0367", "resolved"), ("CVE-2024-10918", "resolved"),
    ("CVE-2024-36843", "not_affected"), ("CVE-2024-36844", "not_affected"),
    ("CVE-2024-36845", "not_affected"))]


@pytest.mark.parametrize("cve, state", KNOWN_CVES)
def test_the_bom_states_a_known_cve(release, cve, state):
    states = {v["id"]: v["analysis"]["state"] for v in read_json(release.bom)["vulnerabilities"]}
    assert states.get(cve) == state, f"{cve} is {states.get(cve)}, not {state}"


def test_the_bom_vulnerability_statements_hold(release):
    """Every vulnerability the table, a patch or Debian's changelog names is
    stated and analysed, each patch said to fix one applied in the released
    source tree, each function said to be absent in no program as linked."""
    faults = vex_faults(read_json(release.bom), cve_table(release), linked_symbols(release),
                        applied_patches(release))
    assert not faults, "\n".join(faults)


def linked_function_said_absent(bom, table):
    """A row whose function the programs link, its statement as if absent."""
    table["CVE-2024-36845"] = ["modbus_read_registers"]
    statement, = [v for v in bom["vulnerabilities"] if v["id"] == "CVE-2024-36845"]
    for p in statement["properties"]:
        if p["name"] == "rtu-register-tools:absent-symbol":
            p["value"] = "modbus_read_registers"


def row_removed(bom, table):
    del table["CVE-2019-14462"]


def statement_removed(bom, table):
    bom["vulnerabilities"] = [v for v in bom["vulnerabilities"] if v["id"] != "CVE-2024-36843"]


def patch_not_applied(bom, table):
    libmodbus = libmodbus_component(bom)
    fix = next(p for p in libmodbus["pedigree"]["patches"] if p.get("resolves"))
    fix["diff"]["url"] += ".not-applied"


@pytest.mark.parametrize("plant", [pytest.param(linked_function_said_absent, id="a_linked_function_said_absent"),
                                   pytest.param(row_removed, id="a_row_removed"),
                                   pytest.param(statement_removed, id="a_statement_removed"),
                                   pytest.param(patch_not_applied, id="a_fix_not_applied")])
def test_the_vex_checks_refuse_a_planted_fault(release, plant):
    bom, table = read_json(release.bom), cve_table(release)
    plant(bom, table)
    assert vex_faults(bom, table, linked_symbols(release), applied_patches(release)), \
        f"the VEX with {plant.__name__} passed"


def glibc_floors(release):
    return build_facts(os.path.join(release.first, "build", "release"), "min-glibc")


GLIBC_PURL = re.compile(r"pkg:[a-z]+/(?:[^/@]+/)?(?:glibc|libc6)(?:[@?#]|$)")


def glibc_faults(bom, floors):
    """What a scanner would read as glibc being part of the release, matching
    components by name, purl or CPE with their version: every glibc must be
    the board's, external, at a range from a floor the builds give, with no
    version anywhere."""
    claims = [c for c in bom["components"]
              if "glibc" in c["name"].lower() or GLIBC_PURL.match(c.get("purl", ""))
              or ":gnu:glibc:" in c.get("cpe", "")]
    faults = [] if claims else ["no glibc component"]
    for c in claims:
        ref = c.get("bom-ref")
        if "version" in c or "@" in c.get("purl", ""):
            faults.append(f"{ref}: glibc at version {c.get('version')} ({c.get('purl')})")
        cpe_version = c.get("cpe", "").partition(":gnu:glibc:")[2].split(":")[0]
        if cpe_version not in ("", "*", "-"):
            faults.append(f"{ref}: glibc at a version in {c['cpe']}")
        if c.get("isExternal") is not True:
            faults.append(f"{ref}: glibc as part of the release (isExternal not true)")
        if c.get("versionRange") not in {f"vers:generic/>={floor}" for floor in floors}:
            faults.append(f"{ref}: requires {c.get('versionRange')}, the builds' floors are {floors}")
    return faults


def test_the_bom_names_glibc_as_the_boards(release):
    floors = glibc_floors(release)
    assert floors, f"no min-glibc in {release.first}/build/release"
    faults = glibc_faults(read_json(release.bom), floors)
    assert not faults, "\n".join(faults)


def glibc_component(bom):
    return next(c for c in bom["components"] if c["name"] == "glibc")


def glibc_at_its_floor(bom):
    """The form a scanner reads as glibc 2.17 shipped."""
    glibc = glibc_component(bom)
    del glibc["versionRange"]
    glibc["version"] = "2.17"
    glibc["purl"] = "pkg:generic/gnu/glibc@2.17"


def glibc_in_the_release(bom):
    glibc_component(bom)["isExternal"] = False


def glibc_cpe_at_a_version(bom):
    glibc_component(bom)["cpe"] = "cpe:2.3:a:gnu:glibc:2.36:*:*:*:*:*:*:*"


def another_floor(bom):
    glibc_component(bom)["versionRange"] = "vers:generic/>=2.4"


@pytest.mark.parametrize("plant", [pytest.param(glibc_at_its_floor, id="glibc_at_its_floor"),
                                   pytest.param(glibc_in_the_release, id="glibc_in_the_release"),
                                   pytest.param(glibc_cpe_at_a_version, id="a_cpe_at_a_version"),
                                   pytest.param(another_floor, id="another_floor")])
def test_the_glibc_check_refuses_a_planted_fault(release, plant):
    bom = read_json(release.bom)
    plant(bom)
    assert glibc_faults(bom, glibc_floors(release)), f"the bill of materials with {plant.__name__} passed"


# Which component each input file of the link is part of, by its name in
# the linker's map: the programs' own objects are theirs, glibc's start
# files and libc_nonshared.a come with the C library the programs need.
LINK_INPUTS = [(re.compile(pattern), component) for pattern, component in (
    (r"CMakeFiles/.*\.o", None),
    (r".*/libmodbus\.a", "libmodbus"),
    (r".*/crt(begin|end)[ST]?\.o|.*/libgcc(_eh)?\.a", "libgcc"),
    (r".*/lib(stdc\+\+|supc\+\+)\.a", "libstdc++"),
    (r".*/(S?crt1|crt[in])\.o|.*/libc_nonshared\.a", "glibc"))]
# A line of the map's memory map that places an input's section: the
# section's name (or its own line before), address, size and input.
MAP_SECTION = re.compile(r" (?:\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)")
PROGRAM_PATHS = [pytest.param(arch, name, id=f"{arch}.{name}")
                 for arch in ARCHES for name in ("rtu_read_reg", "rtu_write_reg")]


def linked_inputs(link_map):
    """The input files, archive members by their archive, that the linker
    put bytes of into the program."""
    text = read(link_map).decode().split("\nLinker script and memory map\n", 1)[1]
    found = set()
    for line in text.splitlines():
        placed = MAP_SECTION.fullmatch(line)
        if placed and int(placed.group(1), 16) and not line.startswith(" *fill*") \
                and placed.group(2) != "linker stubs":
            found.add(re.sub(r"\(.*\)$", "", placed.group(2)))
    return found


def compiled_headers(tool_dir, inputs):
    """The C++ runtime's headers compiled into the program's own objects,
    as the compiler's dependency files list them: their code is in those
    objects."""
    headers = set()
    for obj in inputs:
        if obj.startswith("CMakeFiles/"):
            headers |= {h for h in read(os.path.join(tool_dir, obj + ".d")).decode().split()
                        if "/include/c++/" in h}
    return headers


def runtime_parts(release, arch, name):
    """The components that the program's code comes from, each with the
    files that show it, and the input files no component accounts for."""
    tool_dir = os.path.join(release.first, "build", "release", arch, "tool")
    inputs = linked_inputs(os.path.join(tool_dir, name + ".map"))
    assert any(i.startswith("CMakeFiles/") for i in inputs), f"{tool_dir}/{name}.map: no objects of its own"
    parts, unknown = {}, []
    for path in sorted(inputs):
        component = next((c for pattern, c in LINK_INPUTS if pattern.fullmatch(path)), "unknown")
        if component == "unknown":
            unknown.append(path)
        elif component:
            parts.setdefault(component, []).append(path)
    headers = compiled_headers(tool_dir, inputs)
    if headers:
        parts.setdefault("libstdc++", []).extend(sorted(headers))
    return parts, unknown


def runtime_faults(bom, version, arch, name, parts):
    """The components of PARTS that the bill of materials does not name as
    what the program depends on, or not as a complete part of the release."""
    components = {c["bom-ref"]: c for c in bom["components"]}
    program = f"rtu-register-tools_{version}_{arch}/bin/{name}"
    depends = next((d["dependsOn"] for d in bom["dependencies"] if d["ref"] == program), [])
    named = {components[r]["name"]: r for r in depends if r in components}
    complete = {r for c in bom["compositions"] if c["aggregate"] == "complete"
                for r in c.get("dependencies", []) + c.get("assemblies", [])}
    faults = [f"{program}: code of {component} ({', '.join(paths[:3])}), and no such dependency"
              for component, paths in sorted(parts.items()) if component not in named]
    return faults + [f"{program}: {named[c]} is not in the complete composition"
                     for c in parts if c in named and not components[named[c]].get("isExternal")
                     and named[c] not in complete]


@pytest.mark.parametrize("arch, name", PROGRAM_PATHS)
def test_the_bom_names_all_code_in_the_program(release, arch, name):
    """Every archive and object the linker's map shows code of, and the C++
    runtime's headers, is a component the program depends on, so that the
    composition may say complete."""
    parts, unknown = runtime_parts(release, arch, name)
    assert not unknown, f"{arch} {name}: code from {unknown}, part of no known component"
    assert "libgcc" in parts, f"{arch} {name}: no libgcc in its link map: {parts}"
    faults = runtime_faults(read_json(release.bom), release.version, arch, name, parts)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("dropped", ["libstdc++", "libgcc"])
def test_the_completeness_check_refuses_a_dropped_runtime(release, dropped):
    bom = read_json(release.bom)
    gone = {c["bom-ref"] for c in bom["components"] if c["name"] == dropped}
    bom["components"] = [c for c in bom["components"] if c["bom-ref"] not in gone]
    for d in bom["dependencies"]:
        d["dependsOn"] = [r for r in d["dependsOn"] if r not in gone]
    parts, _ = runtime_parts(release, "armhf", "rtu_read_reg")
    assert runtime_faults(bom, release.version, "armhf", "rtu_read_reg", parts), \
        f"the bill of materials without {dropped} passed"


def test_the_bom_of_a_modified_build_names_it_modified(release, tmp_path):
    """bom.py of the unpacked source archive, on the first run's builds with
    their facts saying that libmodbus was changed."""
    top = tmp_path / f"rtu-register-tools-{release.version}"
    shutil.copytree(tree(release.trees, "rtu-register-tools"), top, symlinks=True)
    for facts in glob.glob(os.path.join(release.first, "build", "release", "*", "release-facts.txt")):
        built = os.path.dirname(facts)
        preset = top / "build" / "release" / os.path.basename(built)
        preset.mkdir(parents=True)
        for name in ("tool", "tar"):
            (preset / name).symlink_to(os.path.join(built, name))
        text = read(facts).decode().replace("\nlibmodbus-modified OFF\n", "\nlibmodbus-modified ON\n")
        (preset / "release-facts.txt").write_text(text)
    bom = json.loads(run(str(top / "scripts" / "release" / "bom.py"), release.dist, cwd=top))
    build = str(top / "build" / "release")
    assert built_modified(build), f"{build}: no build against a modified libmodbus"
    check_libmodbus_named(libmodbus_component(bom), build)


# Relinking, as a vendor would.

@pytest.fixture(scope="session")
def relinked(release, tmp_path_factory):
    """The programs built natively from the release's source archives
    against a changed libmodbus, and their package."""
    top = tmp_path_factory.mktemp("relink")
    run("tar", "-C", str(top), "-xzf", os.path.join(release.dist, f"rtu-register-tools-{release.version}.tar.gz"))
    for name in glob.glob(os.path.join(release.dist, "libmodbus_*")):
        shutil.copy(name, top)
    run("sh", "-c", "dpkg-source -x libmodbus_*.dsc", cwd=top)
    libmodbus = tree(str(top), "libmodbus")
    source = os.path.join(libmodbus, "src", "modbus.c")
    text = read(source).decode()
    assert '"Invalid CRC"' in text, f"{source}: no text to change"
    with open(source, "w") as f:
        f.write(text.replace('"Invalid CRC"', f'"{CHANGED_TEXT}"'))
    build = str(top / "build")
    run("cmake", "-S", str(top / f"rtu-register-tools-{release.version}"), "-B", build,
        "-DBUILD_TESTING=OFF", f"-DLIBMODBUS_SOURCE_DIR={libmodbus}")
    run("cmake", "--build", build, "--parallel", str(len(os.sched_getaffinity(0))))
    run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", os.path.join(build, "deb"))
    return top


def test_relinked_programs_print_the_changed_text(release, relinked):
    slave = subprocess.Popen([release.sim, "-f", "bad-crc"], stdout=subprocess.PIPE, text=True)
    try:
        tty = slave.stdout.readline().strip()
        got = subprocess.run([str(relinked / "build" / "tool" / "rtu_read_reg"), tty, "9600", "1", "0"],
                             capture_output=True, text=True, timeout=60)
    finally:
        slave.kill()
        slave.wait()
    assert got.stdout.strip() == f"Read register failed: {CHANGED_TEXT}", \
        f"relinked against a changed libmodbus, rtu_read_reg printed {got.stdout!r} {got.stderr!r}"


def test_relinked_package_claims_no_debian_source_nor_the_release(release, relinked):
    deb, = glob.glob(str(relinked / "build" / "deb" / "*.deb"))
    dsc, = glob.glob(str(relinked / "libmodbus_*.dsc"))
    arch = run("dpkg-deb", "-f", deb, "Architecture").strip()
    check_relinked(deb, str(relinked / "build"), dsc,
                   os.path.join(release.dist, f"rtu-register-tools_{release.version}_{arch}.deb"))


# Placeholder addresses: documentation's example domains (RFC 2606) reach
# nobody. No released file holds an address in one; the files a board gets
# (the packages' contents, the apt repository) and the records about them
# name no such host either. The source archives may: README's apt example is
# of the user's own server, and the tests' sources lists are made up.
EXAMPLE = r"(?<![\w.-])(?:[\w-]+\.)*example\.(?:org|com|net)\b"
EXAMPLE_ADDRESS = re.compile(rb"[\w.+-]+@" + EXAMPLE.encode(), re.IGNORECASE)
EXAMPLE_HOST = re.compile(EXAMPLE.encode(), re.IGNORECASE)


def shipped_texts(top):
    """Every file under TOP, as (path, bytes), a gzip file's uncompressed."""
    for d, _, files in os.walk(top):
        for name in files:
            path = os.path.join(d, name)
            if os.path.islink(path):
                continue
            data = read(path)
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            yield path, data


def placeholders(release):
    """Every placeholder address or host a released file holds."""
    sources = {os.path.join(release.dist, f"rtu-register-tools-{release.version}.tar.gz")} | \
        set(glob.glob(os.path.join(release.dist, "libmodbus_*")))
    found = []
    for top in (release.dist, release.unpacked, release.trees):
        for path, data in shipped_texts(top):
            pattern = EXAMPLE_ADDRESS if top == release.trees or path in sources else EXAMPLE_HOST
            found += [f"{path}: {m.group().decode(errors='replace')}" for m in pattern.finditer(data)]
    return found


def test_no_placeholder_address_ships(release):
    found = placeholders(release)
    assert not found, "placeholder addresses in the release:\n" + "\n".join(found)


# HACKING's check of a rebuild, run as written on the release's own binary
# files: it passes on them as released and fails when one is missing or
# changed.

ROOT_CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "roots", "root_checks.py")


def binary_files(release):
    return sorted(os.path.basename(f) for kind in ("deb", "tar.gz")
                  for f in glob.glob(os.path.join(release.dist, f"rtu-register-tools_*_*.{kind}")))


def as_released(rebuilt):
    pass


def two_removed(rebuilt):
    for name in sorted(os.listdir(rebuilt))[:2]:
        os.remove(os.path.join(rebuilt, name))


def one_changed(rebuilt):
    with open(os.path.join(rebuilt, sorted(os.listdir(rebuilt))[-1]), "ab") as f:
        f.write(b"\0")


@pytest.mark.parametrize("spoil, passes", [pytest.param(as_released, True, id="as_released"),
                                           pytest.param(two_removed, False, id="two_removed"),
                                           pytest.param(one_changed, False, id="one_changed")])
def test_hackings_rebuild_check(release, tmp_path, spoil, passes):
    hacking = os.path.join(release.trees, f"rtu-register-tools-{release.version}", "HACKING.md")
    source, rebuilt = tmp_path / f"rtu-register-tools-{release.version}", tmp_path / "rebuilt"
    source.mkdir()
    rebuilt.mkdir()
    names = binary_files(release)
    assert len(names) == 2 * len(ARCHES), f"{release.dist}: binary files {names}"
    for name in names + ["SHA256SUMS"]:
        shutil.copy(os.path.join(release.dist, name), rebuilt if name in names else tmp_path)
    spoil(str(rebuilt))
    script = run(ROOT_CHECKS, "commands", hacking, "rebuild, the check", str(source))
    got = subprocess.run(["sh", "-c", script], capture_output=True, text=True)
    said = f"HACKING's rebuild check on {sorted(os.listdir(rebuilt))}:\n{got.stdout}{got.stderr}"
    assert (got.returncode == 0) == passes, said
    if passes:
        assert got.stdout.count(": OK\n") == len(names), said


# Licences and copyright.

@pytest.mark.parametrize("arch, kind", PACKAGES)
def test_the_licence_texts_are_in_the_package(release, arch, kind):
    """The three licence texts, LGPL-2.1 whole as libmodbus ships it."""
    wanted = {
        "LGPL-2.1": read(os.path.join(tree(release.trees, "libmodbus"), "COPYING.LESSER")),
        "BSD-2-Clause": read(os.path.join(tree(release.trees, "rtu-register-tools"), "LICENSE")),
    }
    assert b"GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1" in \
        wanted["LGPL-2.1"] and b"END OF TERMS AND CONDITIONS" in wanted["LGPL-2.1"]
    doc = doc_dir(release, arch, kind)
    for name, text in wanted.items():
        path = os.path.join(doc, "licenses", name)
        assert os.path.isfile(path) and read(path) == text, f"{path}: not the text of {name}"
    path = os.path.join(doc, "licenses", "runtime-exceptions")
    assert os.path.isfile(path), f"{path}: missing"
    exceptions = read(path).decode()
    for words in ("unlimited\n     permission to link", "GCC-exception-3.1",
                  "Runtime Library with Independent Modules"):
        assert words in exceptions, f"{path} lacks '{words}'"


def project_licence(path):
    """The project's files are BSD-2-Clause; its patches to libmodbus are
    changes to libmodbus, under libmodbus's licence."""
    if path.startswith("patches/libmodbus-"):
        return "LGPL-2.1+"
    return "BSD-2-Clause"


def test_the_packages_have_one_copyright_file(release):
    copies = {doc: read(os.path.join(doc, "copyright")) for doc in all_doc_dirs(release)}
    assert len(set(copies.values())) == 1, "the packages' copyright files differ: " + \
        ", ".join(sorted(copies))


def test_the_copyright_file_gives_every_source_file_its_licence(release):
    """Every file of both source trees gets from the shipped copyright file
    the licence its own tree gives it: the project's rule above, and for
    libmodbus Debian's own debian/copyright."""
    shipped = parse_copyright(os.path.join(doc_dir(release, "amd64", "deb"), "copyright"))
    libmodbus = tree(release.trees, "libmodbus")
    debian = parse_copyright(os.path.join(libmodbus, "debian", "copyright"))
    rules = {tree(release.trees, "rtu-register-tools"): project_licence,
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


@pytest.mark.parametrize("arch", DEBS)
def test_the_signer_is_the_maintainer(release, arch):
    """A signed release names its signer, the key's user id, as the
    maintainer of the package and in its copyright file."""
    deb = os.path.join(release.dist, f"rtu-register-tools_{release.version}_{arch}.deb")
    got = run("dpkg-deb", "-f", deb, "Maintainer").strip()
    assert got == release.uid, f"{deb}: Maintainer is '{got}', the signing key's user id '{release.uid}'"
    copyright = os.path.join(release.unpacked, os.path.basename(deb), "usr", DOC, "copyright")
    assert release.uid in read(copyright).decode(), f"{copyright} does not name {release.uid}"


def changelog_signers(path):
    text = gzip.decompress(read(path)).decode()
    return [block.author for block in changelog.Changelog(text, strict=True)]


@pytest.mark.parametrize("arch, kind", PACKAGES)
def test_the_changelog_is_signed_off_by_the_maintainer(release, arch, kind):
    """Every entry of the changelog a package ships is signed off by the
    release's maintainer, the signing key's user id."""
    path = os.path.join(doc_dir(release, arch, kind), "changelog.gz")
    signers = changelog_signers(path)
    assert signers and set(signers) == {release.uid}, f"{path}: signed off by {signers}, not {release.uid}"


# The build record.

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


def record_path(release):
    return os.path.join(release.dist, f"rtu-register-tools_{release.version}.buildinfo")


def build_record(release):
    with open(record_path(release), encoding="utf-8") as f:
        return deb822.BuildInfo(f)


def test_the_build_record_is_a_buildinfo(release):
    """The build record reads as a .buildinfo to Debian's parser, with every
    field the format requires, the checksums of the binary files it names,
    and the packages the build is known to use."""
    path, info = record_path(release), build_record(release)
    missing = [field for field in BUILDINFO_FIELDS if not info.get(field)]
    assert not missing, f"{path}: no {', '.join(missing)}"
    binaries = sorted(f"rtu-register-tools_{release.version}_{arch}.{kind}"
                      for arch in ARCHES for kind in ("deb", "tar.gz"))
    listed = {entry["name"]: entry["sha256"] for entry in info["Checksums-Sha256"]}
    assert sorted(listed) == binaries, f"{path} lists {sorted(listed)}, the release has {binaries}"
    for name, sha256 in listed.items():
        got = hashlib.sha256(read(os.path.join(release.dist, name))).hexdigest()
        assert got == sha256, f"{path}: {name} has SHA256 {got}, not {sha256}"
    assert set(info["Architecture"].split()) == set(ARCHES), info["Architecture"]
    depends = {rel[0]["name"] for rel in info.relations["installed-build-depends"]}
    versions = [rel[0]["version"] for rel in info.relations["installed-build-depends"]]
    assert all(v and v[0] == "=" for v in versions), "a package without its version"
    unlisted = [p for p in BUILD_USES if p not in depends]
    assert not unlisted, f"{path}: Installed-Build-Depends lacks {', '.join(unlisted)}"
    environment = info.get_environment()
    assert "SOURCE_DATE_EPOCH" in environment and "RTU_MAINTAINER" in environment, environment


# Installed-Build-Depends against the dpkg database of the machine that made
# the first run (this one): as dpkg-genbuildinfo records it, the packages
# the build used, every Essential package, build-essential, and all they
# depend on, each at its installed version.

def installed_packages():
    with open("/var/lib/dpkg/status", encoding="utf-8") as f:
        return [p for p in deb822.Packages.iter_paragraphs(f)
                if p.get("Status", "").endswith(" installed")]


def recorded_packages(path):
    """The record's Installed-Build-Depends as {(name, arch): version}, arch
    None for the build machine's own and Architecture: all."""
    with open(path, encoding="utf-8") as f:
        relations = deb822.BuildInfo(f).relations["installed-build-depends"]
    return {(rel[0]["name"], rel[0]["archqual"]): rel[0]["version"][1] for rel in relations}


def machine_key(package, native):
    """A package as a record names it: (name, None) for the build machine's
    own architecture and for Architecture: all, (name, arch) for another."""
    arch = package["Architecture"]
    return package["Package"], None if arch in ("all", native) else arch


def unmet_depends(listed, installed):
    """Each Depends or Pre-Depends of a package named in LISTED that no
    package named there meets, by its name or by what it provides."""
    held = [p for p in installed if p["Package"] in listed]
    met = listed | {rel[0]["name"] for p in held for rel in p.relations["provides"]}
    return [f"{p['Package']} {field} {' | '.join(alt['name'] for alt in relation)}, which is not recorded"
            for p in held for field in ("pre-depends", "depends") for relation in p.relations[field]
            if not any(alt["name"] in met for alt in relation)]


def closure_faults(path):
    """What the record at PATH lacks or gets wrong of the closure."""
    recorded, installed = recorded_packages(path), installed_packages()
    native = run("dpkg", "--print-architecture").strip()
    version = {machine_key(p, native): p["Version"] for p in installed}
    faults = [f"{name} is {got}, installed {version.get((name, arch))}" for (name, arch), got in recorded.items()
              if version.get((name, arch)) != got]
    wanted = {machine_key(p, native) for p in installed if p.get("Essential") == "yes"} | {("build-essential", None)}
    faults += [f"{name} is not recorded" for name, _ in sorted(wanted - set(recorded))]
    return faults + unmet_depends({name for name, _ in recorded}, installed)


def test_the_build_record_has_the_build_closure(release):
    faults = closure_faults(record_path(release))
    assert not faults, f"{record_path(release)}, Installed-Build-Depends:\n" + "\n".join(faults)


def without_packages(*names):
    def spoil(text):
        return "".join(line for line in text.splitlines(keepends=True)
                       if line.split(" (=")[0].strip() not in names)
    return spoil


def another_version(text):
    return re.sub(r"^ bash \(= [^)]*\)", " bash (= 0.0-0)", text, flags=re.MULTILINE)


@pytest.mark.parametrize("spoil", [
    pytest.param(without_packages("bash", "grep", "findutils", "util-linux"), id="essential_dropped"),
    pytest.param(without_packages("build-essential"), id="build_essential_dropped"),
    pytest.param(without_packages("libisl23"), id="a_dependency_dropped"),
    pytest.param(another_version, id="another_version")])
def test_the_closure_check_refuses_a_planted_fault(release, tmp_path, spoil):
    text = read(record_path(release)).decode()
    spoilt = spoil(text)
    assert spoilt != text, "the fault changed nothing"
    (tmp_path / "spoilt.buildinfo").write_text(spoilt)
    assert closure_faults(str(tmp_path / "spoilt.buildinfo")), "a spoilt Installed-Build-Depends passed"


# A rebuild takes the sysroots' packages at the build record's versions and
# hashes.

def armhf_libc6(release):
    """The build record's line pinning the armhf sysroot's libc6: its
    suite, file name and SHA256."""
    armhf = [line.split() for line in build_record(release)["Sysroot-Packages"].splitlines()
             if line.split() and line.split()[1].startswith("libc6_") and line.split()[1].endswith("_armhf.deb")]
    assert len(armhf) == 1, f"{record_path(release)}: not one armhf libc6 in Sysroot-Packages: {armhf}"
    return armhf[0]


def withdrawn_version(release):
    suite, deb, sha256 = armhf_libc6(release)
    withdrawn = deb.split("_")[1] + "+withdrawn"
    message = f"fetch-debs.sh: Debian {suite} (armhf) no longer serves libc6 {withdrawn}, " \
        "the version the build record pins"
    return deb, f"libc6_{withdrawn}_armhf.deb", "^" + re.escape(message) + "$"


def another_hash(release):
    suite, deb, sha256 = armhf_libc6(release)
    return f"{deb} {sha256}", f"{deb} {'0' * 64}", "has SHA256"


@pytest.mark.parametrize("spoil", [pytest.param(withdrawn_version, id="a_version_no_longer_served"),
                                   pytest.param(another_hash, id="another_hash")])
def test_a_spoilt_sysroot_pin_fails_the_configure(release, tmp_path, spoil):
    old, new, said = spoil(release)  # said: a pattern of what the configure must say
    text = read(record_path(release)).decode()
    assert old in text, f"{record_path(release)}: no {old}"
    record = tmp_path / "spoilt.buildinfo"
    record.write_text(text.replace(old, new))
    configured = subprocess.run(["cmake", "--preset", "armhf", "-B", str(tmp_path / "build"), "-DBUILD_TESTING=OFF"],
                                cwd=release.first, env=dict(os.environ, RTU_BUILD_RECORD=str(record)),
                                capture_output=True, text=True)
    output = configured.stdout + configured.stderr
    assert configured.returncode != 0, f"a record pinning {new} configured:\n{output}"
    assert re.search(said, output, re.MULTILINE), f"the configure with {new} did not say /{said}/:\n{output}"


# The release in fresh Debian roots.

@pytest.mark.timeout(3600)
@pytest.mark.parametrize("script", [pytest.param("root-rebuild.sh", id="rebuilt_from_its_files"),
                                    pytest.param("root-install.sh", id="installed")])
def test_in_a_fresh_root(release, script):
    subprocess.run([os.path.join(os.path.dirname(__file__), script), release.dist, release.sim], check=True)
