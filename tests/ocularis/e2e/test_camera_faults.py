"""Camera faults the device emulator can make, met by the whole camera program.

(Missing configuration, missing or failing post-process script, and a reader that is absent or
gone have their tests in test_app_failures.py.)
"""
import os
import re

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
