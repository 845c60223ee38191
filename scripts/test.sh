#!/usr/bin/env bash
# Installs what the project needs, builds everything, and runs every test: GoogleTest through
# CTest, then pytest under Debian's interpreter. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/build.sh

# Tesseract's OpenMP threads only slow recognition down on small machines.
export OMP_THREAD_LIMIT=1

status=0
echo "== ctest"
(cd build && ctest --output-on-failure -j2 --timeout 600) || status=1

echo "== pytest"
export PYTHONPATH="$PWD/build/libQuirelPhone${PYTHONPATH:+:$PYTHONPATH}"
set +e
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
rc=$?
set -e
# 5: no test collected, which is not a failure of the suite.
if [ "$rc" != 0 ] && [ "$rc" != 5 ]; then
    status=1
fi

exit "$status"
