"""The reading screen on a phone (360 x 720) and on a larger screen (720 x 1440), in English and
in Spanish: the window keeps the size asked for (its content fits), and a screenshot of each is
kept for people to look at (QUIREL_SCREENSHOT_DIR, default BUILD/screenshots)."""
import os
import shutil
import subprocess

import pytest

from app_desktop import BUILD, AppRun, Desktop, Sound, app_env, wait_for
from conftest import PAGES, make_root

SIZES = ((360, 720), (720, 1440))


@pytest.mark.parametrize("language", ["en", "es"])
def test_reading_screen_fits_phone_and_large_screens(language, tmp_path):
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists() or shutil.which("pulseaudio") is None:
        pytest.skip("needs the shared page photos and PulseAudio")
    out = os.environ.get("QUIREL_SCREENSHOT_DIR", str(BUILD / "screenshots"))
    os.makedirs(out, exist_ok=True)
    d = Desktop(screen="1440x1440x24")
    sound = Sound(d.dir, d.env)
    root = make_root()
    app = None
    try:
        env = app_env(d, root, sound, language=language)
        env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
        app = AppRun(d, env, [str(photo)])
        wait_for(app.sentence, "the first sentence", patience=600)
        window = wait_for(app.window_id, "the window")
        for width, height in SIZES:
            d.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)])

            def geometry():
                r = subprocess.run(["xdotool", "getwindowgeometry", window], env=d.env,
                                   capture_output=True, text=True).stdout
                size = r.split("Geometry:")[-1].split()[0] if "Geometry:" in r else ""
                return size == "%dx%d" % (width, height) and size

            # The window takes the size: nothing in it asks for more room than the screen has.
            wait_for(geometry, "the window at %dx%d" % (width, height), patience=20)
            wait_for(app.sentence, "the sentence shown")
            d.run(["import", "-window", window,
                   os.path.join(out, "reading-%s-%dx%d.png" % (language, width, height))])
    finally:
        if app is not None:
            app.close()
        sound.close()
        d.close()
        shutil.rmtree(root, ignore_errors=True)
