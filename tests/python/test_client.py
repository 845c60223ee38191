"""The reference reading client, run as a user runs it."""
import hashlib
import os
import shutil
import signal
import subprocess
import time
import wave

import pytest

from conftest import BUILD, FONT, ROOT, make_root, page_image
from quirel import book, client

CLIENT = ROOT / "client" / "quirel-read"
SAMPLE = ROOT / "client" / "sample" / "page.jpg"


def client_env(root):
    env = dict(os.environ)
    env.update({"QUIREL_ROOT": str(root), "PYTHONPATH": str(BUILD / "libQuirelPhone"),
                "XDG_CACHE_HOME": str(root / "cache"),
                # No sound server here, whatever the machine has.
                "PULSE_SERVER": "unix:" + str(root / "no-pulse")})
    return env


def run_client(*args, root):
    return subprocess.run([str(CLIENT), *args], capture_output=True, text=True,
                          env=client_env(root), timeout=900)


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
    assert names[0] == "p001_000_000.wav"
    with wave.open(str(copies / names[0])) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)


needs_font = pytest.mark.skipif(not os.path.exists(FONT), reason="DejaVu fonts not installed")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@needs_font
def test_two_pages_read_back_to_back_keep_their_own_audio(root, tmp_path, monkeypatch):
    # Both pages have sentences of the same names (000_000.wav, ...), so page 2 rewrites the
    # module's files of page 1; what is played later must still be page 1's.
    monkeypatch.setenv("QUIREL_ROOT", str(root))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("PYTHONPATH", str(BUILD / "libQuirelPhone"))
    pages = [page_image(tmp_path / "one.png", ["Carta de prueba", "El gato come pescado. La casa",
                                               "es grande."]),
             page_image(tmp_path / "two.png", ["Otra carta", "Mi perro tiene hambre. Hoy",
                                               "llueve mucho."])]
    readings, announced = [], []
    for photo in pages:
        heard = {}

        def keep(a, heard=heard):
            if a.existed:  # what the module produced, as it was when announced
                heard[a.wav] = (sha(a.wav), a.utt and open(a.utt, encoding="utf-8").read())

        readings.append(client.read_page(photo, mode=0, rotate=0, on_announcement=keep))
        announced.append(heard)
    one, two = readings
    assert one.page_dir != two.page_dir
    for reading, heard, words in ((one, announced[0], {"gato", "casa"}),
                                  (two, announced[1], {"perro", "llueve"})):
        sentences = reading.sentences()
        assert [s.name for s in sentences] == ["000_000.wav", "000_001.wav"]
        spoken = ""
        for s in sentences:
            # Played after both pages were read: byte for byte what was announced.
            assert os.path.dirname(s.wav) == reading.page_dir
            assert (sha(s.wav), open(s.utt, encoding="utf-8").read()) == heard[s.wav]
            spoken += " ".join(w.text for w in book.read_word_timings(s.utt)) + " "
        assert words <= set(spoken.split()), spoken
    # Nothing is left behind for the next page to mix up.
    assert not [n for n in os.listdir(root / "var/quirel/wav") if n.endswith(".wav")]


def test_ctrl_c_stops_at_once_with_status_130(root):
    proc = subprocess.Popen([str(CLIENT), "--trace", str(SAMPLE)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=client_env(root))
    seen = []
    for line in proc.stderr:  # --trace streams the module's lines while the page is read
        seen.append(line)
        if "sentence 1:" in line:
            break
    assert any("Se conect" in line for line in seen), "".join(seen)
    assert "no sound device: listing the files" in "".join(seen)
    proc.send_signal(signal.SIGINT)
    pressed = time.monotonic()
    rest = proc.stderr.read()
    assert proc.wait(30) == 130
    assert time.monotonic() - pressed < 10
    assert "Traceback" not in rest and "interrupted" in rest
    assert "end of the page" not in rest
    # The reader's process went with it: nobody keeps the channel.
    left = subprocess.run(["pgrep", "-f", "quirel/host.py"], capture_output=True, text=True)
    assert all(str(root) not in open("/proc/%s/environ" % pid, errors="replace").read()
               for pid in left.stdout.split() if os.path.exists("/proc/" + pid))
