#!/usr/bin/env bash
# Builds the benchmarks in the build tree and prints every figure of the project as one table
# (also written as Markdown, BUILD/bench-report.md unless --markdown FILE is given).
#   bench/run.sh                      # the shared page photos
#   bench/run.sh photos/ more/        # other folders of page photos (NAME.gt.txt beside each)
#   bench/run.sh --modes 2,3 --skip camera,soak
#   bench/run.sh --soak-photos 10 --soak-idle   # a shorter camera soak, without load
# Environment: QUIREL_BUILD_DIR (default ./build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QUIREL_BUILD_DIR:-$here/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target libQuirelPhone bench_vtapi bench_hq2x bench_ocularis \
    ocularis ocularis-develop ocularis_schemas quirel_camera_emulator quirel_frame_counter \
    >/dev/null
export QUIREL_BUILD_DIR=$build
# The client package and the test helpers the benchmarks share with the tests.
export PYTHONPATH="$here/client:$here/tests/python:$here/tests/ocularis/e2e${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$here/bench/report.py" --build "$build" "$@"
