"""The reference reading client, run as a user runs it."""
import os
import shutil
import subprocess
import wave

import pytest

from conftest import BUILD, ROOT, make_root

CLIENT = ROOT / "client" / "quirel-read"
SAMPLE = ROOT / "client" / "sample" / "page.jpg"


def run_client(*args, root):
    env = dict(os.environ)
    env.update({"QUIREL_ROOT": str(root), "PYTHONPATH": str(BUILD / "libQuirelPhone")})
    return subprocess.run([str(CLIENT), *args], capture_output=True, text=True, env=env,
                          timeout=900)


@pytest.fixture
def root():
    r = make_root()
    yield r
    shutil.rmtree(r, ignore_errors=True)


def test_missing_or_unreadable_photo_is_refused(root, tmp_path):
    not_image = tmp_path / "notes.jpg"
    not_image.write_text("shopping list")
    for photo, message in ((tmp_path / "none.jpg", "no such photo"),
                           (not_image, "not an image file")):
        out = run_client(str(photo), root=root)
        assert out.returncode == 2
        assert message in out.stderr
        assert out.stdout == ""


def test_sample_page_is_read_aloud(root, tmp_path):
    copies = tmp_path / "copies"
    out = run_client("--no-play", "-o", str(copies), str(SAMPLE), root=root)
    assert out.returncode == 0, out.stderr
    # The page text, as the ground truth has it.
    assert "Tutoriales de GNU/Linux" in out.stdout
    assert "sistema operativo" in out.stdout
    # Progress: one line per sentence file, each copied.
    lines = [l for l in out.stderr.splitlines() if "sentence" in l]
    assert len(lines) >= 5
    names = sorted(os.listdir(copies))
    assert len(names) == len(lines)
    assert names[0] == "000_000.wav"
    with wave.open(str(copies / names[0])) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
