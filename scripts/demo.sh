#!/usr/bin/env bash
# Installs what the project needs, builds it, and reads a sample page photo aloud.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/build.sh

if [ -x client/quirel-read ]; then
    export PYTHONPATH="$PWD/build/libQuirelPhone${PYTHONPATH:+:$PYTHONPATH}"
    export OMP_THREAD_LIMIT=1
    exec /usr/bin/python3 client/quirel-read "${@:-client/sample/page.jpg}"
fi
echo "The reader cannot read a page yet: the build is done, and this demo will photograph-read"
echo "client/sample/page.jpg aloud (sentence by sentence, with its text printed) once it can."
