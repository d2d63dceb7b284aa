"""The Debian releases the project names, read from scripts/roots/debian-releases,
their one home: code name by role, and number by code name."""

import os

_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "debian-releases")


def _entries():
    with open(_FILE) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


SUITE_BY_ROLE = {role: name for name, _, role in _entries()}
NUMBER_BY_SUITE = {name: number for name, number, _ in _entries()}
OWN = SUITE_BY_ROLE["own"]
STABLE = SUITE_BY_ROLE["stable"]
OLDEST = SUITE_BY_ROLE["oldest"]
