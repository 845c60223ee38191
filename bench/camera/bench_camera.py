#!/usr/bin/python3
"""The camera program's preview rate and its photo latency, as the reading program meets them.

Runs the real `ocularis` under Xvfb with the device emulator showing a page photo (the end-to-end
tests' harness): preview frames dequeued per second over a few seconds once the preview is up, and
the time from the volume-up key press to the developed photo's path on the camera channel.
Prints "preview_fps N" and "photo_to_path_s N", and the runs' details.

With --peer BUILD, the same runs alternate with the camera program of another build tree (its
program, post-process step and schemas; the emulator stays this build's) and it also prints
"peer_photo_to_path_s N" and "photo_to_path_ratio R" (this build over the peer). With --cer, each
shared page photo is photographed through the emulator by each program, and the developed photo
is read in mode 3 by this build's reader: "photo_cer this MEDIAN/MEAN peer MEDIAN/MEAN".

Environment (set by bench/run.sh from a build tree): OCULARIS_BIN, OCULARIS_DATA_DIR,
OCULARIS_CONFIG_DIR, OCULARIS_SCHEMA_DIR, QUIREL_EMULATOR, QUIREL_FRAME_COUNTER, and
QUIREL_BUILD_DIR for the reader.
Usage: bench_camera.py [--runs N] [--seconds S] [--peer BUILD] [--cer] [PAGE_PHOTO]
"""
import argparse
import os
import pathlib
import shutil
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


def use_build(build):
    """Points the harness at the camera program of `build` (None: the one set by bench/run.sh)."""
    if build is None:
        os.environ.update(THIS)
        return
    b = pathlib.Path(build).resolve()
    os.environ.update({
        "OCULARIS_BIN": str(b / "ocularis" / "ocularis"),
        "OCULARIS_DATA_DIR": str(b / "ocularis" / "data"),
        "OCULARIS_SCHEMA_DIR": str(b / "ocularis" / "schemas"),
    })


THIS = {k: os.environ.get(k, "") for k in ("OCULARIS_BIN", "OCULARIS_DATA_DIR",
                                              "OCULARIS_SCHEMA_DIR")}


def developed_photo(desktop, photo, keep):
    """The photo the program develops from `photo` shown to the emulated camera, copied to
    `keep`."""
    run = Ocularis(desktop, image=photo)
    try:
        run.wait_ready()
        run.request_photo()
        shutil.copy(run.wait_photo(), keep)
        run.quit()
    finally:
        run.close()


def mode3_cer(photo, truth):
    """Character error rate of `photo` read in mode 3 by this build's reader."""
    from character_error import cer
    from moduledriver import page_text
    return cer(page_text(photo), truth.read_text())


def cer_side_by_side(desktop, peer):
    pages = sorted((ROOT.parent / "shared" / "testdata" / "pages").glob("*.jpg"))
    figures = {"this": [], "peer": []}
    keep = tempfile.mkdtemp(prefix="quirel-cer-")
    try:
        for page in pages:
            row = []
            for label, build in (("this", None), ("peer", peer)):
                use_build(build)
                out = os.path.join(keep, label + ".jpg")
                developed_photo(desktop, str(page), out)
                figures[label].append(mode3_cer(out, page.with_suffix(".gt.txt")))
                row.append("%s %.3f" % (label, figures[label][-1]))
            print("cer %s: %s" % (page.stem, ", ".join(row)), flush=True)
    finally:
        use_build(None)
        shutil.rmtree(keep, ignore_errors=True)
    print("photo_cer this %.3f/%.3f peer %.3f/%.3f (median/mean)" % (
        statistics.median(figures["this"]), statistics.mean(figures["this"]),
        statistics.median(figures["peer"]), statistics.mean(figures["peer"])))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--peer", help="build tree of the camera program to compare with")
    p.add_argument("--cer", action="store_true",
                   help="also read the developed photos of the shared pages (with --peer)")
    p.add_argument("photo", nargs="?",
                   default=str(ROOT.parent / "shared" / "testdata" / "pages" /
                               "d08_dr_ch1_bigprint.jpg"))
    args = p.parse_args()
    desktop = Desktop()
    builds = [("this", None)] + ([("peer", args.peer)] if args.peer else [])
    fps = {label: [] for label, _ in builds}
    latency = {label: [] for label, _ in builds}
    try:
        # Alternating, so that a change in the machine's load falls on both alike.
        for i in range(args.runs):
            for label, build in builds:
                use_build(build)
                f, l = one_run(desktop, args.photo, args.seconds)
                print("run %d (%s): preview %.1f frames/s, photo request to path %.2f s" % (
                    i + 1, label, f, l), flush=True)
                fps[label].append(f)
                latency[label].append(l)
        use_build(None)
        if args.cer and args.peer:
            cer_side_by_side(desktop, args.peer)
    finally:
        desktop.close()
    print("preview_fps %.1f" % statistics.median(fps["this"]))
    print("photo_to_path_s %.2f" % statistics.median(latency["this"]))
    if args.peer:
        print("peer_preview_fps %.1f" % statistics.median(fps["peer"]))
        print("peer_photo_to_path_s %.2f" % statistics.median(latency["peer"]))
        print("photo_to_path_ratio %.2f" % (statistics.median(latency["this"]) /
                                            statistics.median(latency["peer"])))


if __name__ == "__main__":
    main()
