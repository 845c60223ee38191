"""Reading one page, as the phone's user-interface program does it.

The reader module keeps the interpreter lock for a whole page, so it runs in a child process
(`quirel.host`) while this process listens on the preview channel, where every finished sentence
file is announced as soon as it exists. The module gives every page the same file names
("%03i_%03i.wav"), so each announced sentence is moved at once into the page's own folder
($XDG_CACHE_HOME/quirel/pages/NNN/): whatever plays, keeps or shows it later uses that copy,
which the next page cannot rewrite.
"""
import dataclasses
import errno
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import wave

from quirel import paths, preview
from quirel.host import HostError, ModuleHost
from quirel.inorder import InOrder  # noqa: F401 - the client's in-order worker, as before
from quirel.paths import make_runtime_dirs, root, utt_dir, wav_dir  # noqa: F401
from quirel.preview import (CONNECTED_LINE, END, MESSAGE_SIZE, START,  # noqa: F401
                            WAITING_LINE, connect_when_listening)

VOICES = ("alba", "francisco", "julie", "james")  # the module's voice indices, in order


def socket_path():
    return paths.preview_socket()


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


def new_page_dir(base=None):
    """A fresh, private folder for the next page: pages/001, pages/002, ..."""
    base = base or paths.pages_dir()
    os.makedirs(base, mode=0o700, exist_ok=True)
    numbers = [int(n) for n in os.listdir(base) if n.isdigit()]
    number = max(numbers, default=0) + 1
    while True:
        path = os.path.join(base, "%03d" % number)
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:  # another reader took it meanwhile
            number += 1


def take_file(source, folder):
    """Moves `source` into `folder` (copying across file systems); its new path, or "" when
    there is no such file. A link is never followed: only a regular file is taken."""
    try:
        st = os.lstat(source)
    except OSError:
        return ""
    if not os.path.isfile(source) or os.path.islink(source):
        return ""
    target = os.path.join(folder, os.path.basename(source))
    try:
        os.rename(source, target)
        return target
    except OSError as e:
        if e.errno != errno.EXDEV:
            return ""
    try:
        fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return ""
    with os.fdopen(fd, "rb") as src, open(target, "wb") as dst:
        shutil.copyfileobj(src, dst)
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
    try:
        os.unlink(source)
    except OSError:
        pass
    return target


@dataclasses.dataclass
class Announcement:
    message: str
    at: float  # seconds since the reading was started
    wav: str = ""  # the page folder's copy of the announced file, if any
    existed: bool = False  # this reading's file was complete when the announcement arrived
    duration: float = 0.0  # seconds of audio in it
    utt: str = ""  # the page folder's copy of its word timings, if any
    box: str = ""  # the page folder's copy of its word boxes, if any
    index: int = -1  # the sentence's place in the page (0, 1, ...); -1 for other messages


@dataclasses.dataclass
class SentenceFiles:
    """One spoken sentence of a page, as a book or any other keeper of the audio sees it."""
    name: str  # the announced file name, e.g. 000_001.wav
    wav: str = ""  # its audio, "" when missing, left over from an earlier page, or failed
    utt: str = ""  # its word timings, "" when the engine reported no words (or as above)


SPEAKING = re.compile(r"^ >>>> A SINTETIZAR: (\S+)\s*$")
ENGINE_FAILURE = re.compile(r"^ AUDIO_EVENT_FAILURE : -?\d+\s*$")


def failed_in(trace):
    """Names of the sentence files whose synthesis the engine reported as failed."""
    failed, current = set(), None
    for line in trace.splitlines():
        m = SPEAKING.match(line)
        if m:
            current = m.group(1)
        elif current and ENGINE_FAILURE.match(line):
            failed.add(current)
    return failed


@dataclasses.dataclass
class Reading:
    text: str
    announcements: list
    returncode: int
    trace: str  # everything the module printed
    started: float  # monotonic time the reading was started
    since_ns: int = 0  # file-system time before the page was read (see file_clock)
    page_dir: str = ""  # the page's own folder
    stopped: bool = False  # ended by stop() before the end of the page
    page_image: str = ""  # the prepared page image (grey PNG) in the page folder, if written

    def unreadable_photo(self):
        """The module could not open the photo (it then reads an empty page)."""
        return "Error: pixs not made" in self.trace

    def failed_sentences(self):
        return failed_in(self.trace)

    def sentences(self):
        """The page's spoken sentences in order, with the files that belong to this reading."""
        failed = self.failed_sentences()
        result = []
        for a in self.announcements:
            name = preview.sentence_file(a.message)
            if not name:
                continue  # start, end, or "Empty!!!!!!" (an empty text: nothing was spoken)
            s = SentenceFiles(name)
            if name not in failed and a.existed:
                s.wav = a.wav
                s.utt = a.utt
            result.append(s)
        return result


def modified_since(path, since_ns):
    try:
        return os.stat(path).st_mtime_ns >= since_ns
    except OSError:
        return False


def wav_duration(path):
    with wave.open(path) as w:
        return w.getnframes() / float(w.getframerate())


PAGE_IMAGE = "page.png"  # the prepared page, as the module writes it beside the word timings


class PageReader:
    """Reads one page in a child process; `run()` returns the Reading, `stop()` (from any
    thread) ends the child and the reading at once."""

    def __init__(self, photo, mode=3, lang="spa", rotate=1, previa=1, voice=0,
                 on_announcement=None, on_line=None, timeout=900, page_dir=None,
                 module_path=None):
        self.photo, self.mode, self.lang, self.rotate = str(photo), mode, lang, rotate
        self.previa, self.voice, self.timeout = previa, voice, timeout
        self.on_announcement, self.on_line = on_announcement, on_line
        self.page_dir = page_dir
        self.module_path = module_path
        self.host = None
        self.conn = None
        self.stopped = False
        self.lock = threading.Lock()

    def stop(self):
        with self.lock:
            self.stopped = True
            host, conn = self.host, self.conn
        if conn is not None:
            try:
                conn.shutdown(2)
            except OSError:
                pass
        if host is not None:
            host.kill()

    def _check(self, outcome, what):
        if "error" in outcome and not self.stopped:
            raise HostError("%s: %s" % (what, outcome.get("message", outcome["error"])))

    def run(self):
        make_runtime_dirs()
        page_dir = self.page_dir or new_page_dir()
        since_ns = file_clock(wav_dir())
        with self.lock:
            if self.stopped:
                return Reading("", [], -9, "", time.monotonic(), since_ns, page_dir, True)
            self.host = host = ModuleHost(module_path=self.module_path, on_line=self.on_line)
        announcements, text, started = [], "", time.monotonic()
        conn = None
        try:
            host.send("new", "s", "Procesamiento")
            if host.wait_for_line(WAITING_LINE, self.timeout):
                conn = connect_when_listening(socket_path())
                with self.lock:
                    self.conn = conn
                host.wait_for_line(CONNECTED_LINE, self.timeout)
            self._check(host.result(self.timeout), "the reader did not start")
            if self.voice:
                self._check(host.call("s", "set_tts_engine_and_voice", self.voice),
                            "the voice")
            started = time.monotonic()
            host.send("call", "s", "init", [self.photo, self.mode, self.lang, self.rotate])
            host.send("call", "s", "ocr", [self.previa])
            if conn is not None:
                conn.settimeout(self.timeout)
                sentence = 0
                for message in preview.messages(conn):
                    a = Announcement(message, time.monotonic() - started)
                    name = preview.sentence_file(message)
                    if name:
                        a.index = sentence
                        sentence += 1
                        self._keep(a, name, page_dir, since_ns)
                    announcements.append(a)
                    if self.on_announcement:
                        self.on_announcement(a)
            self._check(host.result(self.timeout), "the page could not be prepared")
            self._check(host.result(self.timeout), "the page could not be read")
            outcome = host.call("s", "getOCRoutput", timeout=self.timeout)
            self._check(outcome, "the text could not be had")
            text = outcome.get("value", "")
            host.close()
        except (HostError, OSError) as e:
            if not self.stopped:
                host.kill()
                host.lines.append("quirel: %s\n" % e)
        finally:
            if conn is not None:
                conn.close()
            host.kill()
        image = os.path.join(page_dir, PAGE_IMAGE)
        if not os.path.exists(image) and modified_since(utt_dir() + PAGE_IMAGE, since_ns):
            take_file(utt_dir() + PAGE_IMAGE, page_dir)
        return Reading(text, announcements, host.proc.returncode, host.trace, started, since_ns,
                       page_dir, self.stopped, image if os.path.exists(image) else "")

    def _keep(self, a, name, page_dir, since_ns):
        """Moves the announced sentence's files into the page folder before anything else can
        rewrite them."""
        stem = name[:-4]
        source = wav_dir() + name
        a.existed = modified_since(source, since_ns)
        if a.existed:
            a.wav = take_file(source, page_dir)
            a.existed = bool(a.wav)
            if a.wav:
                try:
                    a.duration = wav_duration(a.wav)
                except (wave.Error, EOFError, OSError):
                    a.duration = 0.0
        for kind in ("utt", "box"):
            source = utt_dir() + stem + "." + kind
            if a.existed and modified_since(source, since_ns):
                setattr(a, kind, take_file(source, page_dir))
        image = utt_dir() + PAGE_IMAGE
        if not os.path.exists(os.path.join(page_dir, PAGE_IMAGE)) and modified_since(image,
                                                                                    since_ns):
            take_file(image, page_dir)


def read_page(photo, mode=2, lang="spa", rotate=1, previa=1, voice=0, on_announcement=None,
              timeout=900, on_line=None, page_dir=None):
    """Reads one page in a child process and collects the preview channel's messages."""
    return PageReader(photo, mode, lang, rotate, previa, voice, on_announcement, on_line,
                      timeout, page_dir).run()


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
