"""Camera faults the device emulator can make, met by the whole camera program.

(Missing configuration, missing or failing post-process script, and a reader that is absent or
gone have their tests in test_app_failures.py.)
"""
from harness import Ocularis, wait_for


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
