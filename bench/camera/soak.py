#!/usr/bin/python3
"""Many photos in a row, each through volume-up presses, as the reading program meets them.

Every photo is one run of the real `ocularis` under Xvfb with the device emulator (one photo per
run, as on the phone): the program is started, volume-up is pressed until the photo is under way
(each early press is answered "not_ready"), pressed once more during the burst (answered
"already_proc"), and the developed photo's path is awaited; then the program is closed. Every press
must be answered on the camera channel. With --load both cores are kept busy (stress-ng) the whole
time.

At each photo's path the program's resident memory and its unreaped children are read. The last
line printed is
    soak: photos=N paths=P lost=L zombies=Z rss_growth=G
where lost counts the presses that got no answer and the photos that ended with neither a path nor
"photo_failed", zombies the children found unreaped, and rss_growth the resident memory at the
last photo over that at photo 5 (the first, for fewer photos), minus 1. The status is 1 unless
paths = photos, lost = 0, zombies = 0 and rss_growth <= 0.10.

Environment (set by bench/run.sh and CTest from a build tree): OCULARIS_BIN, OCULARIS_DATA_DIR,
OCULARIS_CONFIG_DIR, OCULARIS_SCHEMA_DIR, QUIREL_EMULATOR.
Usage: soak.py [--photos N] [--load] [PAGE_PHOTO]
"""
import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
from harness import PATIENCE, Desktop, Ocularis, wait_for

# A press unanswered after this long is lost, not slow.
ANSWER_BOUND = 5.0
# A photo is lost when neither its path nor "photo_failed" ever comes; a slow one is counted in
# the path times. The wait outlasts the program's own burst bound and a develop step slowed by
# load (the first photo of a loaded run took over 45 s), and still ends.
PHOTO_BOUND = 3 * PATIENCE
RSS_BOUND = 0.10


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def watch_burst(run, stats):
    """Notes when the burst has been written: the program says it starts the post-process step."""
    def note():
        wait_for(lambda: "Post process" in run.stdout() or run.proc.poll() is not None,
                 "the burst", patience=60)
        stats["burst_at"] = time.monotonic()
    stats["burst_at"] = float("nan")
    threading.Thread(target=note, daemon=True).start()


def one_photo(desktop, photo, stats):
    run = Ocularis(desktop, image=photo)
    press = lambda: run.press(bound=ANSWER_BOUND)  # noqa: E731
    try:
        run.wait_ready()
        run.wait_cpu(run.cpu_at_ready + 6.0)
        while True:
            answer, seconds = press()
            stats["presses"] += 1
            if answer is None:
                stats["unanswered"] += 1
                continue
            stats["slowest"] = max(stats["slowest"], seconds)
            if answer == "procesando":
                stats["pressed_at"] = time.monotonic() - seconds
                watch_burst(run, stats)
                break
            # "not_ready": a little more processor time, then again.
            run.wait_cpu(run.cpu_seconds() + 0.3)
        # During the burst the shutter is taken.
        answer, seconds = press()
        stats["presses"] += 1
        if answer is None:
            stats["unanswered"] += 1
        else:
            stats["slowest"] = max(stats["slowest"], seconds)
        ends = lambda: [m for m in run.messages() if m.startswith("/") or m == "photo_failed"]
        try:
            wait_for(ends, "the photo's path or photo_failed", patience=PHOTO_BOUND)
        except AssertionError:
            stats["vanished"] += 1
            return None
        if ends()[0] == "photo_failed":
            stats["failed"] += 1
            return None
        # From the accepted press: the burst written (the post-process step starts), the path.
        stats["burst_s"].append(stats["burst_at"] - stats["pressed_at"])
        stats["path_s"].append(time.monotonic() - stats["pressed_at"])
        rss = rss_kib(run.proc.pid)
        stats["zombies"] += len(run.zombies())
        run.quit()
        return rss
    finally:
        run.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--photos", type=int, default=50)
    p.add_argument("--load", action="store_true", help="keep both cores busy (stress-ng)")
    p.add_argument("photo", nargs="?",
                   default=str(ROOT.parent / "shared" / "testdata" / "pages" /
                               "d08_dr_ch1_bigprint.jpg"))
    args = p.parse_args()
    if not os.path.isfile(args.photo):
        print("soak.py: %s not found; the emulator's colour bars instead" % args.photo)
        args.photo = None
    load = None
    if args.load:
        if shutil.which("stress-ng") is None:
            sys.exit("soak.py: --load needs stress-ng")
        load = subprocess.Popen(["stress-ng", "--cpu", "2", "--timeout", "4h", "--quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
    stats = dict(presses=0, unanswered=0, slowest=0.0, failed=0, vanished=0, zombies=0,
                 burst_s=[], path_s=[])
    rss = []
    desktop = Desktop()
    started = time.monotonic()
    try:
        for i in range(args.photos):
            t0 = time.monotonic()
            r = one_photo(desktop, args.photo, stats)
            if r is not None:
                rss.append(r)
            print("photo %d: %s in %.1f s, rss %s KiB" % (
                i + 1, "path" if r is not None else "NO PATH", time.monotonic() - t0, r),
                flush=True)
    finally:
        desktop.close()
        if load is not None:
            os.killpg(load.pid, signal.SIGKILL)
            load.wait()
    base = (rss[4] if len(rss) >= 5 else rss[0]) if rss else 0
    growth = rss[-1] / base - 1 if base else 0.0
    lost = stats["unanswered"] + stats["vanished"]
    print("presses %d, unanswered %d, slowest answer %.2f s, photo_failed %d, %.0f s in all%s" % (
        stats["presses"], stats["unanswered"], stats["slowest"], stats["failed"],
        time.monotonic() - started, ", under load" if args.load else ""))
    if stats["path_s"]:
        print("accepted press to burst written: median %.1f s, longest %.1f s; to path: median "
              "%.1f s, longest %.1f s" % (statistics.median(stats["burst_s"]), max(stats["burst_s"]),
                                          statistics.median(stats["path_s"]), max(stats["path_s"])))
    print("soak: photos=%d paths=%d lost=%d zombies=%d rss_growth=%.2f" % (
        args.photos, len(rss), lost, stats["zombies"], growth), flush=True)
    ok = len(rss) == args.photos and lost == 0 and stats["zombies"] == 0 and growth <= RSS_BOUND
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
