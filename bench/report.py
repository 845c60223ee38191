#!/usr/bin/python3
"""Runs every benchmark of the project and prints their figures as one table.

The benchmarks themselves print figures in their own words; this gathers them: the reader per
page photo (bench/pages/bench_pages.py, beside Tesseract's command line on the photo's best turn
and with --psm 1), the speech engine (bench_vtapi), the magnifier (bench_hq2x), the camera program's blocks
(bench_ocularis: DNG burst beside dd, debayer, barcode scan) and the camera program itself
(bench/camera/bench_camera.py: preview rate, photo request to path and the developed photos' error
rate, beside the program as it was before its fast develop step, built by bench/camera/peer.sh),
and the camera soak
(bench/camera/soak.py: 50 photos in a row with both cores loaded), and the aiming guidance with
a simulated user (bench/guidance/run.py: 3 attempts on each of two shared pages by default; the
full run is --guidance-pages 8 --guidance-attempts 20). The table also goes to a Markdown file,
with every benchmark's own output below it.

Usage: bench/report.py [--build DIR] [--modes 3] [--markdown FILE] [--skip NAME,...]
                       [--soak-photos N] [--soak-idle] [--guidance-pages N]
                       [--guidance-attempts N] [FOLDER ...]
FOLDER: folders of page photos (*.jpg, with NAME.gt.txt beside for the error rate); default the
shared page photos. NAME for --skip: pages, speech, hq2x, ocularis, camera, soak, guidance.
"""
import argparse
import datetime
import os
import pathlib
import platform
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


class Table:
    def __init__(self):
        self.rows = []  # (benchmark, case, figure, quirel, beside)

    def add(self, benchmark, case, figure, quirel, beside=""):
        self.rows.append((benchmark, case, figure, quirel, beside))

    HEAD = ("benchmark", "case", "figure", "Quirel", "beside it")

    def text(self):
        widths = [max(len(str(r[i])) for r in self.rows + [self.HEAD]) for i in range(5)]
        line = lambda r: "  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip()
        return "\n".join([line(self.HEAD), line(["-" * w for w in widths])] +
                         [line(r) for r in self.rows])

    def markdown(self):
        out = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * 5]
        out += ["| " + " | ".join(str(v) for v in r) + " |" for r in self.rows]
        return "\n".join(out)


def run(cmd, env=None, timeout=7200, check=True):
    """(standard output, seconds); the output is also kept for the Markdown file."""
    print("== " + " ".join(str(c) for c in cmd), file=sys.stderr, flush=True)
    t0 = time.monotonic()
    p = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, env=env,
                       timeout=timeout)
    took = time.monotonic() - t0
    if p.returncode != 0 and check:
        sys.stderr.write(p.stdout[-2000:] + p.stderr[-3000:])
        raise RuntimeError("%s ended with status %d" % (cmd[0], p.returncode))
    return p.stdout, took


def columns(header, line):
    """The fields of a right-aligned fixed-width table line, by the header's column ends."""
    names = header.split()
    ends = [m.end() for m in re.finditer(r"\S+", header)]
    starts = [m.start() for m in re.finditer(r"\S+", header)]
    fields = {names[0]: line.split()[0]}
    prev = starts[1] - 1
    for name, end in zip(names[1:], ends[1:]):
        fields[name] = line[prev:end].strip()
        prev = end
    return fields


def pages(table, raw, args, env):
    photos = []
    for folder in args.folders:
        photos += sorted(pathlib.Path(folder).glob("*.jpg"))
    if args.folders and not photos:
        raise RuntimeError("no *.jpg photos in %s" % ", ".join(args.folders))
    cmd = [sys.executable, HERE / "pages" / "bench_pages.py", "--modes", args.modes] + photos
    out, _ = run(cmd, env)
    raw.append(("bench_pages.py", out))
    lines = out.splitlines()
    header = next(l for l in lines if l.startswith("page"))
    # The reading table ends at its first blank line; the step-time table follows it.
    body = lines[lines.index(header) + 1:]
    body = body[:body.index("")] if "" in body else body
    rows = [columns(header, l) for l in body if not l.startswith(("median", "("))]
    cli = {r["page"]: r for r in rows if r["mode"] == "cli"}
    psm1 = {r["page"]: r for r in rows if r["mode"] == "psm1"}
    for r in rows:
        if not r["mode"].isdigit():
            continue
        case = "%s (%s), mode %s" % (r["page"], r["variant"], r["mode"])
        c = cli.get(r["page"], {})
        p1 = psm1.get(r["page"], {})
        table.add("reader", case, "init (s)", r["prep_s"])
        table.add("reader", case, "init + ocr without speech (s)",
                  "%.2f" % (float(r["prep_s"]) + float(r["rec_s"])),
                  "tesseract CLI, best turn: %s" % c["rec_s"] if c else "")
        table.add("reader", case, "(init + ocr without speech) / tesseract CLI time", r["r_lfl"])
        if r.get("first_s"):
            table.add("reader", case, "first announcement after init call (s)", r["first_s"])
            table.add("reader", case, "(first announcement - 2 s) / tesseract CLI time",
                      r["r_cli"])
            table.add("reader", case, "ocr with speech, whole page (s)", r["ocr_s"])
        table.add("reader", case, "character error rate", r["cer"],
                  "tesseract CLI, %s: %s; --psm 1: %s" % (c.get("variant", "best turn"),
                                                          c.get("cer", "?"), p1.get("cer", "?")))
        table.add("reader", case, "peak memory (MB)", r["peak_MB"],
                  "tesseract CLI: %s" % c["peak_MB"] if c else "")
    # The summary: photos, mode, n, median, p90, worst.
    for l in lines:
        m = re.match(r"(\S+)\s+(\d+|cli|psm1)\s+(\d+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)$", l)
        if m and m.group(2).isdigit():
            beside = next((x.split() for x in lines
                           if re.match(r"%s\s+cli\s" % re.escape(m.group(1)), x)), None)
            table.add("reader", "%s photos (%s), mode %s" % (m.group(1), m.group(3), m.group(2)),
                      "character error rate median / p90 / worst",
                      "%s / %s / %s" % m.group(4, 5, 6),
                      "tesseract CLI, best turn: %s / %s / %s" % tuple(beside[3:6])
                      if beside else "")
        m = re.match(r"mode (\d+) worse than cli best turn: (\d+)(.*)$", l)
        if m:
            table.add("reader", "all photos, mode %s" % m.group(1),
                      "photos read worse than the CLI's best turn (+0.005)",
                      m.group(2) + m.group(3))


def speech(table, raw, args, env):
    out, _ = run([args.build / "bench" / "vtapi" / "bench_vtapi"], env)
    raw.append(("bench_vtapi", out))
    sentence = re.search(r"sentence: (.*)", out)
    case = sentence.group(1) if sentence else "one sentence"
    m = re.search(r"asynchronous synthesis: real-time factor (\S+)", out)
    if m:
        table.add("speech", case, "real-time factor, asynchronous synthesis", m.group(1))
    m = re.search(r"first audio after ([^,;\n]+)", out)
    if m:
        table.add("speech", case, "first audio after", m.group(1).strip())
    m = re.search(r"synthesis to a WAV file: real-time factor (\S+)", out)
    if m:
        table.add("speech", case, "real-time factor, synthesis to a WAV file", m.group(1))


def hq2x(table, raw, args, env):
    out, _ = run([args.build / "bench" / "hq2x" / "bench_hq2x"], env)
    raw.append(("bench_hq2x", out))
    size = re.search(r"hq2x (\d+x\d+)", out)
    case = "%s image" % size.group(1) if size else "image"
    for label, figure in (("magnify only", "throughput, magnify only"),
                          ("load\\+magnify\\+save", "throughput, load + magnify + save")):
        m = re.search(label + r":\s+(\S+) ms\s+(\S+) Mpixel/s", out)
        if m:
            table.add("hq2x", case, figure + " (Mpixel/s)", m.group(2), "%s ms" % m.group(1))


def ocularis(table, raw, args, env):
    out, _ = run([args.build / "bench" / "ocularis" / "bench_ocularis"], env)
    raw.append(("bench_ocularis", out))
    m = re.search(r"DNG burst of 3 frames \(([^)]*)\): (\S+) ms; dd of the same bytes[^:]*: (\S+) ms",
                  out)
    if m:
        table.add("camera", "DNG burst, 3 frames, " + m.group(1), "write time (ms)", m.group(2),
                  "dd: %s ms" % m.group(3))
    m = re.search(r"Debayer of one (\S+) frame on (.*): (\S+) ms", out)
    if m:
        table.add("camera", "debayer, one %s frame (%s)" % (m.group(1), m.group(2)),
                  "time per frame (ms)", m.group(3))
    elif "no OpenGL ES 2 context" in out:
        table.add("camera", "debayer", "time per frame (ms)", "no OpenGL ES 2 context")
    m = re.search(r"Barcode scan of one (\S+) preview frame: (\S+) ms", out)
    if m:
        table.add("camera", "barcode scan, one %s preview frame" % m.group(1), "time (ms)",
                  m.group(2))


def camera_env(args, env):
    env = dict(env)
    b = args.build
    env.update({
        "OCULARIS_BIN": str(b / "ocularis" / "ocularis"),
        "OCULARIS_DATA_DIR": str(b / "ocularis" / "data"),
        "OCULARIS_CONFIG_DIR": str(ROOT / "ocularis" / "config"),
        "OCULARIS_SCHEMA_DIR": str(b / "ocularis" / "schemas"),
        "QUIREL_EMULATOR": str(b / "emulator" / "libquirel_camera_emulator.so"),
        "QUIREL_FRAME_COUNTER": str(b / "bench" / "camera" / "quirel_frame_counter.so"),
    })
    return env


def camera(table, raw, args, env):
    env = camera_env(args, env)
    # Beside it, the camera program as it was before its burst and develop step were made fast.
    peer, _ = run(["bash", HERE / "camera" / "peer.sh"], dict(env, QUIREL_BUILD_DIR=str(args.build)))
    out, _ = run([sys.executable, HERE / "camera" / "bench_camera.py", "--runs", "4", "--peer",
                  peer.strip(), "--cer"], dict(env, QUIREL_BUILD_DIR=str(args.build)))
    raw.append(("bench_camera.py", out))

    def figure(name):
        m = re.search(r"^%s (.+)$" % name, out, re.M)
        return m.group(1) if m else "no result"
    table.add("camera", "ocularis under Xvfb, emulated 1280x720 at 30 fps",
              "preview frames per second", figure("preview_fps"),
              "before: " + figure("peer_preview_fps"))
    table.add("camera", "ocularis under Xvfb, emulated 2592x1944 burst of 3",
              "photo request to path message (s)", figure("photo_to_path_s"),
              "before: %s (ratio %s)" % (figure("peer_photo_to_path_s"),
                                         figure("photo_to_path_ratio")))
    m = re.search(r"^photo_cer this (\S+) peer (\S+)", out, re.M)
    table.add("camera", "the 8 shared pages photographed through the emulator, read in mode 3",
              "character error rate, median/mean", m.group(1) if m else "no result",
              "before: " + m.group(2) if m else "")


def soak(table, raw, args, env):
    env = camera_env(args, env)
    cmd = [sys.executable, HERE / "camera" / "soak.py", "--photos", str(args.soak_photos)]
    if not args.soak_idle:
        cmd.append("--load")
    out, _ = run(cmd, env, check=False)
    raw.append(("soak.py", out))
    m = re.search(r"^soak: .*$", out, re.M)
    table.add("camera", "soak: %d photos in a row%s" % (
        args.soak_photos, "" if args.soak_idle else ", both cores loaded"),
        "photos, paths, lost presses, zombies, memory growth",
        m.group(0)[len("soak: "):] if m else "no result")
    if not m or "lost=0 zombies=0" not in m.group(0):
        raise RuntimeError(m.group(0) if m else "soak.py printed no result")


def guidance(table, raw, args, env):
    env = camera_env(args, env)
    shared = ROOT.parent / "shared" / "testdata" / "pages"
    # Clean pages where the test data has them: the scene lays them on its own table.
    pages = sorted(shared.glob("*.clean.png")) or sorted(shared.glob("*.jpg"))
    pages = pages[:args.guidance_pages]
    if not pages:
        table.add("guidance", "", "not measured", "no shared page images")
        return
    out, _ = run([sys.executable, HERE / "guidance" / "run.py", "--attempts",
                  str(args.guidance_attempts), *pages], env, check=False)
    raw.append(("guidance/run.py", out))
    case = "simulated user, %d pages x %d attempts, auto-shutter" % (len(pages),
                                                                     args.guidance_attempts)
    m = re.search(r"^guidance preview_fps: (.*)$", out, re.M)
    table.add("guidance", "preview with guidance on and off", "frames per second",
              m.group(1) if m else "no result")
    m = re.search(r"^guidance: (.*)$", out, re.M)
    table.add("guidance", case, "success, time to photo, cut shots, hints, analyses",
              m.group(1) if m else "no result")
    if not m:
        raise RuntimeError("guidance/run.py printed no result")


STEPS = {"pages": pages, "speech": speech, "hq2x": hq2x, "ocularis": ocularis, "camera": camera,
         "soak": soak, "guidance": guidance}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.environ.get("QUIREL_BUILD_DIR", str(ROOT / "build")))
    p.add_argument("--modes", default="3", help="init's page modes for the reader, e.g. 2,3")
    p.add_argument("--markdown", help="where the Markdown table goes "
                   "(default BUILD/bench-report.md)")
    p.add_argument("--skip", default="", help="benchmarks left out, comma-separated")
    p.add_argument("--soak-photos", type=int, default=50, help="photos of the camera soak")
    p.add_argument("--soak-idle", action="store_true",
                   help="the camera soak without stress-ng keeping both cores busy")
    p.add_argument("--guidance-pages", type=int, default=2,
                   help="shared pages the simulated user frames (8 for the full run)")
    p.add_argument("--guidance-attempts", type=int, default=3,
                   help="attempts per page of the simulated user (20 for the full run)")
    p.add_argument("folders", nargs="*")
    args = p.parse_args()
    args.build = pathlib.Path(args.build).resolve()
    markdown = pathlib.Path(args.markdown or args.build / "bench-report.md")
    skip = {s for s in args.skip.split(",") if s}

    env = dict(os.environ)
    env["QUIREL_BUILD_DIR"] = str(args.build)
    env.setdefault("OMP_THREAD_LIMIT", "1")
    table, raw, failed = Table(), [], []
    for name, step in STEPS.items():
        if name in skip:
            continue
        try:
            step(table, raw, args, env)
        except (RuntimeError, OSError, subprocess.TimeoutExpired, StopIteration) as e:
            failed.append("%s: %s" % (name, e))
            table.add(name, "", "not measured", "failed: %s" % e)

    text = table.text()
    print(text)
    with open(markdown, "w", encoding="utf-8") as f:
        f.write("# Quirel benchmarks\n\n%s, %s, %d cores\n\n" % (
            datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            platform.machine(), os.cpu_count()))
        f.write(table.markdown() + "\n")
        for name, out in raw:
            f.write("\n## %s\n\n```\n%s```\n" % (name, out))
    print("\n(Markdown: %s)" % markdown)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
