#!/usr/bin/env bash
# Runs every fuzzer of the "fuzz" preset for SECONDS each (default 600), one after another, on a
# corpus kept between runs in build-fuzz/corpus/NAME (seeded from the committed inputs, which it
# never writes to). A crash leaves its input in build-fuzz/corpus/NAME.artifacts/ and ends the run
# with the fuzzer's status. The suite's own runs are the short ones of `ctest --preset fuzz`.
#
#   bench/fuzz.sh            # ten minutes each
#   bench/fuzz.sh 60         # a minute each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
export OMP_THREAD_LIMIT=1

# Each fuzzer's seeds and limits, as the build registered them.
list=build-fuzz/fuzzers.txt
[ -s "$list" ] || { echo "fuzz.sh: no fuzzers in $list (clang missing?)" >&2; exit 1; }
while IFS='|' read -r name binary seeds flags; do
    kept=build-fuzz/corpus/$name
    mkdir -p "$kept" "$kept.artifacts"
    echo "== $name: $seconds s, corpus $kept ($(ls "$kept" | wc -l) inputs kept)"
    # shellcheck disable=SC2086  # the flags are separate words
    "$binary" -max_total_time="$seconds" -rss_limit_mb=1024 $flags \
        -artifact_prefix="$kept.artifacts/" "$kept" "$seeds"
done <"$list"
