"""Quitting at any moment: the program ends cleanly and says "exit", every time."""
import os

from harness import Ocularis, wait_for

QUIT_RUNS = int(os.environ.get("OCULARIS_QUIT_RUNS", "50"))


def test_quitting_with_frames_in_flight(desktop):
    for i in range(QUIT_RUNS):
        run = Ocularis(desktop, settings={"guidance": False})
        try:
            run.wait_stdout("Initialized OpenGL")
            # The camera streams: frames are on their way through the IO and process threads.
            wait_for(lambda: run.streaming(), "the camera to stream")
            assert quit_by_action(run) == 0, f"run {i}: {run.stderr()[-2000:]}"
            assert run.messages() == ["exit"], (i, run.messages())
            assert "CRITICAL" not in run.stderr(), (i, run.stderr()[-2000:])
        finally:
            run.close()


def quit_by_action(run):
    """The quit action as the exit button and Ctrl+Q reach it, without looking for the window."""
    run.desktop.activate_action("quit")
    return run.wait_exit()
