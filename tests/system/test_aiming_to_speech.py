"""Aiming by ear, camera to speech: the camera program guides the user to the page, takes the photo
itself, and `quirel-read --camera` reads it aloud.

The emulated camera sees a clean page lying on a table (the emulator's scene) from a pose a
scripted user sets through the pose FIFO. The page starts cut off at the left; the user moves only
as the camera's guidance says (read from its trace lines). With `auto-shutter` on no key is
pressed: the photo is taken when the page is in view, and then read.
"""
import os
import re
import subprocess
import threading

from character_error import cer
from harness import PATIENCE, wait_for
from spoken_page import page_truth, spoken_sentences

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("QUIREL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
PAGE = "d08_dr_ch1_bigprint"
CER_BOUND = 0.05
HINT = re.compile(r"^guidance: .* hint=(\w+)", re.M)


class ScriptedUser(threading.Thread):
    """Holds the phone: starts with the page cut off at the left and follows each hint in the
    camera's trace by the whole correction it asks for."""

    def __init__(self, fifo, trace):
        super().__init__(daemon=True)
        self.fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        self.trace = trace
        self.pose = dict(x=0.45, y=0.0, dist=1.8, tilt=0.0, shake=0.05)
        self.heard = []
        self.stop = threading.Event()
        self.write()

    def write(self):
        line = " ".join("%s=%g" % kv for kv in self.pose.items()) + "\n"
        os.write(self.fd, line.encode())

    def run(self):
        seen = 0
        while not self.stop.wait(0.1):
            try:
                with open(self.trace, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            hints = HINT.findall(text)
            for hint in hints[seen:]:
                if hint == "none" or self.heard[-1:] == [hint]:
                    continue
                self.heard.append(hint)
                moved = dict(self.pose)
                if hint in ("move_left", "move_right"):
                    moved["x"] = 0.0
                elif hint in ("move_up", "move_down"):
                    moved["y"] = 0.0
                elif hint in ("closer", "farther"):
                    moved["dist"] = 1.8
                elif hint == "tilt":
                    moved["tilt"] = 0.0
                elif hint == "hold_still":
                    moved["shake"] = 0.0
                if moved != self.pose:
                    self.pose = moved
                    self.write()
            seen = len(hints)

    def close(self):
        self.stop.set()
        self.join(5)
        os.close(self.fd)


def test_the_guided_photo_is_taken_by_itself_and_read_aloud(desktop, shared_pages, tmp_path):
    root = tmp_path / "root"
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp/wav"):
        (root / d).mkdir(parents=True)
    settings = tmp_path / "config" / "glib-2.0" / "settings"
    settings.mkdir(parents=True)
    (settings / "keyfile").write_text("[org/norvane/Ocularis]\nguidance=true\nauto-shutter=true\n")
    fifo = tmp_path / "pose"
    os.mkfifo(fifo)
    trace = tmp_path / "camera.err"
    # The camera program as the client starts it, its standard error kept where the user reads it.
    camera = tmp_path / "ocularis"
    camera.write_text('#!/bin/sh\ncd "$(dirname "$OCULARIS_BIN")" && '
                      'exec "$OCULARIS_BIN" "$@" 2>>"%s"\n' % trace)
    camera.chmod(0o755)
    out = tmp_path / "sentences"
    env = dict(desktop.env)
    env.update({
        "QUIREL_ROOT": str(root),
        "QUIREL_EMULATOR": os.environ["QUIREL_EMULATOR"],
        "QUIREL_EMU_SCENE": os.path.join(shared_pages, PAGE + ".clean.png"),
        "QUIREL_EMU_POSE_FIFO": str(fifo),
        "QUIREL_EMU_COMPATIBLE": "quirel,camera-emulator",
        "OCULARIS_GUIDANCE_TRACE": "1",
        "GSETTINGS_SCHEMA_DIR": os.environ["OCULARIS_SCHEMA_DIR"],
        "GSETTINGS_BACKEND": "keyfile",
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        "OMP_THREAD_LIMIT": "1",
        "PYTHONPATH": os.environ["QUIREL_MODULE_DIR"],
        "XDG_CACHE_HOME": str(root / "cache"),
    })
    user = ScriptedUser(str(fifo), str(trace))
    user.start()
    err_path = tmp_path / "client.err"
    with open(err_path, "w") as err:
        client = subprocess.Popen(
            [os.path.join(REPO, "scripts", "emulated-camera"), "/usr/bin/python3",
             os.path.join(REPO, "client", "quirel-read"), "--camera",
             "--camera-program", str(camera), "--no-play", "-o", str(out)],
            env=env, stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        # Done, or the photo failed: the client would wait for another press that never comes.
        wait_for(lambda: client.poll() is not None or "could not" in err_path.read_text(),
                 "the page read aloud", patience=PATIENCE * 10,
                 seen=lambda: err_path.read_text()[-2000:])
        stdout = client.stdout.read() if client.poll() is not None else ""
    finally:
        if client.poll() is None:
            client.kill()
        client.wait()
        client.stdout.close()
        user.close()
    log = err_path.read_text()
    assert client.returncode == 0, log[-4000:] + open(trace, errors="replace").read()[-2000:]

    # Guided, not pressed: the page was cut off, the user moved as told, the shot went off.
    assert "move_left" in user.heard, user.heard
    assert user.pose["x"] == 0.0, user.heard
    names = re.findall(r"camera: ([^:\n]+)", log)
    assert [n for n in names if n in ("taking the photo", "photo taken")] == \
        ["taking the photo", "photo taken"], log[-4000:]
    photo = re.search(r"camera: photo taken: (\S+)", log).group(1)
    assert photo == str(root / "var/quirel/picamera/last_foto.jpg")

    sentences = spoken_sentences(log, out)
    rate = cer(stdout, page_truth(shared_pages, PAGE))
    print("aimed photo to speech: hints %s, %d sentences, character error rate %.3f"
          % (user.heard, len(sentences), rate))
    assert rate <= CER_BOUND, stdout
