#!/usr/bin/env bash
# Installs what the project needs, builds everything, and runs every test through CTest (the
# GoogleTest cases and the pytest suite under Debian's interpreter). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/build.sh

# Tesseract's OpenMP threads only slow recognition down on small machines.
export OMP_THREAD_LIMIT=1

# CTest runs the GoogleTest cases and the Python suite, one case per pytest file.
echo "== ctest"
(cd build && ctest --output-on-failure -j2 --timeout 600)

# The fuzzers need clang: their own build (the "fuzz" preset), a few seconds each.
if command -v clang++ >/dev/null; then
    echo "== fuzz"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
    ctest --preset fuzz
fi
