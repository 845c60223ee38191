"""The reading app's session without its window: each error a user can meet gives its message,
shown (and spoken), never a traceback."""
import errno
import os
import queue
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD, FONT, make_root, page_image
from quirel import book, messages
from quirel.session import Session


class Window:
    """What the window would show."""

    def __init__(self):
        self.shown = []  # (text, is an error)
        self.ended = []

    def show_message(self, text, error=False):
        self.shown.append((text, error))

    def errors(self):
        return [text for text, error in self.shown if error]

    def show_sentence(self, page, sentence):
        pass

    def show_progress(self, page, sentence):
        pass

    def show_pages(self, pages):
        pass

    def reading_ended(self, page):
        self.ended.append(page.number)

    def set_paused(self, paused):
        pass


class Player:
    """Plays nothing: every sentence is over as soon as it starts."""

    def __init__(self):
        self.on_end = None
        self.played = []

    def add(self, item):
        self.played.append(item)
        self.on_end(item, True)

    def cut(self):
        pass

    def pause(self):
        pass

    def resume(self):
        pass

    def position(self):
        return 0.0


@pytest.fixture
def session(monkeypatch, tmp_path):
    root = make_root()
    monkeypatch.setenv("QUIREL_ROOT", str(root))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("PYTHONPATH", str(BUILD / "libQuirelPhone"))
    monkeypatch.setenv("LANGUAGE", "en")
    posted = queue.Queue()
    window = Window()
    s = Session(window, Player(), post=lambda f, *a: posted.put((f, a)))

    def until(predicate, patience=600):
        """Runs what the session's threads hand back, as the window's main loop does."""
        deadline = time.monotonic() + patience
        while not predicate():
            try:
                f, a = posted.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("gave up waiting; shown: %r" % window.shown) from None
            f(*a)
        return True

    s.until, s.window = until, window
    yield s
    s.close()
    shutil.rmtree(root, ignore_errors=True)


def fake_camera(tmp_path, body):
    """A camera program that says `body`'s words on the camera channel and ends."""
    path = tmp_path / "ocularis"
    path.write_text("#!%s\n" % sys.executable + textwrap.dedent('''\
        import os, socket, sys, time
        c = socket.socket(socket.AF_UNIX)
        c.connect(os.environ.get("QUIREL_ROOT", "") + "/var/quirel/unix_ipc/ocularis")
        ''') + textwrap.dedent(body))
    path.chmod(0o755)
    return str(path)


def letter(tmp_path):
    """A short clean page of two sentences."""
    return page_image(tmp_path / "letter.png", ["Carta de prueba", "El gato come pescado. La casa",
                                                 "es grande."])


def read(session, photo):
    if not session.read_photo(str(photo)):
        return
    page = session.pages[-1]
    session.until(lambda: page.done and page.reading is not session.reader)


def camera(session, program):
    assert session.take_photo(program)
    session.until(lambda: not session.camera_busy)


def full_disk(session, tmp_path):
    """Saves a page read to a file system that has no room for it."""
    read(session, letter(tmp_path))
    full = tmp_path / "full"
    full.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(full)],
                      capture_output=True).returncode:
        pytest.skip("a small file system cannot be mounted here")
    try:
        (full / "filler").write_bytes(b"x" * 12000)
        session.save_book(str(full / "book.epub"))
    finally:
        subprocess.run(["umount", str(full)])


needs_font = pytest.mark.skipif(not os.path.exists(FONT), reason="DejaVu fonts not installed")


@needs_font
@pytest.mark.parametrize("case, kind", [
    ("not a photo", "not_an_image"),
    ("unreadable photo", "unreadable_photo"),
    ("no text", "no_text"),
    ("camera missing", "camera_missing"),
    ("camera fails", "camera_failed"),
    ("no photo after the shutter", "no_photo"),
    ("speech engine does not start", "engine"),
    ("disk full", "disk_full"),
    ("book path not writable", "book_path"),
])
def test_each_error_gives_its_message(session, tmp_path, monkeypatch, case, kind):
    if case == "not a photo":
        notes = tmp_path / "notes.jpg"
        notes.write_text("shopping list")
        read(session, notes)
    elif case == "unreadable photo":
        cut = tmp_path / "cut.jpg"
        with open(page_image(tmp_path / "whole.png", ["Hola"]), "rb") as f:
            whole = f.read()
        # A photo that starts as one and breaks off: the reader cannot decode it.
        cut.write_bytes(b"\xff\xd8\xff\xe0" + whole[:200])
        read(session, cut)
    elif case == "no text":
        read(session, page_image(tmp_path / "blank.png", []))
    elif case == "camera missing":
        monkeypatch.delenv("OCULARIS_BIN", raising=False)
        monkeypatch.setenv("PATH", str(tmp_path))
        camera(session, None)
    elif case == "camera fails":
        camera(session, fake_camera(tmp_path, "sys.exit(3)\n"))
    elif case == "no photo after the shutter":
        camera(session, fake_camera(tmp_path, 'c.send(b"procesando"); time.sleep(0.5)\n'))
    elif case == "speech engine does not start":
        monkeypatch.setenv("QUIREL_VTAPI_NO_ENGINE", "1")
        read(session, letter(tmp_path))
    elif case == "disk full":
        full_disk(session, tmp_path)
    elif case == "book path not writable":
        read(session, letter(tmp_path))
        session.save_book(str(tmp_path / "no" / "such" / "book.epub"))
    errors = session.window.errors()
    assert len(errors) == 1, session.window.shown
    assert errors[0].startswith(messages.error(kind)), errors
    if kind == "camera_failed":
        assert "status 3" in errors[0]


def test_a_page_is_played_to_its_end_and_kept(session, tmp_path):
    if not os.path.exists(FONT) or shutil.which("lame") is None:
        pytest.skip("needs DejaVu fonts and lame")
    read(session, letter(tmp_path))
    page = session.pages[0]
    session.until(lambda: session.window.ended == [1])
    # Every sentence played once, in order, from the page's own folder.
    assert [tag for _wav, tag in session.player.played] == [(1, i) for i in
                                                            range(len(page.sentences))]
    assert all(os.path.dirname(wav) == page.folder for wav, _tag in session.player.played)
    assert " ".join(s.shown_text() for s in page.sentences) == " ".join(page.text.split())
    assert messages.state("end_of_page") in [t for t, _e in session.window.shown]
    out = tmp_path / "page.epub"
    assert session.save_book(str(out))
    assert book.read_word_timings(page.sentences[0].utt)
    assert out.stat().st_size > 0 and not session.window.errors()


def test_disk_full_is_told_as_such(session, monkeypatch, tmp_path):
    # Wherever the disk fills up while the book is written.
    def no_room(*_a, **_k):
        raise book.BookError("cannot write: No space left on device") from OSError(
            errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(book.Book, "write", no_room)
    if shutil.which("lame") is None:
        pytest.skip("needs lame")
    session.pages.append(type("P", (), {"done": True, "text": "Hola.", "sentences": []})())
    assert not session.save_book(str(tmp_path / "b.epub"))
    assert session.window.errors() == [messages.error("disk_full")]


def test_read_along_marks_the_spoken_word_forward_only(tmp_path):
    from quirel import readalong
    words = [book.Word(0.0, "El"), book.Word(0.3, "niño"), book.Word(0.5, "y"),
             book.Word(0.7, "come"), book.Word(0.9, "peces")]
    raw = "El niño y\ncome peces."
    boxes = tmp_path / "000_000.box"
    # offset length x y w h, in characters of the sentence (counted in bytes, "y" would miss
    # its box: "ñ" is two) and pixels of the page image; "peces" has no box (the engine may
    # speak what the page does not show as one word).
    boxes.write_text("0 2 10 10 20 10\n3 4 35 12 40 10\n8 1 80 12 10 10\n10 4 10 40 40 10\n"
                     "bad line\n")
    marks = readalong.Marks.load(words, raw, str(boxes))
    first_line = (10, 10, 80, 12)
    cases = [(0.1, (10, 10), first_line), (0.4, (35, 12), first_line),
             (0.2, (35, 12), first_line),  # the playing position went back: the mark stays
             (0.6, (80, 12), first_line),
             (0.8, (10, 40), (10, 40, 40, 10)), (1.5, (10, 40), (10, 40, 40, 10))]
    for seconds, word_at, line in cases:
        word, line_box = marks.box_at(seconds)
        assert (word.x, word.y) == word_at, seconds
        assert (line_box.x, line_box.y, line_box.w, line_box.h) == line, seconds
    assert readalong.Marks.load(words, raw, str(tmp_path / "none.box")) is None
