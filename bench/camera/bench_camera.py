#!/usr/bin/python3
"""The camera program's preview rate and its photo latency, as the reading program meets them.

Runs the real `ocularis` under Xvfb with the device emulator showing a page photo (the end-to-end
tests' harness): preview frames dequeued per second over a few seconds once the preview is up, and
the time from the volume-up key press to the developed photo's path on the camera channel.
Prints "preview_fps N" and "photo_to_path_s N", and the runs' details.

Environment (set by bench/run.sh from a build tree): OCULARIS_BIN, OCULARIS_DATA_DIR,
OCULARIS_CONFIG_DIR, OCULARIS_SCHEMA_DIR, QUIREL_EMULATOR, QUIREL_FRAME_COUNTER.
Usage: bench_camera.py [--runs N] [--seconds S] [PAGE_PHOTO]
"""
import argparse
import os
import pathlib
import statistics
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
from harness import Desktop, Ocularis, wait_for


def frame_count(path):
    try:
        with open(path) as f:
            n, t = f.read().split()
            return int(n), float(t)
    except (OSError, ValueError):
        return 0, 0.0


def one_run(desktop, photo, seconds):
    counter = tempfile.NamedTemporaryFile(prefix="quirel-frames-", delete=False)
    counter.close()
    env = {"LD_PRELOAD": os.environ["QUIREL_FRAME_COUNTER"] + ":" + os.environ["QUIREL_EMULATOR"],
           "QUIREL_FRAME_COUNT": counter.name}
    run = Ocularis(desktop, image=photo, extra_env=env)
    try:
        run.wait_ready()
        wait_for(lambda: frame_count(counter.name)[0] >= 5, "preview frames")
        n0, t0 = frame_count(counter.name)
        time.sleep(seconds)  # a measuring window, not a wait for a condition
        n1, t1 = frame_count(counter.name)
        fps = (n1 - n0) / (t1 - t0) if t1 > t0 else 0.0

        # The program counts its readiness from the moment its window showed, not from its
        # start; an early press is answered "not_ready" and is pressed again, as a user would.
        run.wait_cpu(run.cpu_at_ready + 6.0)
        while True:
            pressed = time.monotonic()
            answer, _ = run.press()
            if answer == "procesando":
                break
            if answer is None:
                raise AssertionError("volume-up got no answer; channel: %s" % run.messages())
            run.wait_cpu(run.cpu_seconds() + 0.3)
        photo = run.wait_photo()
        if not photo:
            raise AssertionError("no photo: %s" % run.messages())
        latency = time.monotonic() - pressed
        run.quit()
        return fps, latency
    finally:
        run.close()
        os.unlink(counter.name)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("photo", nargs="?",
                   default=str(ROOT.parent / "shared" / "testdata" / "pages" /
                               "d08_dr_ch1_bigprint.jpg"))
    args = p.parse_args()
    desktop = Desktop()
    fps, latency = [], []
    try:
        for i in range(args.runs):
            f, l = one_run(desktop, args.photo, args.seconds)
            print("run %d: preview %.1f frames/s, photo request to path %.2f s" % (i + 1, f, l),
                  flush=True)
            fps.append(f)
            latency.append(l)
    finally:
        desktop.close()
    print("preview_fps %.1f" % statistics.median(fps))
    print("photo_to_path_s %.2f" % statistics.median(latency))


if __name__ == "__main__":
    main()
