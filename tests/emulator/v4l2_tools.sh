#!/bin/sh
# Runs media-ctl and v4l2-compliance under the device emulator; fails on any compliance
# failure, also in the streaming tests. Exit 77 (skipped) when the tools are not installed.
#   v4l2_tools.sh EMULATED_CAMERA_SCRIPT V4L2_COMPLIANCE MEDIA_CTL
set -u
run=$1 compliance=$2 media_ctl=$3
if [ ! -x "$compliance" ] || [ ! -x "$media_ctl" ]; then
    echo "v4l-utils is not installed"
    exit 77
fi
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

"$run" "$media_ctl" -p -d /dev/media0 >"$out" 2>&1
status=$?
cat "$out"
if [ $status -ne 0 ] || ! grep -q "^- entity 1: " "$out"; then
    echo "media-ctl did not print the graph"
    exit 1
fi

"$run" "$compliance" -m /dev/media0 >"$out" 2>&1
status=$?
grep -E "fail:|warn:|^Total|^Grand Total" "$out"
if [ $status -ne 0 ] || ! grep -q "^Grand Total.*Failed: 0," "$out"; then
    cat "$out"
    exit 1
fi

# Streaming on the capture node: buffers, every I/O wait and the queue after STREAMOFF.
"$run" "$compliance" -d /dev/video0 -s >"$out" 2>&1
status=$?
grep -E "fail:|^Total" "$out"
if [ $status -ne 0 ] || ! grep -q "^Total.*Failed: 0," "$out"; then
    cat "$out"
    exit 1
fi
