"""The user-interface side of a reading, as the phone's program does it.

The reader module keeps the interpreter lock for a whole page, so the module runs in a child
process while this process listens on the preview channel, where every finished sentence file
is announced as soon as it exists.
"""
import dataclasses
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

MESSAGE_SIZE = 13  # every page-reading message: "start_l--resi", "DDD_DDD.wav+0", "FINNNNNNNNNN!"
START = "start_l--resi"
END = "FINNNNNNNNNN!"
WAITING_LINE = "WRAPER:: Esperando conexiones a serever previa"
CONNECTED_LINE = "WRAPER:: Se conectó el cliente!!"

# Runs in the child: one session, one page. Argument order: photo, mode, lang, rotate, previa,
# voice, text output file. Waits for a line on standard input before reading, so that the
# preview client is connected when the first message goes out.
_CHILD = r"""
import sys
import libQuirelPhone
photo, mode, lang, rotate, previa, voice, out = sys.argv[1:8]
session = libQuirelPhone.Procesamiento()
if int(voice) != 0:
    session.set_tts_engine_and_voice(int(voice))
sys.stdout.flush()
sys.stdin.readline()
session.init(photo, int(mode), lang, int(rotate))
session.ocr(int(previa))
with open(out, "w", encoding="utf-8") as f:
    f.write(session.getOCRoutput())
"""


def root():
    return os.environ.get("QUIREL_ROOT", "")


def socket_path():
    return root() + "/var/quirel/unix_ipc/previa_unix"


def wav_dir():
    return root() + "/var/quirel/wav/"


def utt_dir():
    return root() + "/tmp/wav/"


def make_runtime_dirs():
    """The directories the module expects to exist (set-up makes them at their fixed places).

    The module makes the word-timing directory itself, but only its last level, so under a
    private root its parent is made here.
    """
    for d in (wav_dir(), os.path.dirname(socket_path()), os.path.dirname(utt_dir().rstrip("/"))):
        os.makedirs(d, exist_ok=True)


def file_clock(directory):
    """The file system's idea of now, in nanoseconds, as a file written in `directory` gets it.

    Sentence files keep their names from page to page, so a file whose modification time is
    older than this mark, taken before a page is read, is a leftover of an earlier page.
    """
    try:
        fd, path = tempfile.mkstemp(prefix=".quirel-mark-", dir=directory)
    except OSError:  # not ours to write in: the clock is close enough, pages take seconds
        return time.time_ns() - 1_000_000_000
    try:
        return os.fstat(fd).st_mtime_ns
    finally:
        os.close(fd)
        os.unlink(path)


@dataclasses.dataclass
class Announcement:
    message: str
    at: float  # seconds since the reading was started
    wav: str = ""  # full path of the announced file, if any
    existed: bool = False  # this reading's file was complete when the announcement arrived
    duration: float = 0.0  # seconds of audio in it


@dataclasses.dataclass
class SentenceFiles:
    """One spoken sentence of a page, as a book or any other keeper of the audio sees it."""
    name: str  # the announced file name, e.g. 000_001.wav
    wav: str = ""  # its audio, "" when missing, left over from an earlier page, or failed
    utt: str = ""  # its word timings, "" when the engine reported no words (or as above)


SPEAKING = re.compile(r"^ >>>> A SINTETIZAR: (\S+)\s*$")
ENGINE_FAILURE = re.compile(r"^ AUDIO_EVENT_FAILURE : -?\d+\s*$")


@dataclasses.dataclass
class Reading:
    text: str
    announcements: list
    returncode: int
    trace: str  # everything the module printed
    started: float  # monotonic time the reading was started
    since_ns: int = 0  # file-system time before the page was read (see file_clock)

    def unreadable_photo(self):
        """The module could not open the photo (it then reads an empty page)."""
        return "Error: pixs not made" in self.trace

    def failed_sentences(self):
        """Names of the sentence files whose synthesis the engine reported as failed."""
        failed, current = set(), None
        for line in self.trace.splitlines():
            m = SPEAKING.match(line)
            if m:
                current = m.group(1)
            elif current and ENGINE_FAILURE.match(line):
                failed.add(current)
        return failed

    def sentences(self):
        """The page's spoken sentences in order, with the files that belong to this reading."""
        failed = self.failed_sentences()
        result = []
        for a in self.announcements:
            name, _, _tag = a.message.partition("+")
            if not name.endswith(".wav"):
                continue  # start, end, or "Empty!!!!!!" (an empty text: nothing was spoken)
            s = SentenceFiles(name)
            if name not in failed:
                wav = wav_dir() + name
                utt = utt_dir() + name[:-4] + ".utt"
                if self._fresh(wav):
                    s.wav = wav
                    if self._fresh(utt):
                        s.utt = utt
            result.append(s)
        return result

    def _fresh(self, path):
        return modified_since(path, self.since_ns)


def modified_since(path, since_ns):
    try:
        return os.stat(path).st_mtime_ns >= since_ns
    except OSError:
        return False


def wav_duration(path):
    with wave.open(path) as w:
        return w.getnframes() / float(w.getframerate())


def connect_when_listening(path, timeout=30.0):
    """A client connection to the channel at `path`.

    The module announces its channel just before it starts listening, so a connection refused
    (or a socket file not yet there) right after the announcement is tried again, briefly.
    """
    deadline = time.monotonic() + timeout
    while True:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(path)
            return conn
        except (ConnectionRefusedError, FileNotFoundError):
            conn.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.01)


def _read_trace(stream, lines, events):
    for raw in iter(stream.readline, b""):
        line = raw.decode("utf-8", "replace")
        lines.append(line)
        stripped = line.rstrip("\r\n")
        if stripped.endswith(WAITING_LINE):
            events["waiting"].set()
        if stripped.endswith(CONNECTED_LINE):
            events["connected"].set()
    events["waiting"].set()
    events["connected"].set()


def read_page(photo, mode=2, lang="spa", rotate=1, previa=1, voice=0, on_announcement=None,
              python="/usr/bin/python3", timeout=900):
    """Reads one page in a child process and collects the preview channel's messages."""
    make_runtime_dirs()
    since_ns = file_clock(wav_dir())
    env = dict(os.environ)
    env.setdefault("OMP_THREAD_LIMIT", "1")
    fd, out = tempfile.mkstemp(prefix="quirel-text-")
    os.close(fd)
    child = subprocess.Popen(
        [python, "-c", _CHILD, str(photo), str(mode), lang, str(rotate), str(previa), str(voice),
         out],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = []
    events = {"waiting": threading.Event(), "connected": threading.Event()}
    reader = threading.Thread(target=_read_trace, args=(child.stdout, lines, events), daemon=True)
    reader.start()

    announcements = []
    conn = None
    try:
        events["waiting"].wait(timeout)
        if child.poll() is None:
            conn = connect_when_listening(socket_path())
            events["connected"].wait(timeout)
        started = time.monotonic()
        if child.poll() is None:
            child.stdin.write(b"go\n")
            child.stdin.flush()
        pending = b""
        while conn is not None:
            chunk = conn.recv(4096)
            if not chunk:
                break
            pending += chunk
            while len(pending) >= MESSAGE_SIZE:
                message = pending[:MESSAGE_SIZE].decode("utf-8", "replace")
                pending = pending[MESSAGE_SIZE:]
                a = Announcement(message, time.monotonic() - started)
                name, _, _tag = message.partition("+")
                if name.endswith(".wav"):
                    a.wav = wav_dir() + name
                    a.existed = modified_since(a.wav, since_ns)
                    if a.existed:
                        try:
                            a.duration = wav_duration(a.wav)
                        except (wave.Error, EOFError):
                            a.duration = 0.0
                announcements.append(a)
                if on_announcement:
                    on_announcement(a)
                if message == END:
                    conn.close()
                    conn = None
                    break
        child.wait(timeout)
    finally:
        if conn is not None:
            conn.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    reader.join(5)
    text = ""
    if os.path.exists(out):
        with open(out, encoding="utf-8") as f:
            text = f.read()
        os.unlink(out)
    return Reading(text, announcements, child.returncode, "".join(lines), started, since_ns)


def audio_player():
    """A command that plays a WAV file on this machine's sound device, or None."""
    if not (os.path.isdir("/dev/snd") and any(n.startswith("pcmC") for n in os.listdir("/dev/snd"))):
        if not os.environ.get("PULSE_SERVER") and not os.path.exists(
                "/run/user/%d/pulse/native" % os.getuid()):
            return None
    for player in ("paplay", "aplay"):
        path = shutil.which(player)
        if path:
            return [path, "-q"] if player == "aplay" else [path]
    return None


class InOrder:
    """Hands each added item, in the order added, to `handle` on a thread of its own, so that
    whoever adds never waits; finish() returns once the last one is handled."""

    def __init__(self, handle):
        self.handle = handle
        self.queue = []
        self.cond = threading.Condition()
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, item):
        with self.cond:
            self.queue.append(item)
            self.cond.notify()

    def finish(self):
        with self.cond:
            self.done = True
            self.cond.notify()
        self.thread.join()

    def _run(self):
        while True:
            with self.cond:
                while not self.queue and not self.done:
                    self.cond.wait()
                if not self.queue:
                    return
                item = self.queue.pop(0)
            self.handle(item)


class Player(InOrder):
    """Plays announced files one after another, in announcement order, off the listener."""

    def __init__(self, command):
        self.command = command
        super().__init__(self._play)

    def _play(self, path):
        subprocess.run(self.command + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def is_image(path):
    """Whether `path` starts like an image file the reader can open."""
    signatures = (b"\xff\xd8\xff", b"\x89PNG\r\n\x1a\n", b"II*\x00", b"MM\x00*", b"BM", b"GIF8",
                  b"P1", b"P2", b"P3", b"P4", b"P5", b"P6")
    with open(path, "rb") as f:
        head = f.read(16)
    if head.startswith(b"RIFF") and head[8:12] == b"WEBP":
        return True
    return any(head.startswith(s) for s in signatures)


def main_error(message):
    print("quirel-read: " + message, file=sys.stderr)
    return 2
