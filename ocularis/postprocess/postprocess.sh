#!/bin/sh
# Post-process step of the camera program: develops a photo burst into the picture the reader
# reads. Called as
#   postprocess.sh BURST_DIR BASE_PATH SAVE_RAW
# with the directory of DNG frames (0.dng, 1.dng, ...), the picture's path without extension and
# "1" to keep the raw frames ("0" otherwise). The sharpest frame is developed to BASE_PATH.jpg,
# whose path is the last line printed. Failures print a message on standard error and exit 1.
set -u

me=postprocess.sh
if [ $# -lt 2 ]; then
    echo "$me: usage: $me BURST_DIR BASE_PATH [SAVE_RAW]" >&2
    exit 1
fi
burst_dir=$1
base=$2
save_raw=${3:-0}

# The developer sits beside this script (installed or in the build tree), else on PATH.
develop=${OCULARIS_DEVELOP:-}
if [ -z "$develop" ]; then
    # Beside the script itself, also when it is reached through a link.
    here=$(dirname "$(readlink -f "$0")")
    for candidate in "$here/ocularis-develop" "$here/../../libexec/ocularis/ocularis-develop"; do
        if [ -x "$candidate" ]; then
            develop=$candidate
            break
        fi
    done
fi
if [ -z "$develop" ]; then
    develop=$(command -v ocularis-develop 2>/dev/null || true)
fi
if [ -z "$develop" ] || [ ! -x "$develop" ]; then
    echo "$me: the raw developer ocularis-develop was not found" >&2
    exit 1
fi

if [ ! -d "$burst_dir" ]; then
    echo "$me: burst directory $burst_dir does not exist" >&2
    exit 1
fi
# Frames in burst order; the names are numbers, so a plain glob would put 10 before 2.
frames=$(ls "$burst_dir" 2>/dev/null | grep -E '^[0-9]+\.dng$' | sort -n)
if [ -z "$frames" ]; then
    echo "$me: no DNG frames in $burst_dir" >&2
    exit 1
fi
set --
for f in $frames; do
    set -- "$@" "$burst_dir/$f"
done

out_dir=$(dirname "$base")
if ! mkdir -p "$out_dir"; then
    echo "$me: cannot create $out_dir" >&2
    exit 1
fi
output=$base.jpg
# Written beside the final name and moved into place, so the reader never sees half a picture.
partial=$base.partial$$.jpg
# The developer's report (each frame's sharpness, the choice) goes with the messages.
if ! "$develop" "$partial" "$@" >&2; then
    rm -f "$partial"
    echo "$me: developing $burst_dir failed" >&2
    exit 1
fi
if ! mv -f "$partial" "$output"; then
    rm -f "$partial"
    echo "$me: cannot write $output" >&2
    exit 1
fi

if [ "$save_raw" != 1 ]; then
    rm -rf "$burst_dir"
fi
echo "$output"
