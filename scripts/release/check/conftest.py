"""pytest's fixtures for the release's checks, which release-stage.sh runs
after it has made the release twice: `release` is what it made, read from
the facts file it names in RTU_RELEASE_FACTS (JSON: the two clones, the
first run's dist/ and bill of materials, the version, the signing key's
fingerprint and user id and its GNUPGHOME, the unpacked packages and source
trees, the simulated slave built for this machine, the scratch directory,
the commit, and in `runs` each run's HOME and XDG_CACHE_HOME, which place
its download cache)."""

import json
import os
import types

import pytest


@pytest.fixture(scope="session")
def release():
    path = os.environ.get("RTU_RELEASE_FACTS")
    if not path:
        pytest.exit("RTU_RELEASE_FACTS is not set: release-stage.sh runs these checks", 2)
    with open(path) as f:
        return types.SimpleNamespace(**json.load(f))
