"""Odd configurations: the program keeps working and ends cleanly with "exit"."""
import subprocess

from harness import Ocularis, wait_for

DEVICE = "[device]\nmake = Quirel\nmodel = Camera Emulator\n"


def config_dir(tmp_path, text):
    d = tmp_path / "config"
    d.mkdir(exist_ok=True)
    (d / "quirel,camera-emulator.ini").write_text(text)
    return str(d)


def quit_by_action(run):
    """The quit action as the exit button and Ctrl+Q reach it, without looking for the window."""
    run.desktop.activate_action("quit")
    return run.wait_exit()


def test_a_configuration_without_cameras_keeps_working(desktop, tmp_path, monkeypatch):
    monkeypatch.setenv("OCULARIS_CONFIG_DIR", config_dir(tmp_path, DEVICE))
    run = Ocularis(desktop)
    try:
        run.wait_stdout("estoy en ON_REALIZe")
        run.wait_stdout("Initialized OpenGL")
        run.window = wait_for(run._find_window, "the window")
        run.cpu_at_ready = run.cpu_seconds()
        run.click(720, 80)
        # Without a camera the program idles, so it never gets ready; it must not crash on the
        # requests it answers, nor on choosing "the next camera" of none.
        run.key("XF86AudioRaiseVolume")
        run.wait_message("not_ready")
        run.desktop.activate_action("switch-camera")
        run.desktop.activate_action("capture")
        run.wait_message("not_ready", 2)
        assert quit_by_action(run) == 0, run.stderr()[-2000:]
        assert run.messages()[-1] == "exit"
    finally:
        run.close()


def test_without_gl_the_photo_is_still_taken(desktop):
    # GDK refuses every GL context: no preview, but the burst is written and developed.
    run = Ocularis(desktop, extra_env={"GDK_DEBUG": "gl-disable"})
    try:
        run.wait_stdout("estoy en ON_REALIZe")
        run._wait(lambda: "OpenGL context" in run.stdout(), "the GL context's failure")
        assert "Initialized OpenGL" not in run.stdout()
        run.window = run._wait(run._find_window, "the window")
        run.cpu_at_ready = run.cpu_seconds()
        run.request_photo()
        photo = run.wait_photo()
        assert "Making thumbnail" not in run.stdout()
        assert photo.endswith("/var/quirel/picamera/last_foto.jpg")
        assert quit_by_action(run) == 0
    finally:
        run.close()


def test_a_second_launch_shows_the_running_window(desktop):
    run = Ocularis(desktop, settings={"guidance": False})
    try:
        run.wait_ready()
        second = subprocess.run([run.proc.args[0]], cwd=run.cwd, env=run.env, capture_output=True,
                                text=True, timeout=120)
        assert second.returncode == 0, second.stderr
        # The running instance was asked to activate again and kept its one window and pipelines.
        assert run.proc.poll() is None
        assert run.stdout().count("estoy en ON_REALIZe") == 1
        assert run.stdout().count("Found postprocessor script") == 1
        assert quit_by_action(run) == 0
        assert run.messages() == ["exit"]
    finally:
        run.close()
