"""The photo a screen-reader user takes: through the accessibility bus, of a shaken burst."""
import re

from harness import Ocularis, atspi, wait_buttons, wait_for


def test_take_photo_through_the_screen_reader_gets_the_sharpest_frame(desktop, shared_pages):
    run = Ocularis(desktop, image=f"{shared_pages}/d08_dr_ch1_bigprint.jpg",
                   extra_env={"QUIREL_EMU_BLUR_FRAMES": "0,2"})
    try:
        run.wait_ready()
        found = wait_buttons(run, ["Light", "Exit", "Take photo"])
        for name in ("Light", "Exit", "Take photo"):
            assert "click" in found[name]["actions"], found[name]

        run.request_photo(lambda: atspi(desktop, "press", str(run.proc.pid), "Take photo"))
        run.wait_message("procesando")
        run.wait_photo()

        # The developer reports each frame's sharpness and its choice.
        err = run.stderr()
        sharpness = {int(i): float(v) for i, v in re.findall(r"/(\d)\.dng sharpness ([\d.]+)", err)}
        assert sorted(sharpness) == [0, 1, 2], err
        assert re.search(r"sharpest \S+/1\.dng", err), err
        assert sharpness[1] > 2 * sharpness[0] and sharpness[1] > 2 * sharpness[2], sharpness

        atspi(desktop, "press", str(run.proc.pid), "Exit")
        assert run.wait_exit() == 0
        assert run.messages()[-1] == "exit"
    finally:
        run.close()
