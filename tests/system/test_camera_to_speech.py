"""Camera to speech: `quirel-read --camera` under the emulator, as the phone's user meets it.

The reference client listens on the camera channel, starts the real camera program (the emulated
camera sees a page photo), a synthetic volume-up press takes the photo, the client speaks the
camera's events, and the page is read aloud sentence by sentence. The first photo fails (the camera
cannot start its capture mode): the client says so and presses again. The character error rate of the
text is printed and held to a bound.
"""
import os
import re
import subprocess

from character_error import cer
from harness import PATIENCE
from spoken_page import page_truth, spoken_sentences

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("QUIREL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
PAGE = "d08_dr_ch1_bigprint"
CER_BOUND = 0.02


def test_a_photo_taken_with_volume_up_is_read_aloud(desktop, shared_pages, tmp_path):
    root = tmp_path / "root"
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp/wav"):
        (root / d).mkdir(parents=True)
    out = tmp_path / "sentences"
    env = dict(desktop.env)
    env.update({
        "QUIREL_ROOT": str(root),
        "QUIREL_EMULATOR": os.environ["QUIREL_EMULATOR"],
        "QUIREL_EMU_IMAGE": os.path.join(shared_pages, PAGE + ".jpg"),
        "QUIREL_EMU_COMPATIBLE": "quirel,camera-emulator",
        # The capture mode's first start fails, and its retry too.
        "QUIREL_EMU_STREAMON_FAIL": "2,3",
        "GSETTINGS_SCHEMA_DIR": os.environ["OCULARIS_SCHEMA_DIR"],
        "GSETTINGS_BACKEND": "memory",
        "OMP_THREAD_LIMIT": "1",
        "PYTHONPATH": os.environ["QUIREL_MODULE_DIR"],
        "XDG_CACHE_HOME": str(root / "cache"),
    })
    shutter = subprocess.Popen([os.path.join(REPO, "scripts", "press-shutter")], env=env)
    try:
        r = subprocess.run(
            [os.path.join(REPO, "scripts", "emulated-camera"), "/usr/bin/python3",
             os.path.join(REPO, "client", "quirel-read"), "--camera",
             "--camera-program", os.environ["OCULARIS_BIN"], "--no-play", "-o", str(out)],
            env=env, capture_output=True, text=True, timeout=PATIENCE * 10)
    finally:
        shutter.kill()
        shutter.wait()
    assert r.returncode == 0, r.stderr[-4000:]
    log = r.stderr

    # The camera's events were shown and spoken, in the order they came.
    names = re.findall(r"camera: ([^:\n]+)", log)
    taking = [n for n in names if n in ("taking the photo", "photo taken") or "could not" in n]
    assert taking == ["taking the photo", "the photo could not be taken; press again",
                      "taking the photo", "photo taken"], log[-4000:]
    said = re.findall(r"said: (\w+): [^\n]*, ([\d.]+) s", log)
    assert {"procesando", "photo_failed", "photo"} <= {kind for kind, _ in said}, log[-4000:]
    assert "said: photo_failed: No se pudo tomar la foto. Inténtelo otra vez." in log
    assert all(float(seconds) > 0.2 for _, seconds in said), said
    photo = re.search(r"camera: photo taken: (\S+)", log).group(1)
    assert photo == str(root / "var/quirel/picamera/last_foto.jpg")

    # Then the page, sentence by sentence, each file announced as soon as it was complete.
    sentences = spoken_sentences(log, out)
    assert [int(n) for n, _, _ in sentences] == list(range(1, len(sentences) + 1))

    rate = cer(r.stdout, page_truth(shared_pages, PAGE))
    print("camera to speech: %d sentences, character error rate %.3f against the ground truth"
          % (len(sentences), rate))
    assert len(re.findall(r"\w{4,}", r.stdout)) >= 30, r.stdout
    # 0.005 when the bound was set; a page read turned or cut short is far above it.
    assert rate <= CER_BOUND, r.stdout
