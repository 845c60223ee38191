"""Odd configurations: the program keeps working and ends cleanly with "exit"."""
import pytest

from harness import Ocularis, wait_for

DEVICE = "[device]\nmake = Quirel\nmodel = Camera Emulator\n"
YUV_PREVIEW = DEVICE + """
[front]
driver = emu-front 3-003c
media-driver = emu-csi
capture-width = 1600
capture-height = 1200
capture-rate = 15
capture-fmt = BGGR8
preview-width = 1280
preview-height = 720
preview-rate = 30
preview-fmt = UYVY
rotate = 0
"""


def config_dir(tmp_path, text):
    d = tmp_path / "config"
    d.mkdir(exist_ok=True)
    (d / "quirel,camera-emulator.ini").write_text(text)
    return str(d)


def quit_by_action(run):
    """The quit action as the exit button and Ctrl+Q reach it, without looking for the window."""
    run.desktop.activate_action("quit")
    return run.wait_exit()


@pytest.mark.parametrize("text", [DEVICE, YUV_PREVIEW], ids=["no-camera", "yuv-preview"])
def test_odd_configurations_keep_working(desktop, tmp_path, text, monkeypatch):
    monkeypatch.setenv("OCULARIS_CONFIG_DIR", config_dir(tmp_path, text))
    run = Ocularis(desktop)
    try:
        run.wait_stdout("estoy en ON_REALIZe")
        run.wait_stdout("Initialized OpenGL")
        run.window = wait_for(run._find_window, "the window")
        run.request_photo()
        run.wait_message("procesando")
        run.click(720, 80)
        if text == YUV_PREVIEW:
            # Frames of a format the barcode reader cannot take still stream and make a photo.
            run.wait_photo()
        assert quit_by_action(run) == 0, run.stderr()[-2000:]
        assert run.messages()[-1] == "exit"
    finally:
        run.close()
