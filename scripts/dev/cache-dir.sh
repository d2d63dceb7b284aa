#!/bin/sh
# Prints the directory that the build, the tests and the fresh roots keep
# their downloads in (Debian's packages and source packages, the private apt
# states, the roots): rtu-register-tools under $XDG_CACHE_HOME, or under
# ~/.cache when that is unset or empty. Everything else asks this script.
set -eu
if [ -n "${XDG_CACHE_HOME:-}" ]; then
    base=$XDG_CACHE_HOME
elif [ -n "${HOME:-}" ]; then
    base=$HOME/.cache
else
    echo "cache-dir.sh: neither XDG_CACHE_HOME nor HOME is set: no place for the download cache" >&2
    exit 1
fi
printf '%s\n' "$base/rtu-register-tools"
