#!/usr/bin/env bash
# Installs what the project needs, builds it, and reads a sample page photo aloud; with --camera,
# photographs it first with the camera program and the emulated camera, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/build.sh

if [ -x client/quirel-read ]; then
    export PYTHONPATH="$PWD/build/libQuirelPhone${PYTHONPATH:+:$PYTHONPATH}"
    export OMP_THREAD_LIMIT=1
    if [ "${1:-}" = "--camera" ]; then
        # The whole phone under a private X server and session bus: the emulated camera sees the
        # sample page, the shutter is pressed for the user, and the photo is read aloud.
        shift
        export QUIREL_EMU_IMAGE=${QUIREL_EMU_IMAGE:-$PWD/client/sample/page.jpg}
        export QUIREL_EMU_COMPATIBLE=${QUIREL_EMU_COMPATIBLE:-quirel,camera-emulator}
        exec xvfb-run -a -s "-screen 0 1440x720x24" dbus-run-session -- bash -c \
            'scripts/press-shutter & exec scripts/emulated-camera /usr/bin/python3 client/quirel-read --camera "$@"' \
            demo "$@"
    fi
    exec /usr/bin/python3 client/quirel-read "${@:-client/sample/page.jpg}"
fi
echo "The reader cannot read a page yet: the build is done, and this demo will photograph-read"
echo "client/sample/page.jpg aloud (sentence by sentence, with its text printed) once it can."
