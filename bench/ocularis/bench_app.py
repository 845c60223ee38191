#!/usr/bin/python3
"""Figures of the camera program as a user meets them, under Xvfb with the emulated camera.

    bench/ocularis/bench_app.py [--build build] [--runs 3] [--page PHOTO]

Prints the preview's frames per second on the machine's software renderer, the time from the
photo request to the photo's path on the camera channel, and beside it the time the post-process
step alone takes on the same burst. Asserts nothing; run it on a quiet machine.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

from harness import Desktop, Ocularis, wait_for

KEEPER = """#!/bin/sh
# Keeps a copy of the burst for timing the step alone, then runs the real step.
cp -r "$1" "{keep}/burst"
exec "{real}" "$@"
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--page", default=os.path.join(ROOT, "..", "shared", "testdata", "pages",
                                                   "d08_dr_ch1_bigprint.jpg"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.update({
        "OCULARIS_BIN": os.path.join(build, "ocularis", "ocularis"),
        "OCULARIS_DATA_DIR": os.path.join(build, "ocularis", "data"),
        "OCULARIS_CONFIG_DIR": os.path.join(ROOT, "ocularis", "config"),
        "OCULARIS_SCHEMA_DIR": os.path.join(build, "ocularis", "schemas"),
        "QUIREL_EMULATOR": os.path.join(build, "emulator", "libquirel_camera_emulator.so"),
    })
    real_script = os.path.join(build, "ocularis", "data", "postprocess.sh")

    fps, request_to_path, script_alone = [], [], []
    desktop = Desktop()
    try:
        for _ in range(args.runs):
            keep = tempfile.mkdtemp(prefix="ocularis-bench-")
            run = Ocularis(desktop, image=args.page, script=KEEPER.format(keep=keep, real=real_script),
                           extra_env={"G_MESSAGES_DEBUG": "ocularis"})
            try:
                run.wait_ready()
                # Preview rate once it runs steadily: frames shown over five seconds.
                wait_for(lambda: run.stdout().count("preview frame") > 10, "the preview")
                n0, t0 = run.stdout().count("preview frame"), time.monotonic()
                time.sleep(5)
                fps.append((run.stdout().count("preview frame") - n0) / (time.monotonic() - t0))

                presses = []

                def press():
                    presses.append(time.monotonic())
                    run.key("XF86AudioRaiseVolume")
                run.request_photo(press)
                run.wait_photo()
                request_to_path.append(time.monotonic() - presses[-1])
                run.quit()
            finally:
                run.close()

            out = os.path.join(keep, "out", "last_foto")
            t0 = time.monotonic()
            subprocess.run([real_script, os.path.join(keep, "burst"), out, "0"], check=True,
                           capture_output=True)
            script_alone.append(time.monotonic() - t0)
            shutil.rmtree(keep, ignore_errors=True)
    finally:
        desktop.close()

    def fmt(values, unit):
        return f"median {statistics.median(values):.2f} {unit} (runs: " + \
            ", ".join(f"{v:.2f}" for v in values) + ")"
    print(f"preview frames per second:            {fmt(fps, 'fps')}")
    print(f"photo request to path on the channel: {fmt(request_to_path, 's')}")
    print(f"post-process step alone:              {fmt(script_alone, 's')}")


if __name__ == "__main__":
    main()
