#!/usr/bin/env bash
# Builds the camera program as it was at COMMIT, beside this build, for the camera benchmark's
# side-by-side figures; prints the peer's build directory. The default commit is the last one
# before the burst and the develop step were made fast, so "peer" reads as "before".
#   bench/camera/peer.sh [COMMIT]
# Environment: QUIREL_BUILD_DIR (default ./build); the peer goes to BUILD/camera-peer.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUIREL_BUILD_DIR:-$here/build}
commit=${1:-80c2d28}
dir=$build/camera-peer
stamp=$dir/commit
if [ "$(cat "$stamp" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$here" archive "$commit" | tar -x -C "$dir/src"
    echo "$commit" >"$stamp"
fi
cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIREL_TESTS=OFF >/dev/null
cmake --build "$dir/build" -j2 --target ocularis ocularis-develop ocularis_schemas >/dev/null
echo "$dir/build"
