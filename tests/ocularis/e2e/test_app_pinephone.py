"""The camera program on the PinePhone's graph, with the PinePhone's own configuration file: the
sensors reach the capture node only through the bridge, nothing is linked after boot, and the
bridge passes a stream only when its pad formats agree with the sensor and the capture node. The
rear sensor is mounted a quarter turn from the screen (rotate = 270): held in landscape, with the
screen turned the same way, the photo is as upright as with an unturned sensor and reads as well.
"""
import os
import re
import subprocess
import sys

from PIL import Image

from harness import PATIENCE, Ocularis

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("QUIREL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..", "..")))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))
from character_error import cer  # noqa: E402

PAGE = "d08_dr_ch1_bigprint"
PINEPHONE = {"QUIREL_EMU_MEDIA": "pinephone", "QUIREL_EMU_COMPATIBLE": "pine64,pinephone-1.2"}
# The display transform that turns the screen as the rear sensor is mounted (270 degrees).
LANDSCAPE = 3


def emulator_log(run):
    with open(run.emu_log) as f:
        return f.read()


def take_photo(desktop, shared_pages, env, tmp_path, name):
    run = Ocularis(desktop, image=os.path.join(shared_pages, PAGE + ".jpg"), extra_env=env)
    try:
        run.wait_ready()
        run.request_photo()
        run.wait_message("procesando")
        photo = run.wait_photo()
        kept = str(tmp_path / f"{name}.jpg")
        os.replace(photo, kept)
        log = emulator_log(run)
        err = run.stderr()
        assert run.quit() == 0
        return kept, log, err
    finally:
        run.close()


def read_in_mode_3(photo, tmp_path):
    """The page text as the reader module reads the photo in mode 3."""
    root = tmp_path / "reader"
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "tmp/wav"):
        (root / d).mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, QUIREL_ROOT=str(root), OMP_THREAD_LIMIT="1",
               PYTHONPATH=os.environ["QUIREL_MODULE_DIR"])
    r = subprocess.run(["/usr/bin/python3", os.path.join(REPO, "client", "quirel-read"),
                        "--no-play", "--mode", "3", photo],
                       env=env, capture_output=True, text=True, timeout=PATIENCE * 10)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


def test_photo_through_the_bridge_reads_as_well_as_an_unturned_sensor(desktop, shared_pages,
                                                                       tmp_path):
    desktop.set_transform(LANDSCAPE)
    try:
        phone, log, err = take_photo(desktop, shared_pages, PINEPHONE, tmp_path, "pinephone")
    finally:
        desktop.set_transform(0)
    # The rear sensor's link switched on; the bridge's sink and source set to the preview mode,
    # then to the capture mode, before each stream; nothing refused.
    assert re.search(r"media0 SETUP_LINK \d+:0 -> \d+:0 1", log), log
    for size in ("1280x720", "2592x1944"):
        assert f"v4l-subdev2 S_FMT pad 0 0x3001 {size}" in log, log
        assert f"v4l-subdev2 S_FMT pad 2 0x3001 {size}" in log, log
    assert "STREAMON refused" not in log, log
    assert "SETUP_LINK error" not in err, err[-3000:]
    assert "VIDIOC_STREAMON" not in err, err[-3000:]
    # Upright as held: the same landscape picture as an unturned sensor gives.
    assert Image.open(phone).size == (2592, 1944)

    plain, _, _ = take_photo(desktop, shared_pages, {}, tmp_path, "plain")
    with open(os.path.join(shared_pages, PAGE + ".gt.txt"), encoding="utf-8") as f:
        truth = f.read()
    phone_rate = cer(read_in_mode_3(phone, tmp_path), truth)
    plain_rate = cer(read_in_mode_3(plain, tmp_path), truth)
    print("character error rate: PinePhone %.3f, unturned sensor %.3f" % (phone_rate, plain_rate))
    assert phone_rate <= plain_rate + 0.02
