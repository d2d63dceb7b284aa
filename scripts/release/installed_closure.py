#!/usr/bin/python3
"""The build record's Installed-Build-Depends, as dpkg-genbuildinfo makes
it: the packages named on standard input (the ones the build used, one
`name` or `name:arch` a line), every Essential package, build-essential,
and everything installed that their Depends and Pre-Depends reach (every
alternative that is installed; a virtual package's installed providers
when no package of that name is), each at its version in this machine's
dpkg database, as `name (= version)`, with `:arch` for a foreign one.
  installed_closure.py <PACKAGES
Standard library alone: it runs where the release is made."""
import re
import subprocess
import sys

FIELDS = ("binary:Package", "Package", "Architecture", "Version", "Essential",
          "db:Status-Abbrev", "Pre-Depends", "Depends", "Provides")


def installed():
    """Every installed package, as a dict of FIELDS."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "\t".join(f"${{{f}}}" for f in FIELDS) + "\n"],
                         check=True, capture_output=True, text=True).stdout
    rows = [dict(zip(FIELDS, line.split("\t"))) for line in out.splitlines()]
    return [r for r in rows if r["db:Status-Abbrev"][1:2] == "i"]


def names(relations):
    """The package names a Depends-style field names, every alternative's,
    with any architecture qualifier: `libc6`, `python3:any`."""
    return [re.split(r"[\s(\[<]", alternative.strip(), maxsplit=1)[0]
            for relation in relations.split(",") for alternative in relation.split("|")
            if alternative.strip()]


def closure(seeds, packages):
    by_name, providers = {}, {}
    for p in packages:
        by_name.setdefault(p["Package"], []).append(p)
        for name in names(p["Provides"]):
            providers.setdefault(name, []).append(p)
    native = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                            text=True).stdout.strip()
    found, todo = {}, list(seeds)
    while todo:
        name, _, arch = todo.pop().partition(":")
        matching = [p for p in by_name.get(name, []) if arch in ("", "any", "native", p["Architecture"])]
        if not matching:
            todo += [p["binary:Package"] for p in providers.get(name, [])]
            continue
        for p in matching:
            key = p["binary:Package"]
            if key not in found:
                found[key] = p
                todo += names(p["Pre-Depends"]) + names(p["Depends"])
    return sorted(f"{p['Package']}{'' if p['Architecture'] in ('all', native) else ':' + p['Architecture']}"
                  f" (= {p['Version']})" for p in found.values())


def main():
    packages = installed()
    seeds = [line.strip() for line in sys.stdin if line.strip()]
    seeds += [p["binary:Package"] for p in packages if p["Essential"] == "yes"] + ["build-essential"]
    print(*closure(seeds, packages), sep="\n")


if __name__ == "__main__":
    main()
