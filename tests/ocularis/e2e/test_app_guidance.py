"""Aiming by ear: hints on the camera channel while the page is framed, each naming the edge of
the preview as the screen shows it (the PinePhone's turned sensor too), the photo taken by itself
once the page is ready, and nothing new on the channel with guidance switched off."""
import errno
import os
import re

import numpy as np
from PIL import Image

from harness import Ocularis

from quirel.camera import HINTS, MESSAGES

TRACE = re.compile(r"guidance: found=([01]) conf=(\d+\.\d\d) "
                   r"corners=(-?[\d.]+),(-?[\d.]+);(-?[\d.]+),(-?[\d.]+);(-?[\d.]+),(-?[\d.]+);"
                   r"(-?[\d.]+),(-?[\d.]+) sharp=([\d.]+) light=([\d.]+) glare=([\d.]+) "
                   r"hint=(\w+)\n")
PAGE = "d08_dr_ch1_bigprint.clean.png"
PINEPHONE = {"QUIREL_EMU_MEDIA": "pinephone", "QUIREL_EMU_COMPATIBLE": "pine64,pinephone-1.2"}


def scene_run(desktop, shared_pages, tmp_path, settings, trace=True, extra_env=None):
    os.makedirs(tmp_path, exist_ok=True)
    fifo = str(tmp_path / "pose")
    os.mkfifo(fifo)
    env = {"QUIREL_EMU_SCENE": os.path.join(shared_pages, PAGE), "QUIREL_EMU_POSE_FIFO": fifo,
           **(extra_env or {})}
    if trace:
        env["OCULARIS_GUIDANCE_TRACE"] = "1"
    run = Ocularis(desktop, extra_env=env, settings=settings)
    return run, fifo


def move(run, fifo, line):
    """A scripted user's change of pose, once the emulator reads its FIFO."""
    def writer():
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
            return None
    fd = run._wait(lambda: writer() or run._died(), "the emulator to read the pose FIFO")
    assert not isinstance(fd, bool), run.stderr()[-3000:]
    os.write(fd, (line + "\n").encode())
    os.close(fd)


def test_without_guidance_the_channel_carries_only_its_usual_messages(desktop, shared_pages,
                                                                     tmp_path):
    run, _ = scene_run(desktop, shared_pages, tmp_path, {"guidance": False, "auto-shutter": True},
                       trace=False)
    try:
        run.wait_ready()
        run.request_photo()
        photo = run.wait_photo()
        assert run.quit() == 0
        assert all(m in MESSAGES or m == photo for m in run.messages()), run.messages()
        assert run.messages()[-2:] == [photo, "exit"]
        assert "guidance:" not in run.stderr()
    finally:
        run.close()


def test_hints_lead_to_the_page_and_ready_takes_the_photo(desktop, shared_pages, tmp_path):
    run, fifo = scene_run(desktop, shared_pages, tmp_path, {"auto-shutter": True})
    try:
        # The phone held to the right of the page: the page runs out at the frame's left edge,
        # so the phone must move left.
        move(run, fifo, "x=0.45")
        run.wait_ready()
        run.wait_message("move_left")
        assert "ready" not in run.messages() and "procesando" not in run.messages()
        # Once the camera could take a photo at all, the user centres the page.
        run.wait_cpu(run.cpu_at_ready + 6.0)
        move(run, fifo, "x=0")
        run.wait_message("ready")
        run.wait_message("procesando")
        photo = run.wait_photo()
        said = run.messages()
        assert said.index("ready") < said.index("procesando"), said
        # Nothing is hinted once the photo is under way.
        after = said[said.index("procesando") + 1:]
        assert not [m for m in after if m in HINTS], said
        assert run.quit() == 0
        assert run.messages()[-2:] == [photo, "exit"]

        # One trace line per analysis, the page's corners in the preview frame's pixels.
        lines = TRACE.findall(run.stderr())
        assert len(lines) > 10, run.stderr()[-2000:]
        found = [line for line in lines if line[0] == "1"]
        assert found
        for line in found:
            xs = [float(v) for v in line[2:10:2]]
            ys = [float(v) for v in line[3:10:2]]
            assert all(0 <= x <= 1280 for x in xs) and all(0 <= y <= 720 for y in ys), line
        spoken = [line[-1] for line in lines if line[-1] != "none"]
        assert "move_left" in spoken and "ready" in spoken, spoken
    finally:
        run.close()


def test_a_page_ready_before_the_camera_is_taken_once_it_can_be(desktop, shared_pages, tmp_path):
    run, fifo = scene_run(desktop, shared_pages, tmp_path, {"auto-shutter": True}, trace=False)
    try:
        move(run, fifo, "x=0")  # well framed from the start
        run.wait_ready()
        run.wait_message("procesando")
        photo = run.wait_photo()
        said = run.messages()
        # Never refused as too early: "ready" waited for the camera, and was said once.
        assert "not_ready" not in said and said.count("ready") == 1, said
        assert said.index("ready") + 1 == said.index("procesando"), said
        assert run.quit() == 0
        assert run.messages()[-2:] == [photo, "exit"]
    finally:
        run.close()


def test_quitting_while_hints_flow_ends_with_exit(desktop, shared_pages, tmp_path):
    for i in range(3):
        run, fifo = scene_run(desktop, shared_pages, tmp_path / str(i), {}, trace=False)
        try:
            move(run, fifo, "x=0.45 tilt=15")
            run.wait_ready()
            run.wait_message("move_left")
            run.desktop.activate_action("quit")
            assert run.wait_exit() == 0, run.stderr()[-2000:]
            assert run.messages()[-1] == "exit", run.messages()
            assert "CRITICAL" not in run.stderr(), run.stderr()[-2000:]
        finally:
            run.close()


def displayed_cut(run, path):
    """The edges of the window at which the page, as the preview shows it, runs out: a strip
    along the edge mostly paper (bright and grey, where the table is brown)."""
    run.desktop.run(["import", "-window", run.window, path])
    rgb = np.asarray(Image.open(path).convert("RGB")).astype(int)
    paper = (rgb.min(axis=2) > 200) & (np.ptp(rgb, axis=2) < 40)
    strips = {"left": paper[:, :8], "right": paper[:, -8:], "up": paper[:8, :],
              "down": paper[-8:, :]}
    return {edge for edge, strip in strips.items() if strip.mean() > 0.3}


def test_pinephone_hints_name_the_edge_cut_on_screen(desktop, shared_pages, tmp_path):
    # The PinePhone's rear sensor is mounted a quarter turn from the screen (rotate = 270), and the
    # screen stays in its natural orientation: the preview is the raw frame turned the whole way.
    # The side the page is cut on is judged from a screenshot, not from the pose; two
    # perpendicular sides show both the turn and its sense.
    run, fifo = scene_run(desktop, shared_pages, tmp_path, {}, trace=False, extra_env=PINEPHONE)
    try:
        shown = []
        for i, pose in enumerate(("x=0.45", "x=0 y=0.25")):
            move(run, fifo, pose)
            if i == 0:
                run.wait_ready()
            shot = str(tmp_path / f"preview{i}.png")

            def new_cut():
                # One cut edge, and not the last pose's: the preview shows this pose, and so
                # does every analysis from here on.
                cut = displayed_cut(run, shot)
                return len(cut) == 1 and cut != set(shown[-1:]) and cut

            shown.append(run._wait(new_cut, f"the page cut at one new edge after {pose}").pop())
            heard = len(run.messages())
            words = lambda: [m for m in run.messages()[heard:] if m.startswith("move_")]
            run._wait(words, f"a hint after {pose}")
            assert words()[0] == "move_" + shown[-1], (pose, shown, run.messages())
        assert {shown[0], shown[1]} not in ({"left", "right"}, {"up", "down"}), shown
        assert run.quit() == 0
    finally:
        run.close()
