"""Take photo, end to end: the app starts the real camera program on the emulated camera (which
sees a shared page photo), volume-up takes the photo, and the app reads and shows it."""
import os
import shutil
import subprocess

import numpy
import pytest
from PIL import Image

from app_desktop import BUILD, REPO, AppRun, Desktop, Sound, app_env, wait_for
from character_error import cer
from conftest import PAGES, make_root

PAGE = PAGES / "d08_dr_ch1_bigprint.jpg"


def truth():
    with open(PAGES / "d08_dr_ch1_bigprint.gt.txt", encoding="utf-8") as f:
        return " ".join(f.read().split())


def test_take_photo_is_taken_read_and_shown(tmp_path):
    if not PAGE.exists() or shutil.which("pulseaudio") is None:
        pytest.skip("needs the shared page photos and PulseAudio")
    d = Desktop()
    sound = Sound(d.dir, d.env)
    root = make_root()
    app = shutter = None
    try:
        env = app_env(d, root, sound)
        env.update({
            "XDG_CACHE_HOME": str(tmp_path / "cache"),
            "QUIREL_EMU_IMAGE": str(PAGE),
            "QUIREL_EMU_COMPATIBLE": "quirel,camera-emulator",
            "GSETTINGS_SCHEMA_DIR": os.environ["OCULARIS_SCHEMA_DIR"],
        })
        app = AppRun(d, env, [], command=[str(REPO / "scripts" / "emulated-camera"),
                                          "/usr/bin/python3", "-m", "quirel"])
        wait_for(lambda: "Take photo" in (app.ask("buttons") or []), "the start screen",
                 patience=60)
        assert app.press("Take photo")
        wait_for(lambda: "Taking the photo" in (app.ask("labels") or []), "the state shown",
                 patience=20)
        # Nobody holds the phone: volume-up is pressed in the camera's window until it shoots.
        shutter = subprocess.Popen([str(REPO / "scripts" / "press-shutter"), "--timeout", "240"],
                                   env=env)
        photo = root / "var" / "quirel" / "picamera" / "last_foto.jpg"
        wait_for(lambda: shutter.poll() is not None, "the photo", patience=300)
        assert shutter.returncode == 0 and photo.exists(), app.output()[-3000:]

        # Read: the page's first sentence is shown, as the page has it (the photo taken is not
        # the file itself, so a letter may differ; a page read turned or wrong is far off).
        first = wait_for(app.sentence, "the first sentence", patience=600)
        assert cer(first, truth()[:len(first)]) <= 0.1, first
        labels = app.ask("labels") or []
        assert "Reading page 1" in labels, labels

        # Shown: the photo fills the page view with print (dark text on light paper).
        window = wait_for(app.window_id, "the window")
        x, y, w, h = wait_for(lambda: app.ask("extents", name="Page photo"), "the page view")
        assert w > 100 and h > 100, (w, h)
        # Kept for people to look at, beside the other screenshots of the app.
        out = os.environ.get("QUIREL_SCREENSHOT_DIR", str(BUILD / "screenshots"))
        os.makedirs(out, exist_ok=True)
        shot = os.path.join(out, "reading-from-camera.png")

        def printed():
            d.run(["import", "-window", window, shot])
            grey = numpy.asarray(Image.open(shot).convert("L"))[y:y + h, x:x + w]
            dark = (grey < 100).mean()
            return 0.01 < dark < 0.5 and dark

        wait_for(printed, "the photo in the page view", patience=60, every=0.5)

        # The camera program was closed once its photo was taken: nothing left behind.
        wait_for(lambda: not subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--class", "ocularis"], env=d.env,
            capture_output=True).stdout.split(), "the camera to close", patience=60)
        assert "Traceback" not in app.output()
    finally:
        if shutter is not None and shutter.poll() is None:
            shutter.kill()
            shutter.wait()
        if app is not None:
            app.close()
        sound.close()
        d.close()
        shutil.rmtree(root, ignore_errors=True)
