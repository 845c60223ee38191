"""Camera faults the device emulator can make, met by the whole camera program.

(Missing configuration, missing or failing post-process script, and a reader that is absent or
gone have their tests in test_app_failures.py.)
"""
import os
import re
import subprocess

import pytest

from harness import Ocularis, wait_for

BLANK_LIMIT = "Blank image limit reached, resulting capture may be blank"


def test_a_driver_with_one_buffer_is_refused_and_the_program_quits_cleanly(desktop):
    run = Ocularis(desktop, extra_env={"QUIREL_EMU_BUFFERS": "1"})
    try:
        run.wait_stdout("Initialized OpenGL")
        wait_for(lambda: "Insufficient buffer memory. Only 1 buffers available." in run.stderr(),
                 "the refusal")
        run.window = wait_for(run._find_window, "the window")
        assert run.quit() == 0
        assert run.messages()[-1] == "exit"
    finally:
        run.close()


def test_a_failed_dequeue_ends_the_program_with_status_one(desktop):
    # The tenth frame's dequeue fails with EIO while the window draws the preview.
    run = Ocularis(desktop, extra_env={"QUIREL_EMU_DQBUF_ERROR": "10"})
    try:
        assert run.wait_exit() == 1
        assert re.search(r"OCCamera: VIDIOC_DQBUF error 5, ", run.stderr()), run.stderr()[-3000:]
    finally:
        run.close()


@pytest.mark.parametrize("fault, env", [
    # Every request is interrupted once and must be asked again.
    ("eintr", {"QUIREL_EMU_EINTR": "1"}),
    # The first frames of each stream come half-filled; they go back to the driver unused.
    ("half_frames", {"QUIREL_EMU_PARTIAL_FRAMES": "6"}),
    # After each mode switch the sensor sends more blank frames than the program waits out.
    ("blank_frames", {"QUIREL_EMU_BLANK_FRAMES": "25"}),
])
def test_the_photo_is_taken_through_a_driver_fault(desktop, fault, env):
    run = Ocularis(desktop, extra_env=env)
    try:
        run.wait_ready()
        run.request_photo()
        run.wait_message("procesando")
        photo = run.wait_photo()
        assert os.path.isfile(photo)
        out = run.stdout()
        assert len(re.findall(r"Writing frame to \S+/\d\.dng", out)) == 3
        if fault == "blank_frames":
            assert BLANK_LIMIT in out
        else:
            assert BLANK_LIMIT not in out
        assert "OCCamera:" not in run.stderr(), run.stderr()[-3000:]
        assert run.quit() == 0
        assert run.messages()[-1] == "exit"
    finally:
        run.close()


@pytest.mark.parametrize("env, failures, failed_starts", [
    # The capture mode's first start fails once: tried again, the photo is taken.
    ({"QUIREL_EMU_STREAMON_FAIL": "2"}, 0, 1),
    # It fails twice: the photo is lost, the preview streams again and a second press works.
    ({"QUIREL_EMU_STREAMON_FAIL": "2,3"}, 1, 2),
    # The capture mode starts but sends nothing: the burst is given up after its bound.
    ({"QUIREL_EMU_STALL_STREAMS": "2"}, 1, 0),
], ids=["start_fails_once", "start_fails_twice", "burst_stalls"])
def test_a_photo_that_fails_is_reported_and_can_be_retaken(desktop, env, failures, failed_starts):
    run = Ocularis(desktop, extra_env=env)
    try:
        run.wait_ready()
        run.request_photo()
        if failures:
            run.wait_message("photo_failed")
            run.request_photo()
        photo = run.wait_photo()
        assert os.path.isfile(photo)
        assert run.messages().count("photo_failed") == failures
        assert run.messages().count("procesando") == failures + 1
        assert run.stderr().count("Could not start streaming") == failed_starts, \
            run.stderr()[-3000:]
        assert run.quit() == 0
        assert run.messages()[-1] == "exit"
    finally:
        run.close()


# The post-process step as installed, after the burst lost the end of its second frame (a write
# cut short by a failing card).
TRUNCATE_ONE = """#!/bin/sh
head -c 4096 "$1/1.dng" > "$1/cut" && mv "$1/cut" "$1/1.dng"
exec "$OCULARIS_DATA_DIR/postprocess.sh" "$@"
"""


# The post-process step as installed, keeping a copy of the burst's first frame beside the
# burst's folder for the test to read its tags.
KEEP_FIRST = """#!/bin/sh
cp "$1/0.dng" "$1.kept.dng"
exec "$OCULARIS_DATA_DIR/postprocess.sh" "$@"
"""


def as_shot_neutral(burst_dir):
    """The white balance the program wrote into the burst's kept frame, green = 1."""
    out = subprocess.run(["exiftool", "-s3", "-AsShotNeutral", burst_dir + ".kept.dng"],
                         capture_output=True, text=True, check=True).stdout.split()
    r, g, b = (float(v) for v in out)
    return r / g, 1.0, b / g


def paper_colour(image):
    """Mean red, green and blue of the page's paper (the brightest fifth of its 8 x 8 blocks)."""
    import numpy as np
    from PIL import Image
    rgb = np.asarray(Image.open(image).convert("RGB"), dtype=float)
    h, w = (n // 8 * 8 for n in rgb.shape[:2])
    blocks = rgb[:h, :w].reshape(h // 8, 8, w // 8, 8, 3).mean(axis=(1, 3))
    light = blocks.mean(axis=2)
    return blocks[light >= np.percentile(light, 80)].mean(axis=0)


@pytest.mark.parametrize("fault, env, script", [
    ("truncated_frame", {}, TRUNCATE_ONE),
    ("padded_lines", {"QUIREL_EMU_PAD_LINES": "64"}, None),
    ("warm_lamp", {"QUIREL_EMU_TINT": "1.0,0.8,0.55"}, KEEP_FIRST),
])
def test_a_page_is_taken_and_read_through_a_frame_fault(desktop, shared_pages, tmp_path, fault,
                                                        env, script):
    from test_app_photo import PAGE, page_words, read_words
    run = Ocularis(desktop, image=os.path.join(shared_pages, PAGE + ".jpg"), extra_env=env,
                   script=script)
    try:
        run.wait_ready()
        run.request_photo()
        run.wait_message("procesando")
        photo = run.wait_photo()
        err = run.stderr()
        if fault == "truncated_frame":
            assert re.search(r"cannot read \S+/1\.dng", err), err[-3000:]
            assert re.search(r"sharpest \S+/[02]\.dng", err), err[-3000:]
        if fault == "warm_lamp":
            # The photo is grey, so the balance shows in the frame's tags: it must be the paper
            # as the lamp lights it (the page's own paper colour times 1.0, 0.8, 0.55), within
            # 5 % in each colour.
            burst = re.search(r"Post process (\S+) to", run.stdout()).group(1)
            neutral = as_shot_neutral(burst)
            lit = paper_colour(os.path.join(shared_pages, PAGE + ".jpg")) * (1.0, 0.8, 0.55)
            for got, want in zip(neutral, lit / lit[1]):
                assert abs(got / want - 1) <= 0.05, (neutral, lit / lit[1])
        words = read_words(photo, tmp_path)
        expected = page_words(shared_pages)
        assert len(words & expected) >= 0.5 * len(expected), sorted(words & expected)
        assert run.quit() == 0
    finally:
        run.close()
