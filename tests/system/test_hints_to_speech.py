"""Aiming by ear through the reference client: `quirel-read --camera` under the emulator's scene
speaks the camera's hint in the user's language while the page is framed."""
import os
import re
import signal
import subprocess

from harness import PATIENCE, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("QUIREL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
PAGE = "d08_dr_ch1_bigprint.clean.png"


def test_a_hint_is_spoken_in_the_users_language(desktop, shared_pages, tmp_path):
    root = tmp_path / "root"
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp/wav"):
        (root / d).mkdir(parents=True)
    fifo = str(tmp_path / "pose")
    os.mkfifo(fifo)
    env = dict(desktop.env)
    env.update({
        "QUIREL_ROOT": str(root),
        "QUIREL_EMULATOR": os.environ["QUIREL_EMULATOR"],
        "QUIREL_EMU_SCENE": os.path.join(shared_pages, PAGE),
        "QUIREL_EMU_POSE_FIFO": fifo,
        "QUIREL_EMU_COMPATIBLE": "quirel,camera-emulator",
        "GSETTINGS_SCHEMA_DIR": os.environ["OCULARIS_SCHEMA_DIR"],
        "GSETTINGS_BACKEND": "memory",
        "OMP_THREAD_LIMIT": "1",
        "PYTHONPATH": os.environ["QUIREL_MODULE_DIR"],
        "QUIREL_LOCALEDIR": os.path.join(os.path.dirname(os.environ["QUIREL_MODULE_DIR"]),
                                         "client", "locale"),
        "LANGUAGE": "es",
        "XDG_CACHE_HOME": str(root / "cache"),
    })
    # The phone held to the right of the page from the start: the page runs out at the left.
    keep = os.open(fifo, os.O_RDWR)
    os.write(keep, b"x=0.45\n")
    log = tmp_path / "client.log"
    with open(log, "w") as err:
        client = subprocess.Popen(
            [os.path.join(REPO, "scripts", "emulated-camera"), "/usr/bin/python3",
             os.path.join(REPO, "client", "quirel-read"), "--camera",
             "--camera-program", os.environ["OCULARIS_BIN"], "--no-play",
             "-o", str(tmp_path / "sentences")],
            env=env, stdout=subprocess.DEVNULL, stderr=err, process_group=0)
    try:
        said = lambda: re.search(r"said: move_left: Izquierda, ([\d.]+) s", log.read_text())
        found = wait_for(lambda: said() or client.poll() is not None,
                         "the hint spoken by the client", patience=PATIENCE * 4)
        assert found is not True and client.poll() is None, log.read_text()[-4000:]
        assert float(said().group(1)) > 0.2
        assert "camera: hint move_left" in log.read_text()
    finally:
        os.killpg(client.pid, signal.SIGINT)
        try:
            client.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            os.killpg(client.pid, signal.SIGKILL)
            client.wait()
        os.close(keep)
