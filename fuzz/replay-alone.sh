#!/bin/sh
# Replays every input in a corpus directory on its own, each in a new process,
# and then all of them in one process in reverse order, so that an input's
# result is seen not to depend on the inputs that ran before it:
#   replay-alone.sh FUZZER CORPUS-DIRECTORY
# The fuzzer runs every input twice (FUZZ_REPLY_REPEAT=1), and both runs
# must go alike.
set -eu
fuzzer=$1
corpus=$2
export FUZZ_REPLY_REPEAT=1

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
for input in "$corpus"/*; do
    if ! "$fuzzer" -close_fd_mask=1 "$input" >/dev/null 2>"$log"; then
        echo "replay-alone.sh: $input fails when it runs alone:" >&2
        cat "$log" >&2
        failed=1
    fi
done
[ $failed -eq 0 ] || exit 1

# The names are the fuzzer's hashes and words joined by dashes: no blanks.
# shellcheck disable=SC2046
"$fuzzer" -close_fd_mask=1 $(ls -r "$corpus"/*)
