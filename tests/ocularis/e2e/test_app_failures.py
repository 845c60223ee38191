"""What the program does when its surroundings fail: configuration, script, reader."""
import os
import re

import pytest

from harness import Ocularis, wait_for

FAILING_SCRIPT = "#!/bin/sh\necho 'postprocess: the raw developer broke' >&2\necho /nowhere/stale.jpg\nexit 3\n"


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


def test_a_failing_post_process_step_announces_no_photo(desktop):
    run = Ocularis(desktop, script=FAILING_SCRIPT)
    try:
        take_photo(run)
        run.wait_message("procesando")
        wait_for(lambda: "no photo" in run.stderr(), "the failure report")
        assert "the raw developer broke" in run.stderr()
        assert run.quit() == 0
        assert run.messages() == ["procesando", "exit"]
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
