"""One photo per run, as the reading program sees it on the camera channel."""
import ctypes
import ctypes.util
import os
import re
import subprocess

from PIL import Image

from harness import Ocularis, buttons, centre, wait_buttons, wait_for

PAGE = "d08_dr_ch1_bigprint"
# V4L2_CID_FOCUS_AUTO set to 1 or V4L2_CID_AUTO_FOCUS_START pressed (a button, logged as 0), as
# the emulator logs control writes.
FOCUS_WRITE = re.compile(r"S_(EXT_)?CTRLS? 0x009a09(0c 1|1c )")


def focus_writes(run):
    if not os.path.exists(run.emu_log):
        return 0
    with open(run.emu_log) as f:
        return sum(1 for line in f if FOCUS_WRITE.search(line))


def page_words(pages):
    with open(os.path.join(pages, PAGE + ".gt.txt"), encoding="utf-8") as f:
        return {w.lower() for w in re.findall(r"\w{5,}", f.read())}


def leptonica_size(path):
    """The picture's size as the reader's Leptonica reads it."""
    lept = ctypes.CDLL(ctypes.util.find_library("lept"))
    lept.pixRead.restype = ctypes.c_void_p
    lept.pixRead.argtypes = [ctypes.c_char_p]
    lept.pixGetWidth.argtypes = lept.pixGetHeight.argtypes = [ctypes.c_void_p]
    lept.pixDestroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    pix = lept.pixRead(path.encode())
    assert pix, f"Leptonica cannot read {path}"
    size = (lept.pixGetWidth(pix), lept.pixGetHeight(pix))
    handle = ctypes.c_void_p(pix)
    lept.pixDestroy(ctypes.byref(handle))
    return size


def read_words(photo, tmp_path):
    """Tesseract's words on the photo turned upright (the page lies sideways in it)."""
    upright = str(tmp_path / "upright.png")
    Image.open(photo).rotate(-90, expand=True).save(upright)
    r = subprocess.run(["tesseract", upright, "-", "-l", "spa"], capture_output=True, text=True,
                       env=dict(os.environ, OMP_THREAD_LIMIT="1"), check=True)
    return {w.lower() for w in re.findall(r"\w{5,}", r.stdout)}


def test_a_photo_from_request_to_path(desktop, shared_pages, tmp_path):
    run = Ocularis(desktop, image=os.path.join(shared_pages, PAGE + ".jpg"))
    try:
        run.wait_ready()
        # Too early: the camera is not ready yet. Asked at once, since the preview alone spends
        # the few seconds of processor time the camera takes to become ready.
        run.key("XF86AudioRaiseVolume")
        run.wait_message("not_ready")

        found = wait_buttons(run, ["Light", "Exit", "Take photo"])
        shot = desktop.screenshot(str(tmp_path / "window.png"))
        assert os.path.getsize(shot) > 0

        # The light button, clicked where it is drawn.
        run.click(*centre(found["Light"]))
        run.wait_message("light")

        # A tap on the preview focuses with the sensor's trigger and tells the reader.
        before = focus_writes(run)
        run.click(720, 80)
        run.wait_message("focusing")
        wait_for(lambda: focus_writes(run) > before, "the focus write in the emulator's log")

        run.request_photo()
        run.wait_message("procesando")
        run.wait_stdout("Post process")
        out = run.stdout()
        burst = re.search(r"Post process (\S+) to ", out).group(1)
        assert re.fullmatch(re.escape(run.root) + r"/tmp/ocularis\.[A-Za-z0-9]{6}", burst)
        for i in range(3):
            assert f"Writing frame to {burst}/{i}.dng" in out

        photo = run.wait_photo()
        # Made while the post-process step runs, before the path is sent.
        assert "Making thumbnail" in run.stdout()
        assert photo == os.path.join(run.root, "var/quirel/picamera/last_foto.jpg")
        assert os.path.isfile(photo)
        assert not os.path.exists(burst), "the post-process step removes the burst"
        # The script developed every frame of the burst and chose one.
        for i in range(3):
            assert f"{burst}/{i}.dng sharpness" in run.stderr()

        assert leptonica_size(photo) == (2592, 1944)
        words = read_words(photo, tmp_path)
        expected = page_words(shared_pages)
        assert len(words & expected) >= 0.5 * len(expected), sorted(words & expected)

        # One photo per run; taps after it still focus but tell the reader nothing.
        run.click(*centre(buttons(run)["Take photo"]))
        run.wait_message("already_proc")
        before = focus_writes(run)
        run.click(720, 80)
        wait_for(lambda: focus_writes(run) > before, "the focus write after the photo")
        assert run.messages().count("focusing") == 1
        # Every control written in the background (focus, the controls unlocked after the
        # burst) was reaped when it ended.
        wait_for(lambda: not run.zombies(), "no unreaped background task")

        assert run.quit() == 0
        assert run.messages()[-1] == "exit"
        assert "VIDIOC_QBUF" not in run.stderr()
        assert "CRITICAL" not in run.stderr()
    finally:
        run.close()


def preview_sharpness(desktop, tmp_path):
    """How sharp the preview on the screen is: the spread of its edges."""
    from PIL import ImageFilter, ImageStat
    shot = desktop.screenshot(str(tmp_path / "preview.png"))
    edges = Image.open(shot).convert("L").filter(ImageFilter.FIND_EDGES)
    return ImageStat.Stat(edges).var[0]


def test_a_tap_focuses_the_lens_on_the_page(desktop, shared_pages, tmp_path):
    # The lens rests at infinity after power-on; the page is close.
    run = Ocularis(desktop, image=os.path.join(shared_pages, PAGE + ".jpg"),
                   extra_env={"QUIREL_EMU_FOCUS_POSITION": "0"})
    try:
        run.wait_ready()
        wait_buttons(run, ["Take photo"])
        before = preview_sharpness(desktop, tmp_path)
        run.click(720, 80)
        run.wait_message("focusing")
        wait_for(lambda: preview_sharpness(desktop, tmp_path) > 2 * before,
                 "a sharper preview after the tap")
        assert run.quit() == 0
    finally:
        run.close()


def test_coloured_print_develops_without_the_filter_pattern(desktop, tmp_path):
    # White paper with a wide block in a link's blue. The photo is grey: were each sample's grey
    # its own colour's level, the block would show the colour filter's checkerboard, which
    # breaks coloured print into dots the reader cannot join.
    import numpy as np
    scene = np.full((1944, 2592, 3), 245, dtype=np.uint8)
    scene[400:1500, 300:1300] = (30, 60, 190)
    image = str(tmp_path / "blue.png")
    Image.fromarray(scene).save(image)
    run = Ocularis(desktop, image=image)
    try:
        run.wait_ready()
        run.request_photo()
        grey = np.asarray(Image.open(run.wait_photo()).convert("L"), dtype=float)
        assert run.quit() == 0
    finally:
        run.close()
    assert grey.shape == (1944, 2592)
    block = grey[500:1400, 400:1200]
    cells = [block[dy::2, dx::2].mean() for dy in (0, 1) for dx in (0, 1)]
    assert max(cells) <= 1.05 * min(cells), cells
    # Still dark against the paper: the block is print, not washed out.
    assert max(cells) < 0.6 * grey[100:300, 1500:2500].mean(), cells
