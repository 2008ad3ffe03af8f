#!/usr/bin/env bash
# Runs one libFuzzer target: replays its seed corpus (every committed finding included), then
# fuzzes for the given number of seconds. New inputs go to <work>/corpus, never into the
# committed seeds; a crash, leak or hang leaves its input in <work>/ and fails the run.
# Usage: run-target.sh <binary> <seed-corpus-folder> <work-folder> <seconds> [--keep]
#   --keep: go on from the inputs an earlier run of the same work folder found.
set -euo pipefail
binary=$1 seeds=$2 work=$3 seconds=$4 keep=${5:-}
name=$(basename "$binary")
if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "$name: no seed corpus in $seeds; add a few typical inputs there (see fuzz/README.md)" >&2
    exit 1
fi
[ "$keep" = --keep ] || rm -rf "$work"
mkdir -p "$work/corpus" "$work/tmp"
# The run happens inside the work folder.
binary=$(realpath "$binary") seeds=$(realpath "$seeds") work=$(realpath "$work")
cd "$work"
# Whatever a target keeps in temporary folders goes with the work folder.
export TMPDIR="$work/tmp"
status=0
"$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
tail -n 20 "$work/log"
findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    echo "$name: FAILED (exit $status); full log: $work/log" >&2
    for f in $findings; do echo "  finding: $f" >&2; done
    echo "  Reproduce: $binary <finding>; once fixed, commit the finding to $seeds/" >&2
    exit 1
fi
echo "$name: ran ${seconds}s, no finding"
