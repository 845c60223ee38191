#!/usr/bin/env bash
# Installs what the project needs, builds everything, and runs every test through CTest (the
# GoogleTest cases and the pytest suite under Debian's interpreter). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/build.sh

# Tesseract's OpenMP threads only slow recognition down on small machines.
export OMP_THREAD_LIMIT=1

# CTest runs the GoogleTest cases and, as the case "pytest", the Python suite.
echo "== ctest"
cd build && exec ctest --output-on-failure -j2 --timeout 600
