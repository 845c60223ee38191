#!/usr/bin/python3
"""Reads every shared page photo and prints how fast and how well, beside Tesseract's command line.

Photos: both shared folders (the suite's eight and the 24 more), each photo's variant (normal,
upsidedown, strongskew, lowlight) taken from the folder's pages.tsv; or the photos given.

Per photo and page mode (init's binarizacion argument: 2 turned and binarised, 3 cropped to the
page first), two readings by the module with OMP_THREAD_LIMIT=1:
- without speech (ocr(0)): `prep_s` the init call, `rec_s` the ocr call, the character error rate
  `cer` of the page text against the ground truth, and `r_lfl` = (prep_s + rec_s) over the
  command line's whole run on the photo's best turn: like for like, the module's preparation and
  recognition against the command line's whole work;
- with speech (ocr(1); left out with --no-speech): `first_s` from the init call to the first
  sentence announcement, `ocr_s` the whole ocr call, `sent` sentences, `undr` underruns
  (announcements that came after the previous sentence would have finished had it started playing
  when announced), and `r_cli` = (first_s - 2 s) over the command line's best-turn time (the 2 s
  are the speech adaptor's fixed pause after every synthesis, so the ratio compares the time spent
  on the page).

Beside them, Tesseract's command line (OMP_THREAD_LIMIT=1) on the same photo:
- `cli`: `tesseract PHOTO - -l spa` on each of the photo's four turns; the row shows the best
  turn (the lowest error rate: the strongest reading a user could get from the command line) and
  its whole run's time;
- `psm1`: `tesseract PHOTO - -l spa --psm 1`, orientation detection and page segmentation on the
  photo as taken;
- `clean`: `tesseract PAGE.clean.png - -l spa` on the page the photo was taken of, upright at
  300 dpi: what reading the photo can come close to. Where it is far from zero, the ground truth
  lists the page in an order Tesseract does not read it in (its tables, column after column).
The command line's texts and times are kept in a cache file (they depend only on the photo and
Tesseract); --retime-cli runs the best turn and psm1 again so that their times come from this run.

Then the page preparation's own step times (its "Tiempo ...: N s" trace lines), and a summary per
mode: median, 90th percentile and worst error rate, per variant, the odd- and even-numbered
photos' medians, the photos read worse than the command line's best turn (by more than 0.005), and
the photos read worse than their clean page (by more than 0.01).

Usage: bench/pages/bench_pages.py [--modes 3] [--no-speech] [--retime-cli] [--texts DIR]
                                  [--env NAME=VALUE ...] [PHOTO ...]
(bench/run.sh sets PYTHONPATH to the client package and the test helpers; set it likewise to
run this alone: PYTHONPATH=client:tests/python:tests/ocularis/e2e)
"""
import argparse
import csv
import hashlib
import json
import os
import pathlib
import re
import statistics
import subprocess
import tempfile
import time
import wave

from character_error import cer
from conftest import PAGES, make_root
from moduledriver import ModuleProcess
from quirel import preview

FOLDERS = (PAGES, PAGES.parent / "pages-more")
TURNS = (0, 90, 180, 270)
# A photo read worse than the command line by no more than this is a tie.
TIE = 0.005
# A photo read within this of its clean page reads about as well as the page can be read.
NEAR_CLEAN = 0.01


def wav_seconds(path):
    try:
        with wave.open(path) as w:
            return w.getnframes() / w.getframerate()
    except (OSError, wave.Error, EOFError):
        return 0.0


def variants():
    """Photo name -> variant, from every folder's pages.tsv."""
    out = {}
    for folder in FOLDERS:
        tsv = folder / "pages.tsv"
        if tsv.exists():
            with open(tsv, encoding="utf-8") as f:
                for row in csv.DictReader(f, delimiter="\t"):
                    out[row["name"]] = row["variant"]
    return out


def read_with_module(photo, mode, speech, env):
    root = make_root()
    m = ModuleProcess(root, extra_env=env)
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
            result["trace"] = "".join(m.lines)
            for line in m.lines:
                step = re.match(r"Tiempo (\w+): ([0-9.]+) s$", line.strip())
                if step:
                    result["steps"][step.group(1)] = float(step.group(2))
        client.close()
    finally:
        m.close()
        subprocess.run(["rm", "-rf", str(root)])
    return result


class CliCache:
    """The command line's readings by photo content, turn and Tesseract version."""

    def __init__(self, path):
        self.path = path
        try:
            self.data = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            self.data = {}
        version = subprocess.run(["tesseract", "--version"], capture_output=True, text=True)
        self.version = (version.stdout + version.stderr).splitlines()[0]

    def key(self, photo, how):
        digest = hashlib.sha1(photo.read_bytes()).hexdigest()
        return "%s %s %s" % (digest, how, self.version)

    def get(self, photo, how, fresh=False):
        k = self.key(photo, how)
        if fresh or k not in self.data:
            self.data[k] = tesseract_cli(photo, how)
            self.path.parent.mkdir(parents=True, exist_ok=True)
            tmp = self.path.with_suffix(".tmp")
            tmp.write_text(json.dumps(self.data), encoding="utf-8")
            tmp.replace(self.path)
        return self.data[k]


def tesseract_cli(photo, how):
    """`how`: "turnN" (the photo turned N degrees clockwise) or "psm1" (as taken, --psm 1)."""
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    with tempfile.TemporaryDirectory() as d:
        src, extra = str(photo), []
        if how.startswith("turn"):
            if how != "turn0":
                src = os.path.join(d, "turned.png")
                subprocess.run(["convert", str(photo), "-rotate", how[4:], src], check=True)
        else:
            extra = ["--psm", "1"]
        t0 = time.monotonic()
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "tesseract", src, "-", "-l", "spa"] +
                             extra, capture_output=True, text=True, env=env)
        elapsed = time.monotonic() - t0
    peak = int(out.stderr.strip().splitlines()[-1]) / 1024.0
    return {"time": elapsed, "text": out.stdout, "peak_mb": peak}


def number(photo):
    m = re.match(r"d(\d+)", photo.stem)
    return int(m.group(1)) if m else 0


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def fmt(value, spec):
    return spec % value if value is not None else ""


ROW = "%-22s %10s %5s %6s %6s %7s %7s %4s %4s %6s %7s %5s %5s"
HEADER = ROW % ("page", "variant", "mode", "prep_s", "rec_s", "first_s", "ocr_s", "sent", "undr",
                "cer", "peak_MB", "r_cli", "r_lfl")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--modes", default="3")
    p.add_argument("--no-speech", action="store_true",
                   help="only the reading without speech: no announcement times")
    p.add_argument("--retime-cli", action="store_true",
                   help="run the command line's best turn and psm1 again for this run's times")
    p.add_argument("--cli-cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "quirel",
        "bench_pages_cli.json"))
    p.add_argument("--texts", help="folder where each photo's module text and trace are written")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the module")
    p.add_argument("photos", nargs="*")
    args = p.parse_args()
    photos = [pathlib.Path(x) for x in args.photos]
    if not photos:
        for folder in FOLDERS:
            photos += sorted(folder.glob("*.jpg"))
    modes = [int(x) for x in args.modes.split(",")]
    speech = not args.no_speech
    env = {"OMP_THREAD_LIMIT": "1"}
    env.update(kv.split("=", 1) for kv in args.env)
    kinds = variants()
    cache = CliCache(pathlib.Path(args.cli_cache))
    texts = pathlib.Path(args.texts) if args.texts else None
    if texts:
        texts.mkdir(parents=True, exist_ok=True)

    print(HEADER, flush=True)
    results = []  # (photo, variant, key, cer)
    steps = []
    for photo in photos:
        truth = photo.with_suffix("").with_suffix(".gt.txt")
        truth = truth.read_text(encoding="utf-8") if truth.exists() else ""
        variant = kinds.get(photo.stem, "")
        name = photo.stem[:22]
        turns = {t: cache.get(photo, "turn%d" % t) for t in TURNS}
        turn_cer = {t: cer(r["text"], truth) for t, r in turns.items()}
        best = min(TURNS, key=lambda t: turn_cer[t])
        cli = cache.get(photo, "turn%d" % best, fresh=args.retime_cli)
        psm1 = cache.get(photo, "psm1", fresh=args.retime_cli)
        page = photo.with_suffix("").with_suffix(".clean.png")
        clean = cache.get(page, "turn0") if page.exists() else None
        for mode in modes:
            quiet = read_with_module(photo, mode, False, env)
            c = cer(quiet["text"], truth)
            results.append((photo, variant, mode, c))
            if texts:
                (texts / ("%s.m%d.txt" % (photo.stem, mode))).write_text(quiet["text"],
                                                                         encoding="utf-8")
                (texts / ("%s.m%d.trace" % (photo.stem, mode))).write_text(quiet["trace"],
                                                                           encoding="utf-8")
            lfl = (quiet["init"] + quiet["ocr"]) / cli["time"]
            loud = read_with_module(photo, mode, True, env) if speech else None
            first = loud["first"] if loud else None
            print(ROW % (name, variant, mode, "%.2f" % quiet["init"], "%.2f" % quiet["ocr"],
                         fmt(first, "%.2f"), fmt(loud and loud["ocr"], "%.2f"),
                         fmt(loud and loud["sentences"], "%d"),
                         fmt(loud and loud["underruns"], "%d"), "%.3f" % c,
                         "%.0f" % max(quiet["peak_mb"], loud["peak_mb"] if loud else 0),
                         fmt(loud and (first - 2.0) / cli["time"], "%.2f"), "%.2f" % lfl),
                  flush=True)
            steps.append((name, mode, quiet["steps"]))
        # Each peer row says what it read: the best turn, the photo as taken, the clean page.
        peers = (("cli", cli, "turn %d" % best), ("psm1", psm1, variant),
                 ("clean", clean, "300 dpi"))
        for key, r, what in peers:
            if r is None:
                continue
            c = turn_cer[best] if key == "cli" else cer(r["text"], truth)
            results.append((photo, variant, key, c))
            print(ROW % (name, what, key, "", "%.2f" % r["time"], "", "", "", "", "%.3f" % c,
                         "%.0f" % r["peak_mb"], "", ""), flush=True)

    if any(st for _, _, st in steps):
        names = list(dict.fromkeys(n for _, _, st in steps for n in st))
        print()
        print("%-22s %5s" % ("page", "mode") + "".join(" %8s" % n[:8] for n in names))
        for stem, mode, st in steps:
            if st:
                print("%-22s %5d" % (stem, mode) +
                      "".join(" %8.3f" % st[n] if n in st else " %8s" % "" for n in names))

    print()
    keys = list(dict.fromkeys(k for _, _, k, _ in results))
    by = lambda key, sel=lambda ph, v: True: [c for ph, v, k, c in results
                                             if k == key and sel(ph, v)]
    groups = [("all", lambda ph, v: True), ("odd", lambda ph, v: number(ph) % 2 == 1),
              ("even", lambda ph, v: number(ph) % 2 == 0)]
    groups += [(v, lambda ph, vv, v=v: vv == v)
               for v in dict.fromkeys(v for _, v, _, _ in results) if v]
    print("%-12s %5s %3s %7s %7s %7s" % ("photos", "mode", "n", "median", "p90", "worst"))
    for key in keys:
        for label, sel in groups:
            values = by(key, sel)
            if values:
                print("%-12s %5s %3d %7.3f %7.3f %7.3f" % (
                    label, key, len(values), statistics.median(values), percentile(values, 0.9),
                    max(values)))
    for peer, label, margin in (("cli", "cli best turn", TIE), ("clean", "clean page", NEAR_CLEAN)):
        peer_of = {ph: c for ph, v, k, c in results if k == peer}
        for mode in modes:
            worse = ["%s %.3f>%.3f" % (ph.stem[:3], c, peer_of[ph]) for ph, v, k, c in results
                     if k == mode and ph in peer_of and c > peer_of[ph] + margin]
            print("mode %d worse than %s: %d%s" % (mode, label, len(worse),
                                                   (" (" + ", ".join(worse) + ")")
                                                   if worse else ""))
    for key in keys:
        values = by(key)
        print("median cer %-4s %.3f" % (key, statistics.median(values)))
    print("(cli: tesseract command line on the photo's best turn; psm1: on the photo as taken "
          "with --psm 1; clean: on the page the photo was taken of, at 300 dpi; all "
          "OMP_THREAD_LIMIT=1)")


if __name__ == "__main__":
    main()
