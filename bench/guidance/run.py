#!/usr/bin/python3
"""Aiming by ear, measured: a simulated user frames pages with the camera program's spoken hints.

    bench/guidance/run.py PAGE_IMAGE... [--attempts N] [--seed S] [--timeout T]

Every attempt is one run of the real `ocularis` under Xvfb (the end-to-end tests' harness) with
the emulator's scene: the page lies on a table and a scripted user holds the phone
(QUIREL_EMU_SCENE, QUIREL_EMU_POSE_FIFO), `auto-shutter` on. Once the program is ready for photos
the user starts from a random pose (the page partly or wholly out of view, tilted, far) and
follows each hint on the camera channel after a reaction delay of 0.4-1.2 s, moving by what the
hint asks for with an error of +-30 % and a hand tremor that grows while moving. While nothing
but "no_page" has been said, silence sends the user groping back toward the table's middle. The
aiming fails after --timeout seconds; a photo under way is awaited to its path.

Each photo is judged on the poses the emulator logged for its capture frames: success is a photo
with all four page corners at least 3 % inside the frame and a motion streak under 0.25 % of the
frame's width; a cut shot has a corner outside the frame. Times run from the start pose to
"procesando" (the shutter). hints_without_page counts hints (not "no_page") given when the page
had been wholly out of view for the whole second before; repeats_within_2s the same hint twice
within 2 s; analyses_per_s the program's guidance trace lines per second.

Prints a table per page, the preview's frames per second with guidance on and off (three alternated
runs each of the same program, page and pose, in this run, with its processor time per frame
shown), and last:
    guidance: attempts=N success=S median_s=M cut_shots=C hints_without_page=H repeats_within_2s=R analyses_per_s=A

Environment (set by bench/run.sh from a build tree): OCULARIS_BIN, OCULARIS_DATA_DIR,
OCULARIS_CONFIG_DIR, OCULARIS_SCHEMA_DIR, QUIREL_EMULATOR; PYTHONPATH with the harness.
"""
import argparse
import math
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "ocularis", "e2e"), os.path.join(ROOT, "client")]

import scene_geometry as geo  # noqa: E402
from harness import Desktop, Ocularis, wait_for  # noqa: E402
from quirel.camera import MESSAGES, PATH  # noqa: E402

HINTS = ("move_left", "move_right", "move_up", "move_down", "closer", "farther", "tilt",
         "hold_still", "too_dark", "glare", "no_page", "ready")
_WORD = re.compile("(" + "|".join(sorted(HINTS + MESSAGES, key=len, reverse=True)) + ")|(" +
                   PATH.pattern + ")")
PREVIEW = (1280, 720)
PHOTO = (2592, 1944)
MARGIN = 0.03
SHARP = 0.0025  # the longest motion streak of a sharp photo, as a share of the frame's width
# Where the page is framed well: the user's idea of "close enough" (the page whole in the
# preview from about 1.4).
GOOD_DIST = 1.6
# How long a photo under way may take to reach its path (the post-process step under load).
PHOTO_PATIENCE = 120.0
FRAME_LINE = re.compile(r"scene: frame (\d+) (\d+)x(\d+) (.*) smear=([-\d.]+),([-\d.]+)")


def pose_line(pose):
    return " ".join("%s=%.4f" % (k, pose[k]) for k in geo.DEFAULT)


def parse_pose(text):
    return {k: float(v) for k, v in (w.split("=") for w in text.split())}


def page_aspect(path):
    """Long side over short side of the page image."""
    try:
        from PIL import Image
        with Image.open(path) as im:
            w, h = im.size
    except Exception:  # noqa: BLE001 - no PIL or an odd file: the usual page
        return geo.A4
    return max(w, h) / min(w, h)


class Channel:
    """The camera channel's words with the time each was first seen."""

    def __init__(self, listener):
        self.listener = listener
        self.seen = 0
        self.words = []  # (time, word)

    def poll(self):
        with self.listener.lock:
            data = self.listener.data
        text = data.decode("utf-8", "replace")
        found = [m.group(0) for m in _WORD.finditer(text)]
        now = time.monotonic()
        new = found[self.seen:]
        self.seen = len(found)
        self.words += [(now, w) for w in new]
        return new


class User:
    """A blind user holding the phone over the page: hears hints, reacts late and imprecisely."""

    def __init__(self, rng, fifo, aspect, start):
        self.rng = rng
        self.fifo = fifo
        self.aspect = aspect
        self.pose = dict(start)
        self.steady = rng.uniform(0.05, 0.2)  # the hand's tremor when it holds still
        self.pose["shake"] = self.steady
        self.pending = []  # (due, hint)
        self.move = None  # (start time, duration, from pose, to pose)
        self.last_heard = time.monotonic()
        # Whether the user thinks the page is out of view: at the start and after "no_page".
        # Only then does silence send the hand groping; after a hint it waits for the next.
        self.lost = True
        self.history = []  # (time, pose) as written
        self.write()

    def write(self):
        os.write(self.fifo, (pose_line(self.pose) + "\n").encode())
        self.history.append((time.monotonic(), dict(self.pose)))

    def hear(self, hint, now):
        self.last_heard = now
        self.lost = hint == "no_page"
        if hint != "ready":
            self.pending.append((now + self.rng.uniform(0.4, 1.2), hint))

    def error(self):
        return 1.0 + self.rng.uniform(-0.3, 0.3)

    def target_for(self, hint):
        p = dict(self.pose)
        r = math.radians(p["roll"])
        ex, ey = (math.cos(r), math.sin(r)), (-math.sin(r), math.cos(r))
        axes = {"move_left": (-ex[0], -ex[1]), "move_right": ex,
                "move_up": (-ey[0], -ey[1]), "move_down": ey}
        if hint in axes:
            d = axes[hint]
            # The way to the page's middle along the hinted direction, or a small step.
            need = -(p["x"] * d[0] + p["y"] * d[1])
            step = max(need, 0.08) * self.error()
            p["x"] += step * d[0]
            p["y"] += step * d[1]
        elif hint == "closer":
            p["dist"] -= max(p["dist"] - GOOD_DIST, 0.1 * p["dist"]) * self.error()
        elif hint == "farther":
            p["dist"] += max(GOOD_DIST - p["dist"], 0.1 * p["dist"]) * self.error()
        elif hint == "tilt":
            p["tilt"] -= p["tilt"] * self.error()
        elif hint == "hold_still":
            self.steady *= 0.5
        elif hint == "too_dark":
            p["light"] = self.rng.uniform(0.85, 1.1)
        elif hint == "glare":
            p["glare"] = 0.0
        elif hint == "no_page":
            return self.grope()
        p["dist"] = min(max(p["dist"], 0.5), 6.0)
        p["tilt"] = min(max(p["tilt"], -40.0), 40.0)
        return p

    def grope(self):
        """No page heard of: back toward where the table's middle must be."""
        p = dict(self.pose)
        keep = self.rng.uniform(0.3, 0.7)
        p["x"] *= keep
        p["y"] *= keep
        p["dist"] += (2.0 - p["dist"]) * 0.5
        return p

    def step(self, now):
        if self.move is None:
            due = [h for h in self.pending if h[0] <= now]
            if due:
                self.pending.remove(due[0])
                self.start_move(now, self.target_for(due[0][1]))
            elif self.lost and not self.pending and now - self.last_heard > 2.5:
                self.last_heard = now
                self.start_move(now, self.grope())
        if self.move is not None:
            t0, duration, a, b = self.move
            k = min(1.0, (now - t0) / duration)
            for key in ("x", "y", "dist", "roll", "tilt", "light", "glare"):
                self.pose[key] = a[key] + (b[key] - a[key]) * k
            # A moving hand shakes more; it settles a moment after the move.
            self.pose["shake"] = 0.8 if k < 1.0 else self.steady
            if k >= 1.0:
                self.move = None
            self.write()

    def start_move(self, now, target):
        if all(abs(target[k] - self.pose[k]) < 1e-4 for k in target if k != "shake"):
            if self.pose["shake"] != self.steady:
                self.pose["shake"] = self.steady
                self.write()
            return
        self.move = (now, 0.3, dict(self.pose), target)

    def share_seen(self, since, until):
        """The largest share of the page in the preview over [since, until]."""
        best = 0.0
        before = [(t, p) for t, p in self.history if t <= since][-1:]
        for t, p in before + [(t, p) for t, p in self.history if since < t <= until]:
            best = max(best, geo.visible_share(p, *PREVIEW, self.aspect))
        return best


def start_pose(rng, aspect):
    """Far, tilted, turned a little, and the page partly or wholly out of the preview."""
    while True:
        p = dict(geo.DEFAULT)
        p.update(dist=rng.uniform(2.0, 3.0), tilt=rng.choice((-1, 1)) * rng.uniform(8, 20),
                 roll=rng.uniform(-12, 12), light=rng.uniform(0.6, 1.0))
        side = rng.uniform(0, 2 * math.pi)
        reach = rng.uniform(0.8, 2.8)
        p["x"], p["y"] = reach * math.cos(side), 0.6 * reach * math.sin(side)
        if rng.random() < 0.2:
            p["glare"] = rng.uniform(0.3, 0.6)
        if geo.visible_share(p, *PREVIEW, aspect) < 0.8:
            return p


def settings_dir(parent, **keys):
    """An XDG config home whose keyfile settings set the camera program's keys."""
    d = tempfile.mkdtemp(prefix="guidance-config-", dir=parent)
    os.makedirs(os.path.join(d, "glib-2.0", "settings"))
    with open(os.path.join(d, "glib-2.0", "settings", "keyfile"), "w") as f:
        f.write("[org/norvane/Ocularis]\n")
        for k, v in keys.items():
            f.write("%s=%s\n" % (k.replace("_", "-"), "true" if v else "false"))
    return d


def scene_env(page, fifo, config, trace=True):
    env = {"QUIREL_EMU_SCENE": page, "QUIREL_EMU_POSE_FIFO": fifo, "XDG_CONFIG_HOME": config,
           "GSETTINGS_BACKEND": "keyfile"}
    if trace:
        env["OCULARIS_GUIDANCE_TRACE"] = "1"
    return env


def capture_frames(emu_log):
    """(pose, streak length) of every frame the emulator rendered at the photo's size."""
    frames = []
    try:
        with open(emu_log) as f:
            for line in f:
                m = FRAME_LINE.search(line)
                if m and (int(m.group(2)), int(m.group(3))) == PHOTO:
                    frames.append((parse_pose(m.group(4)),
                                   math.hypot(float(m.group(5)), float(m.group(6)))))
    except OSError:
        pass
    return frames


def one_attempt(desktop, work, page, aspect, rng, timeout):
    fifo = os.path.join(work, "pose-%d" % rng.randrange(1 << 30))
    os.mkfifo(fifo)
    # Read-write: opening never waits for the emulator, and lines wait in the pipe for it.
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    config = settings_dir(work, guidance=True, auto_shutter=True)
    # Until the program is ready for photos the page lies far out of view.
    away = dict(geo.DEFAULT, x=5.0)
    os.write(fd, (pose_line(away) + "\n").encode())
    run = Ocularis(desktop, extra_env=scene_env(page, fifo, config))
    result = dict(photo=False, success=False, cut=False, seconds=math.inf, hints=0,
                  without_page=0, repeats=0, analyses=0.0, words=[])
    try:
        run.wait_ready()
        run.wait_cpu(run.cpu_at_ready + 6.0)
        channel = Channel(run.listener)
        channel.poll()
        traces_before = run.stderr().count("guidance: ")
        user = User(rng, fd, aspect, start_pose(rng, aspect))
        t0 = time.monotonic()
        shutter = None
        last_said = {}
        # The aiming has `timeout` seconds; a photo under way may take longer to develop on a
        # loaded machine, and its time is counted to the shutter anyway.
        while run.proc.poll() is None and (
                time.monotonic() - t0 < timeout if shutter is None else
                time.monotonic() - shutter < PHOTO_PATIENCE):
            now = time.monotonic()
            for word in channel.poll():
                if word in HINTS:
                    result["words"].append((round(now - t0, 2), word))
                    if word not in ("no_page",):
                        result["hints"] += 1
                        if user.share_seen(now - 1.0, now) == 0.0:
                            result["without_page"] += 1
                    if word in last_said and now - last_said[word] < 2.0:
                        result["repeats"] += 1
                    last_said[word] = now
                    if shutter is None:
                        user.hear(word, now)
                elif word == "procesando" and shutter is None:
                    result["words"].append((round(now - t0, 2), word))
                    shutter = now
                    # The user holds still for the photo.
                    user.pending.clear()
                elif PATH.fullmatch(word) or word == "photo_failed":
                    result["words"].append((round(now - t0, 2), word))
                    result["photo"] = PATH.fullmatch(word) is not None
                    break
            else:
                if shutter is None:
                    user.step(now)
                time.sleep(0.02)
                continue
            break
        end = shutter if shutter is not None else time.monotonic()
        result["analyses"] = (run.stderr().count("guidance: ") - traces_before) / max(
            end - t0, 1e-3)
        if result["photo"] and shutter is not None:
            result["seconds"] = shutter - t0
            frames = capture_frames(run.emu_log)
            if frames:
                margin = min(geo.inside_margin(p, *PHOTO, aspect) for p, _ in frames)
                streak = statistics.median(s for _, s in frames) / PHOTO[0]
                result["cut"] = margin < 0.0
                result["success"] = margin >= MARGIN and streak <= SHARP
                result["margin"], result["streak"] = margin, streak
        if run.proc.poll() is None:
            run.quit()
    finally:
        run.close()
        os.close(fd)
        os.unlink(fifo)
        shutil.rmtree(config, ignore_errors=True)
    return result


def preview_rate(desktop, work, page, guidance, seconds):
    """Preview frames shown per second with the page well framed."""
    fifo = os.path.join(work, "pose-rate")
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    os.write(fd, (pose_line(dict(geo.DEFAULT, dist=1.8, shake=0.1)) + "\n").encode())
    config = settings_dir(work, guidance=guidance, auto_shutter=False)
    env = scene_env(page, fifo, config, trace=False)
    env["G_MESSAGES_DEBUG"] = "ocularis"
    run = Ocularis(desktop, extra_env=env)
    try:
        run.wait_ready()
        wait_for(lambda: run.stdout().count("preview frame") > 10, "the preview")
        n0, t0, c0 = run.stdout().count("preview frame"), time.monotonic(), run.cpu_seconds()
        time.sleep(seconds)  # a measuring window, not a wait for a condition
        frames = run.stdout().count("preview frame") - n0
        # Beside the rate, the program's processor time per frame shown (the emulator's
        # rendering included, alike in both): less at the mercy of a neighbour's load.
        return frames / (time.monotonic() - t0), (run.cpu_seconds() - c0) * 1000 / max(frames, 1)
    finally:
        run.close()
        os.close(fd)
        os.unlink(fifo)
        shutil.rmtree(config, ignore_errors=True)


def summary(results):
    n = len(results)
    photos = [r for r in results if r["photo"]]
    return dict(
        attempts=n,
        success=sum(r["success"] for r in results) / n if n else 0.0,
        median_s=statistics.median(r["seconds"] for r in results) if n else math.inf,
        cut_shots=sum(r["cut"] for r in photos) / len(photos) if photos else 0.0,
        hints_without_page=sum(r["without_page"] for r in results),
        repeats_within_2s=sum(r["repeats"] for r in results),
        analyses_per_s=statistics.mean(r["analyses"] for r in results) if n else 0.0,
    )


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("pages", nargs="+", help="page images (clean pages preferred)")
    p.add_argument("--attempts", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--timeout", type=float, default=30.0, help="seconds an attempt may take")
    p.add_argument("--rate-seconds", type=float, default=5.0)
    p.add_argument("--verbose", action="store_true", help="every attempt's hints")
    p.add_argument("--build", default=os.environ.get("QUIREL_BUILD_DIR", os.path.join(ROOT, "build")))
    args = p.parse_args()
    build = os.path.abspath(args.build)
    for name, value in (("OCULARIS_BIN", os.path.join(build, "ocularis", "ocularis")),
                        ("OCULARIS_DATA_DIR", os.path.join(build, "ocularis", "data")),
                        ("OCULARIS_CONFIG_DIR", os.path.join(ROOT, "ocularis", "config")),
                        ("OCULARIS_SCHEMA_DIR", os.path.join(build, "ocularis", "schemas")),
                        ("QUIREL_EMULATOR",
                         os.path.join(build, "emulator", "libquirel_camera_emulator.so"))):
        os.environ.setdefault(name, value)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="guidance-bench-")
    desktop = Desktop()
    everything = []
    try:
        print("%-24s %8s %8s %9s %9s %9s %6s %13s %8s %11s" % (
            "page", "attempts", "photos", "success", "median_s", "cut_shots", "hints",
            "without_page", "repeats", "analyses/s"))
        for page in args.pages:
            aspect = page_aspect(page)
            results = []
            for i in range(args.attempts):
                r = one_attempt(desktop, work, os.path.abspath(page), aspect, rng, args.timeout)
                results.append(r)
                if args.verbose:
                    print("  attempt %d: photo=%s success=%s %.1f s margin=%s streak=%s %s" % (
                        i + 1, r["photo"], r["success"], r["seconds"], r.get("margin"),
                        r.get("streak"), r["words"]), flush=True)
            everything += results
            s = summary(results)
            print("%-24s %8d %8d %9.2f %9.1f %9.2f %6d %13d %8d %11.1f" % (
                os.path.basename(page).split(".")[0][:24], s["attempts"],
                sum(r["photo"] for r in results), s["success"], s["median_s"], s["cut_shots"],
                sum(r["hints"] for r in results), s["hints_without_page"],
                s["repeats_within_2s"], s["analyses_per_s"]), flush=True)
        # Alternated, so that a neighbour's load falls on both alike; the median of each.
        rates = {True: [], False: []}
        for _ in range(3):
            for on in (True, False):
                rates[on].append(preview_rate(desktop, work, os.path.abspath(args.pages[0]), on,
                                              args.rate_seconds))
        on, off = (statistics.median(r for r, _ in rates[k]) for k in (True, False))
        cpu_on, cpu_off = (statistics.median(c for _, c in rates[k]) for k in (True, False))
        print("guidance preview_fps: on=%.1f off=%.1f ratio=%.2f cpu_ms_per_frame: on=%.1f off=%.1f"
              % (on, off, on / off if off else 0, cpu_on, cpu_off))
    finally:
        desktop.close()
        shutil.rmtree(work, ignore_errors=True)
    s = summary(everything)
    print("guidance: attempts=%d success=%.2f median_s=%.1f cut_shots=%.2f hints_without_page=%d "
          "repeats_within_2s=%d analyses_per_s=%.1f" % (
              s["attempts"], s["success"], s["median_s"], s["cut_shots"],
              s["hints_without_page"], s["repeats_within_2s"], s["analyses_per_s"]))


if __name__ == "__main__":
    main()
