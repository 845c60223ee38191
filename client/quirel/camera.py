"""The camera side of the user-interface program: the camera channel and the camera program.

The interface program owns the listening end of the camera channel. It starts `ocularis`, which
connects once and reports every step as a short unframed message ("not_ready", "procesando",
"already_proc", "focusing", "light", "exit", "photo_failed") and finally the developed photo's
path. Each event is
spoken to the user with the reader module's short-text speech; the photo then goes to the reader.
"""
import dataclasses
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time

from quirel import client as quirel_client
from quirel import hints, i18n, paths
from quirel.speech import Speaker  # noqa: F401 - the camera flow speaks with it

MESSAGES = ("not_ready", "procesando", "already_proc", "focusing", "light", "exit", "photo_failed")
# Aiming hints, sent while the page is being framed (when the camera's guidance is on). "ready"
# comes after "not_ready" so that the longer word is matched first.
HINTS = ("move_left", "move_right", "move_up", "move_down", "closer", "farther", "tilt",
         "hold_still", "too_dark", "glare", "no_page", "ready")
# What the user hears for each event.
SPOKEN = {
    "not_ready": "La cámara todavía no está lista.",
    "procesando": "Tomando la foto. No mueva el teléfono.",
    "already_proc": "La foto ya se está tomando.",
    "focusing": "Enfocando.",
    "light": "Luz.",
    "exit": "Cámara cerrada.",
    "photo_failed": "No se pudo tomar la foto. Inténtelo otra vez.",
    "photo": "Foto tomada. Leyendo la página.",
}
# What the terminal shows for each event.
SHOWN = {
    "not_ready": "the camera is not ready yet",
    "procesando": "taking the photo",
    "already_proc": "the photo is already being taken",
    "focusing": "focusing",
    "light": "light switched",
    "exit": "the camera program has closed",
    "photo_failed": "the photo could not be taken; press again",
    "photo": "photo taken",
}
PATH = re.compile(r"/.*?\.(?:jpe?g|png|tiff?|dng)", re.IGNORECASE)
_ANY = re.compile("(" + "|".join(MESSAGES + HINTS) + ")|(" + PATH.pattern + ")", re.IGNORECASE)

def channel_path():
    return paths.camera_socket()


def split_messages(data):
    """(messages, rest): the known words and photo paths at the start of `data`, in order, and
    the bytes not yet understood (a message still arriving)."""
    text = data.decode("utf-8", "replace")
    found = []
    pos = 0
    while pos < len(text):
        m = _ANY.search(text, pos)
        if m is None or m.start() != pos:
            # Bytes that are no message at all are skipped up to the next one that is.
            if m is None:
                break
            pos = m.start()
            continue
        found.append(m.group(0))
        pos = m.end()
    return found, text[pos:].encode("utf-8")


class Listener:
    """The listening end of the camera channel: one client, its messages as they come."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)  # left by an earlier run
        except FileNotFoundError:
            pass
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        os.chmod(path, 0o600)
        self.server.listen(1)
        self.server.settimeout(0.2)
        self.conn = None
        self.pending = b""

    def accept(self, alive):
        """Waits for the camera program to connect while `alive()`; False if it never did."""
        while self.conn is None:
            try:
                self.conn, _ = self.server.accept()
                self.conn.settimeout(0.2)
            except socket.timeout:
                if not alive():
                    return False
        return True

    def messages(self, alive):
        """Yields each message; ends when the camera program closes the channel or has gone."""
        while True:
            try:
                chunk = self.conn.recv(4096)
            except socket.timeout:
                if not alive():
                    chunk = b""
                else:
                    # A path whose end has not come yet is complete once the channel is quiet.
                    if self.pending and PATH.fullmatch(self.pending.decode("utf-8", "replace")):
                        yield self.pending.decode("utf-8", "replace")
                        self.pending = b""
                    continue
            if not chunk:
                found, rest = split_messages(self.pending)
                yield from found
                return
            self.pending += chunk
            found, self.pending = split_messages(self.pending)
            # A path may run on into the next message; keep the last one back until it is clear.
            if found and PATH.fullmatch(found[-1]) and not self.pending:
                self.pending = found.pop().encode("utf-8")
            yield from found

    def close(self):
        for s in (self.conn, self.server):
            if s is not None:
                s.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


@dataclasses.dataclass
class CameraRun:
    program: list
    cwd: str
    env: dict
    scratch: str = ""  # a working directory made for the run, removed after


def find_camera(explicit=None):
    """How to start the camera program: the given one, $OCULARIS_BIN, or `ocularis` on PATH."""
    env = dict(os.environ)
    binary = explicit or os.environ.get("OCULARIS_BIN") or shutil.which("ocularis")
    if not binary or not os.access(binary, os.X_OK) or os.path.isdir(binary):
        return None
    binary = os.path.abspath(binary)
    bindir = os.path.dirname(binary)
    if not os.path.isfile(os.path.join(bindir, "data", "postprocess.sh")):
        return CameraRun([binary], os.getcwd(), env)  # installed: it finds its own files
    # Not installed: the program looks for "./data/postprocess.sh" and "config/<device>.ini" in
    # its working directory, and for its settings schema beside it.
    schemas = os.path.join(bindir, "schemas")
    if "GSETTINGS_SCHEMA_DIR" not in env and os.path.isdir(schemas):
        env["GSETTINGS_SCHEMA_DIR"] = schemas
    return CameraRun([binary], bindir, env)


def tool_env(env):
    """The environment for the desktop tools the client runs: a camera emulator preloaded into
    the camera program is kept out of them (it answers requests they make too)."""
    env = dict(env)
    env.pop("LD_PRELOAD", None)
    return env


def quit_camera(proc, env, patience=20):
    """Asks the camera program to quit as its exit button does; ends it if it does not."""
    if proc.poll() is not None:
        return
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.norvane.Ocularis",
                    "--object-path", "/org/norvane/Ocularis", "--method",
                    "org.gtk.Actions.Activate", "quit", "[]", "{}"],
                   env=tool_env(env), capture_output=True, timeout=patience)
    try:
        proc.wait(patience)
    except subprocess.TimeoutExpired:
        proc.terminate()
        try:
            proc.wait(patience)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def take_photo(on_event, camera=None, timeout=600):
    """Starts the camera program and waits for its photo.

    `on_event(kind, text)` is called for every message ("photo" with the path for the photo).
    Returns (photo path or None, camera process, its output lines, quit function).
    """
    run = find_camera(camera)
    if run is None:
        raise FileNotFoundError("the camera program ocularis was not found (build it, or give "
                                "--camera-program)")
    listener = Listener(channel_path())
    output = []
    proc = subprocess.Popen(run.program, cwd=run.cwd, env=run.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)

    def collect():
        for raw in iter(proc.stdout.readline, b""):
            output.append(raw.decode("utf-8", "replace"))

    reader = threading.Thread(target=collect, daemon=True)
    reader.start()
    photo = None
    deadline = time.monotonic() + timeout
    alive = lambda: proc.poll() is None and time.monotonic() < deadline  # noqa: E731
    if listener.accept(alive):
        for message in listener.messages(alive):
            if message.startswith("/"):
                photo = message
                on_event("photo", message)
                break
            on_event(message, message)
            if message == "exit":
                break

    def finish():
        quit_camera(proc, run.env)
        # Whatever the camera says while it closes ("exit") is spoken too.
        if listener.conn is not None and photo is not None:
            for message in listener.messages(lambda: proc.poll() is None):
                on_event(message, message)
        listener.close()
        reader.join(5)
        if run.scratch:
            shutil.rmtree(run.scratch, ignore_errors=True)
        return proc.returncode

    return photo, proc, output, finish


class EventVoice(quirel_client.InOrder):
    """Shows each camera event at once and speaks it on a thread of its own, so that the channel
    is never kept waiting while a text is synthesised."""

    def __init__(self, speaker, player, stream=sys.stderr, clock=time.monotonic):
        self.speaker = speaker
        self.player = player
        self.stream = stream
        self.clock = clock
        self.started = time.monotonic()
        super().__init__(self._speak)

    def _print(self, line):
        print("[%5.1fs] %s" % (time.monotonic() - self.started, line), file=self.stream,
              flush=True)

    def __call__(self, kind, text):
        if kind in hints.PHRASES:
            self._print("camera: hint %s" % kind)
            self.add(hints.Hint(kind, self.clock))
            return
        shown = SHOWN.get(kind, "message %r" % text)
        self._print("camera: %s%s" % (shown, ": " + text if kind == "photo" else ""))
        if kind in SPOKEN:
            self.add(kind)

    def _speak(self, item):
        if isinstance(item, hints.Hint):
            # A hint that waited too long behind other speech no longer fits the pose.
            if not item.fresh(self.clock):
                self._print("dropped: %s, stale" % item.word)
                return
            kind, text = item.word, hints.phrase(item.word)
        else:
            kind, text = item, SPOKEN[item]
        wav = self.speaker.say(text) if self.speaker else None
        if not wav:
            self._print("said: nothing (no speech): %s" % kind)
            return
        try:
            seconds = quirel_client.wav_duration(wav)
        except Exception:  # noqa: BLE001 - an unfinished file is reported, not fatal
            seconds = 0.0
        self._print("said: %s: %s, %.2f s" % (kind, text, seconds))
        if self.player:
            self.player.add(wav)


def photo_for_reading(camera=None, voice=0, player=None):
    """The camera half of `quirel-read --camera`: the photo's path (None if none was taken) and
    a function that returns the camera's exit status once it has closed. Once the photo is there
    the camera is closed in the background while the page is read."""
    i18n.setup()  # the aiming hints are spoken in the user's language
    speaker = Speaker(voice)
    on_event = EventVoice(speaker, player)
    print("Starting the camera; press volume-up or the photo button to take the photo ...",
          file=sys.stderr, flush=True)
    try:
        photo, proc, output, finish = take_photo(on_event, camera)
    except FileNotFoundError as e:
        on_event.finish()
        speaker.close()
        print("quirel-read: %s" % e, file=sys.stderr)
        return None, lambda: 2
    if photo is None:
        status = finish()
        on_event.finish()
        speaker.close()
        tail = "".join(output[-8:])
        print("quirel-read: the camera program ended (status %s) without a photo:\n%s" %
              (status, tail), file=sys.stderr)
        return None, lambda: status

    result = []

    def close():
        result.append(finish())
        on_event.finish()
        speaker.close()

    closing = threading.Thread(target=close)
    closing.start()

    def wait():
        closing.join()
        return result[0] if result else None

    return photo, wait
