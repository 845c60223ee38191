#!/usr/bin/python3
"""Reads every shared page photo and prints how fast and how well, beside Tesseract's command line.

Per photo and page mode (init's binarizacion argument: 2 turned and binarised, 3 cropped to the
page first): init time, time from the init call to the first sentence announcement, total ocr
time, underruns (announcements that came after the previous sentence would have finished had it
started playing when announced), character error rate of the page text against the ground
truth, peak memory, and (first announcement - 2 s) over the command line's whole-page time with
OMP_THREAD_LIMIT=1 on the same photo in the same run (`r_cli`: the 2 s are the speech adaptor's
fixed pause after every synthesis, so the ratio compares the time spent on the page). Beside it:
`tesseract PHOTO - -l spa` on the photo turned a quarter clockwise, with OMP_THREAD_LIMIT=1 and
with the OpenMP default. Then the page preparation's own step times (its "Tiempo ...: N s" trace
lines) for every mode that prints them.

Usage: bench/pages/bench_pages.py [--modes 2,3] [--no-speech] [PHOTO ...]
(bench/run.sh sets PYTHONPATH to the client package and the test helpers; set it likewise to
run this alone: PYTHONPATH=client:tests/python:tests/ocularis/e2e)
"""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import tempfile
import time
import wave

from character_error import cer
from conftest import make_root, page_photos
from moduledriver import ModuleProcess
from quirel import preview


def wav_seconds(path):
    try:
        with wave.open(path) as w:
            return w.getnframes() / w.getframerate()
    except (OSError, wave.Error, EOFError):
        return 0.0


def read_with_module(photo, mode, speech, omp):
    root = make_root()
    m = ModuleProcess(root, extra_env={"OMP_THREAD_LIMIT": omp})
    result = {}
    try:
        m.new("s")
        client = m.connect()
        assert m.wait_for_line("Se conect")
        t0 = time.monotonic()
        m.call("s", "init", str(photo), mode, "spa", 1, timeout=900)
        result["init"] = time.monotonic() - t0
        m.send("call", "s", "ocr", [1 if speech else 0])
        arrivals = []
        if speech:
            client.settimeout(900)
            for msg in preview.messages(client):
                now = time.monotonic() - t0
                name = preview.sentence_file(msg)
                if name:
                    arrivals.append((now, wav_seconds(str(root / "var/quirel/wav" / name))))
        m.result(timeout=1800)
        result["total"] = time.monotonic() - t0
        result["ocr"] = result["total"] - result["init"]
        result["first"] = arrivals[0][0] if arrivals else float("nan")
        result["sentences"] = len(arrivals)
        result["underruns"] = sum(
            1 for (prev_at, prev_len), (at, _) in zip(arrivals, arrivals[1:])
            if at > prev_at + prev_len)
        result["text"] = m.call("s", "getOCRoutput")["value"]
        result["peak_mb"] = m.do("peak", "")["value"] / 1024.0
        result["steps"] = {}
        with m.cond:
            for line in m.lines:
                step = re.match(r"Tiempo (\w+): ([0-9.]+) s$", line.strip())
                if step:
                    result["steps"][step.group(1)] = float(step.group(2))
        client.close()
    finally:
        m.close()
        subprocess.run(["rm", "-rf", str(root)])
    return result


def tesseract_cli(photo, omp):
    with tempfile.TemporaryDirectory() as d:
        turned = os.path.join(d, "turned.png")
        subprocess.run(["convert", str(photo), "-rotate", "90", turned], check=True)
        env = dict(os.environ)
        env.pop("OMP_THREAD_LIMIT", None)
        if omp:
            env["OMP_THREAD_LIMIT"] = omp
        t0 = time.monotonic()
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "tesseract", turned, "-", "-l", "spa"],
                             capture_output=True, text=True, env=env)
        elapsed = time.monotonic() - t0
        peak = int(out.stderr.strip().splitlines()[-1]) / 1024.0
        return {"time": elapsed, "text": out.stdout, "peak_mb": peak}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--modes", default="2,3")
    p.add_argument("--no-speech", action="store_true", help="ocr(0): no synthesis, no timing of "
                   "announcements")
    p.add_argument("photos", nargs="*")
    args = p.parse_args()
    photos = [pathlib.Path(x) for x in args.photos] or page_photos()
    modes = [int(x) for x in args.modes.split(",")]
    speech = not args.no_speech

    header = ("%-22s %4s %7s %7s %7s %5s %5s %6s %7s %6s" %
              ("page", "mode", "init_s", "first_s", "ocr_s", "sent", "undr", "cer", "peak_MB",
               "r_cli"))
    print(header)
    cers = {m: [] for m in modes}
    cers["cli"] = []
    steps = []
    for photo in photos:
        truth = photo.with_suffix("").with_suffix(".gt.txt")
        truth = truth.read_text(encoding="utf-8") if truth.exists() else ""
        cli = {omp: tesseract_cli(photo, omp) for omp in ("1", None)}
        for mode in modes:
            r = read_with_module(photo, mode, speech, "1")
            c = cer(r["text"], truth)
            cers[mode].append(c)
            ratio = (r["first"] - 2.0) / cli["1"]["time"]
            print("%-22s %4d %7.2f %7.2f %7.2f %5d %5d %6.3f %7.0f %6.2f" % (
                photo.stem[:22], mode, r["init"], r["first"], r["ocr"], r["sentences"],
                r["underruns"], c, r["peak_mb"], ratio), flush=True)
            if r["steps"]:
                steps.append((photo.stem[:22], mode, r["steps"]))
        for omp in ("1", None):
            t = cli[omp]
            c = cer(t["text"], truth)
            if omp == "1":
                cers["cli"].append(c)
            print("%-22s %4s %7s %7s %7.2f %5s %5s %6.3f %7.0f" % (
                photo.stem[:22], "cli" + ("1" if omp else "*"), "", "", t["time"], "", "", c,
                t["peak_mb"]), flush=True)
        # Recognition time with Tesseract's own OpenMP threads, without speech.
        for mode in modes[:1]:
            r = read_with_module(photo, mode, False, None)
            print("%-22s %4s %7.2f %7s %7.2f %5s %5s %6s %7.0f" % (
                photo.stem[:22], "%d*" % mode, r["init"], "", r["ocr"], "", "", "",
                r["peak_mb"]), flush=True)
    if steps:
        names = list(dict.fromkeys(name for _, _, st in steps for name in st))
        print()
        print("%-22s %4s" % ("page", "mode") + "".join(" %8s" % n[:8] for n in names))
        for stem, mode, st in steps:
            print("%-22s %4d" % (stem, mode) +
                  "".join(" %8.3f" % st[n] if n in st else " %8s" % "" for n in names))
    print()
    for key, values in cers.items():
        if values:
            print("median cer %-4s %.3f" % (key, statistics.median(values)))
    print("(mode N*: OpenMP default threads, no speech; cli1/cli*: tesseract command line with "
          "OMP_THREAD_LIMIT=1 / default)")


if __name__ == "__main__":
    main()
