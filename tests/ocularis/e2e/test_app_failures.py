"""What the program does when its surroundings fail: configuration, script, reader."""
import os
import re

import pytest

from harness import Ocularis, wait_for
from quirel.hints import PHRASES

FAILING_SCRIPT = "#!/bin/sh\necho 'postprocess: the raw developer broke' >&2\necho /nowhere/stale.jpg\nexit 3\n"
# Fails the first time, as a developer that ran out of memory once, then develops as usual.
FAILING_ONCE = """#!/bin/sh
if [ ! -e "$1/../failed-once" ]; then
    touch "$1/../failed-once"
    echo 'postprocess: out of memory' >&2
    exit 3
fi
exec "{develop}" "$@"
"""


def test_no_configuration_ends_before_any_window(desktop):
    run = Ocularis(desktop, config=False,
                   extra_env={"QUIREL_EMU_COMPATIBLE": "quirel,no-such-phone"})
    try:
        assert run.wait_exit() == 1
        assert "Could not find any config file" in run.stderr()
        assert "estoy en ON_REALIZe" not in run.stdout()
    finally:
        run.close()


def test_no_post_process_script_ends_with_its_message(desktop):
    run = Ocularis(desktop, script="none")
    try:
        assert run.wait_exit() == 1
        assert "Could not find any post-process script" in run.stderr()
    finally:
        run.close()


def take_photo(run):
    run.wait_ready()
    run.request_photo()


def said(run):
    """The channel's messages but the "not_ready" answers to presses that came too early, which a
    patient user's requests may get on a busy processor (they are tried again), and the aiming
    hints, which come and go with what the camera sees."""
    return [m for m in run.messages() if m != "not_ready" and m not in PHRASES]


def test_a_failing_post_process_step_says_so_and_frees_the_shutter(desktop):
    run = Ocularis(desktop, script=FAILING_SCRIPT)
    try:
        take_photo(run)
        run.wait_message("photo_failed")
        assert "the raw developer broke" in run.stderr()
        # The stale path the failed step printed is never announced, and the user may retry.
        run.request_photo()
        run.wait_message("photo_failed", 2)
        assert run.quit() == 0
        assert said(run) == ["procesando", "photo_failed", "procesando", "photo_failed", "exit"]
    finally:
        run.close()


def test_a_post_process_step_that_fails_once_gives_the_photo_at_the_second_press(desktop):
    develop = os.path.join(os.environ["OCULARIS_DATA_DIR"], "postprocess.sh")
    run = Ocularis(desktop, script=FAILING_ONCE.format(develop=develop))
    try:
        take_photo(run)
        run.wait_message("photo_failed")
        run.request_photo()
        assert run.wait_photo().endswith("/var/quirel/picamera/last_foto.jpg")
        assert said(run)[:3] == ["procesando", "photo_failed", "procesando"]
        assert run.quit() == 0
    finally:
        run.close()


@pytest.mark.parametrize("listener", ["none", "close"])
def test_without_a_reader_only_send_errors_are_printed(desktop, listener):
    run = Ocularis(desktop, listener=listener)
    try:
        take_photo(run)
        run.wait_stdout("EMPECE A CAPTURAR LA IMAGEN")
        # The photo goes on; its path cannot be delivered either.
        run.wait_stdout("EL FIN DEL ARCHIVO DE DIGO YO ENVIO MENSAJE")
        run.key("ctrl+q")
        assert run.wait_exit() == 0
        sends = re.findall(r"send\(\) failed: .*", run.stderr())
        # procesando, the path and exit at least; the program never died of SIGPIPE.
        assert len(sends) >= 3, run.stderr()
        if listener == "none":
            assert "connect() failed" in run.stderr()
        assert os.path.isfile(os.path.join(run.root, "var/quirel/picamera/last_foto.jpg"))
    finally:
        run.close()
