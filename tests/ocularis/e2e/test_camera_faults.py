"""Camera faults the device emulator can make, met by the whole camera program.

(Missing configuration, missing or failing post-process script, and a reader that is absent or
gone have their tests in test_app_failures.py.)
"""
import pytest

from harness import Ocularis, wait_for


def take_photo(run):
    run.wait_ready()
    run.wait_cpu(6.5)  # requests before this much processor time are answered "not_ready"
    run.key("XF86AudioRaiseVolume")
    run.wait_message("procesando")
    wait_for(lambda: [m for m in run.messages() if m.startswith("/")], "the photo's path")


def test_a_dequeue_error_ends_the_program_with_its_message(desktop):
    run = Ocularis(desktop, extra_env={"QUIREL_EMU_DQBUF_ERROR": "10"})
    try:
        assert run.wait_exit() == 1
        assert "OCCamera: VIDIOC_DQBUF error 5, Input/output error" in run.stderr()
    finally:
        run.close()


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


@pytest.mark.parametrize("env,line", [
    ({"QUIREL_EMU_EINTR": "1"}, None),
    ({"QUIREL_EMU_PARTIAL_FRAMES": "5"}, None),
    ({"QUIREL_EMU_BLANK_FRAMES": "25"}, "Blank image limit reached, resulting capture may be blank"),
], ids=["eintr_everywhere", "half_filled_frames", "blank_frames_after_switch"])
def test_the_photo_is_taken_all_the_same(desktop, env, line):
    run = Ocularis(desktop, extra_env=env)
    try:
        take_photo(run)
        if line:
            assert line in run.stdout()
        assert run.quit() == 0
        assert run.messages()[-1] == "exit"
        assert "CRITICAL" not in run.stderr()
    finally:
        run.close()
