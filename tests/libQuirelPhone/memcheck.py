#!/usr/bin/env python3
"""Runs a test program under Valgrind's memory checker and fails on every error or leak that is
ours: one with a frame in our code anywhere on its stack or on the stack that allocated its
memory (a leak's only stack is its allocation). So an uninitialised page we allocate and a library
reads is ours, wherever the library trips over it. One exception, named in LIBRARY_WORKSPACE: a
value made in the private working memory of a library that decodes or renders in whole blocks
(libjpeg's decoder, espeak-ng's synthesis) is that library's, though our call is below it. The
libraries' own findings are listed but not judged.

A program that cannot do its work here (no page photos, no language data: its cases report
skipped) ends this run with status 77, which CTest reports as skipped, never as passed.

Usage: memcheck.py SOURCE_DIR PROGRAM [ARGS...]
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LEAKS_JUDGED = {"Leak_DefinitelyLost", "Leak_IndirectlyLost"}
SKIPPED = 77
# Libraries whose own working memory (heap or stack), read whole by their block-wise code, is
# theirs: the innermost frame that made the value is one of these.
LIBRARY_WORKSPACE = ("/libjpeg.so", "/libespeak-ng.so")


def stacks(error):
    return [[{k: (frame.findtext(k) or "") for k in ("fn", "dir", "file", "line", "obj")}
             for frame in stack.iter("frame")] for stack in error.findall("stack")]


def frames(error):
    for stack in stacks(error):
        yield from stack


class Judge:
    def __init__(self, source_dir, program):
        self.source_dir = source_dir
        self.program = program

    def ours(self, frame):
        # Objects cached by ccache may name the folder they were first built in: our code is also
        # whatever carries source lines inside the program itself.
        if frame["dir"] and os.path.realpath(frame["dir"]).startswith(self.source_dir):
            return True
        return bool(frame["file"]) and os.path.realpath(frame["obj"] or "/") == self.program

    def error_is_ours(self, error):
        where = stacks(error)
        if (error.findtext("kind") or "").startswith("Uninit") and len(where) > 1:
            maker = [f for f in where[1] if "vgpreload" not in f["obj"]][:1]
            if maker and any(lib in maker[0]["obj"] for lib in LIBRARY_WORKSPACE):
                return False
        return any(self.ours(f) for f in frames(error))


def describe(error, depth=8):
    what = error.findtext("what") or error.findtext("xwhat/text") or error.findtext("kind")
    lines = [f"{error.findtext('kind')}: {what}"]
    for n, stack in enumerate(stacks(error)):
        if n:
            lines.append("  " + (error.findtext("auxwhat") or "and"))
        for f in stack[:depth]:
            where = f"{f['dir']}/{f['file']}:{f['line']}" if f["file"] else f["obj"]
            lines.append(f"    {f['fn'] or '???'} ({where})")
    return "\n".join(lines)


def main():
    source_dir = os.path.realpath(sys.argv[1])
    program = sys.argv[2:]
    judge = Judge(source_dir, os.path.realpath(program[0]))
    with tempfile.TemporaryDirectory(prefix="memcheck-") as tmp:
        report = os.path.join(tmp, "report.xml")
        run = subprocess.run(
            ["valgrind", "--tool=memcheck", "--xml=yes", f"--xml-file={report}",
             "--leak-check=full", "--show-leak-kinds=definite,indirect", "--track-origins=yes",
             "--num-callers=40", "--child-silent-after-fork=yes"] + program,
            stdout=subprocess.PIPE, text=True, errors="replace")
        sys.stdout.write(run.stdout)
        root = ET.parse(report).getroot()
    if run.returncode == 0 and "[  SKIPPED ]" in run.stdout and "[  PASSED  ] 0 tests" in run.stdout:
        print("memcheck: the program could not run its cases here: skipped")
        return SKIPPED
    ours, theirs = [], []
    for error in root.iter("error"):
        kind = error.findtext("kind") or ""
        if kind.startswith("Leak_") and kind not in LEAKS_JUDGED:
            continue
        (ours if judge.error_is_ours(error) else theirs).append(error)
    for error in theirs:
        print("not ours:", describe(error))
    for error in ours:
        print("OURS:", describe(error))
    print(f"memcheck: {len(ours)} error(s) and leak(s) of ours, {len(theirs)} of the libraries; "
          f"the program ended with {run.returncode}")
    return 1 if ours or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
