"""Whole pages read aloud: what the preview client receives, the files, and the page text."""
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import wave

import pytest

from conftest import make_root, page_photos
from moduledriver import ModuleProcess
from quirel import preview

NAME = re.compile(r"^(\d{3})_(\d{3})\.wav\+0$")


def loudness(path):
    """Root-mean-square level of a 16-bit mono file, as sox measures it."""
    out = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True).stderr
    return float(re.search(r"RMS\s+amplitude:\s+([0-9.]+)", out).group(1))


def read_aloud(photo, mode=2):
    """Reads `photo` with a preview client listening; returns what every check needs."""
    root = make_root()
    m = ModuleProcess(root)
    try:
        m.new("s")
        client = m.connect()
        assert m.wait_for_line("Se conect")
        client.settimeout(600)
        m.call("s", "init", str(photo), mode, "spa", 1)
        m.send("call", "s", "ocr", [1])
        messages, checks = [], []
        for msg in preview.messages(client):
            messages.append(msg)
            match = NAME.match(msg)
            if match:
                wav = root / "var/quirel/wav" / msg[:11]
                utt = root / "tmp/wav" / (msg[:7] + ".utt")
                # Checked at arrival: the file must be complete when announced.
                with wave.open(str(wav)) as w:
                    fmt = (w.getnchannels(), w.getsampwidth(), w.getframerate())
                    frames = w.getnframes()
                checks.append((msg, fmt, frames, loudness(str(wav)), utt.exists()))
        assert m.result() == {"value": None}
        spoken_text = m.call("s", "getOCRoutput")["value"]
        files_after_speaking = sorted(os.listdir(root / "var/quirel/wav"))

        m.call("s", "init", str(photo), mode, "spa", 1)
        m.call("s", "ocr", 0)
        silent_text = m.call("s", "getOCRoutput")["value"]
        files_after_silence = sorted(os.listdir(root / "var/quirel/wav"))
        client.close()
        return {
            "messages": messages, "checks": checks, "spoken": spoken_text,
            "silent": silent_text, "files": (files_after_speaking, files_after_silence),
            "trace": m.trace, "returncode": m.close(),
        }
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)


PHOTOS = page_photos()


@pytest.fixture(scope="module")
def readings():
    if not PHOTOS:
        pytest.skip("shared page photos not found")
    # Pages are read side by side, each in its own process and root: most of a reading is the
    # engine's pause after every sentence, not processor time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(PHOTOS, pool.map(read_aloud, PHOTOS)))


@pytest.mark.parametrize("photo", PHOTOS, ids=[p.stem for p in PHOTOS])
def test_page_is_read_aloud_sentence_by_sentence(readings, photo):
    r = readings[photo]
    messages = r["messages"]
    assert messages[0] == "start_l--resi"
    assert messages[-1] == "FINNNNNNNNNN!"
    sentences = messages[1:-1]
    assert len(sentences) >= 5
    # Numbered in page order: the next sentence of the paragraph, or a new paragraph.
    previous = None
    for msg in sentences:
        m = NAME.match(msg)
        assert m, msg
        number = (int(m.group(1)), int(m.group(2)))
        if previous is None:
            assert number == (0, 0)
        else:
            assert number in ((previous[0], previous[1] + 1), (previous[0] + 1, 0)), msg
        previous = number
    for msg, fmt, frames, rms, has_utt in r["checks"]:
        assert fmt == (1, 2, 16000), msg
        assert frames > 1600, msg
        assert rms > 0.005, msg
        assert has_utt, msg
    # The text is the spoken sentences; reading without speech gives the same and writes nothing.
    assert len(r["spoken"]) > 200
    assert r["silent"] == r["spoken"]
    assert r["files"][0] == r["files"][1]


def test_a_client_that_leaves_mid_page_does_not_end_the_reading():
    sample = pathlib.Path(__file__).resolve().parents[2] / "client" / "sample" / "page.jpg"
    root = make_root()
    m = ModuleProcess(root)
    try:
        m.new("s")
        client = m.connect()
        assert m.wait_for_line("Se conect")
        m.call("s", "init", str(sample), 3, "spa", 1)
        m.send("call", "s", "ocr", [1])
        client.settimeout(300)
        assert client.recv(13) == b"start_l--resi"
        assert client.recv(13).endswith(b".wav+0")
        client.close()  # gone mid-page
        assert m.result(timeout=600) == {"value": None}
        assert "Tutoriales" in m.call("s", "getOCRoutput")["value"]
        assert "Problema al escribir en el socket Previa::C++" in m.trace
        assert m.proc.poll() is None
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)
