"""The app's reading session, apart from its window: pages read, the sentence being played,
the controls, and everything the user is told.

Every method runs on the caller's (the window's) thread. Work that takes time — reading a page,
speaking a notice, playing — runs on threads of its own, whose results come back through
`post(function, *args)`, which the window sets to its main loop (tests call them directly).
"""
import dataclasses
import errno
import os
import threading

from quirel import book as book_module
from quirel import camera, client, hints, messages, readalong
from quirel.inorder import InOrder
from quirel.preview import END


@dataclasses.dataclass
class Sentence:
    index: int
    name: str
    wav: str = ""
    utt: str = ""
    box: str = ""
    duration: float = 0.0
    text: str = ""  # as shown: the spoken text, spaces made single
    raw: str = ""  # as the module spoke it (word boxes count characters in it)
    failed: bool = False
    waited: int = 0  # times its play was put off for its text
    _words: list = None
    _marks: object = None

    def words(self):
        """The engine's word events of this sentence, as (time, word) in spoken order."""
        if self._words is None:
            try:
                self._words = book_module.read_word_timings(self.utt) if self.utt else []
            except OSError:
                self._words = []
        return self._words

    def shown_text(self):
        return self.text or " ".join(w.text for w in self.words())

    def marks(self):
        """Where each spoken word lies on the page image (read-along), or None."""
        if self._marks is None:
            self._marks = readalong.Marks.load(self.words(), self.raw, self.box) or False
        return self._marks or None


@dataclasses.dataclass
class Page:
    number: int
    photo: str
    folder: str = ""
    sentences: list = dataclasses.field(default_factory=list)
    text: str = ""
    done: bool = False
    failed_notice: bool = False
    ended: bool = False  # its end was told
    error: str = ""
    image: str = ""  # the prepared page image, when the module wrote one
    reading: object = None
    texts: dict = dataclasses.field(default_factory=dict)  # sentence name -> (shown, raw)


class Session:
    """One person's reading session. `ui` receives what the window shows:

    - ui.show_message(text, error=False): a state or an error, shown (and spoken here)
    - ui.show_sentence(page, sentence): the sentence now played (None: none)
    - ui.show_progress(page, sentence): the progress line changed
    - ui.show_pages(pages): the list of pages read changed
    - ui.reading_ended(page): the page's playback has ended
    - ui.set_paused(paused): the pause control's state
    """

    def __init__(self, ui, player, speaker=None, post=None, voice=0, mode=3, lang="spa",
                 spoken=True, reader=client.PageReader):
        self.ui = ui
        self.player = player
        self.speaker = speaker
        self.post = post or (lambda f, *a: f(*a))
        self.voice, self.mode, self.lang = voice, mode, lang
        self.spoken = spoken
        self.reader_class = reader
        self.pages = []
        self.page = None  # the page being played
        self.cursor = -1  # index of the sentence being played (or waited for)
        self.paused = False
        self.playing = None  # (page number, index) of the sentence in the player
        self.reader = None
        self.camera_busy = self.camera_taking = False
        self.notices = InOrder(self._speak_notice)
        self.lock = threading.Lock()
        player.on_end = lambda item, completed: self.post(self._played, item, completed)

    # ------------------------------------------------------------------ telling the user
    def tell(self, text, error=False):
        self.ui.show_message(text, error)
        if self.spoken and self.speaker is not None:
            self.notices.add(text)

    def _speak_notice(self, text):
        if isinstance(text, hints.Hint):
            # A hint that waited too long behind other speech no longer fits the pose.
            if not text.fresh():
                return
            text = hints.phrase(text.word)
        wav = self.speaker.say(text) if self.speaker else None
        if wav:
            self.post(self._queue_notice, wav)

    def _queue_notice(self, wav):
        self.player.add((wav, None))

    def fail(self, kind, detail=""):
        self.tell(messages.error(kind, detail), error=True)

    # ------------------------------------------------------------------ reading a page
    def read_photo(self, photo):
        """Starts reading `photo` as the next page; False (with the error told) when it cannot
        be read at all."""
        photo = os.path.abspath(photo)
        try:
            if not os.path.isfile(photo) or not client.is_image(photo):
                self.fail("not_an_image", os.path.basename(photo))
                return False
        except OSError:
            self.fail("unreadable_photo", os.path.basename(photo))
            return False
        self.stop(quiet=True)
        page = Page(len(self.pages) + 1, photo)
        self.pages.append(page)
        self.page, self.cursor, self.paused = page, 0, False
        self.player.resume()
        self.tell(messages.state("reading", page.number))
        self.ui.show_pages(self.pages)
        self.ui.show_sentence(page, None)
        self.ui.show_progress(page, None)
        reader = self.reader_class(
            photo, mode=self.mode, lang=self.lang, voice=self.voice,
            on_announcement=lambda a: self.post(self._announced, page, a),
            on_line=TraceTexts(lambda name, raw: self.post(self._sentence_text, page, name,
                                                           raw)))
        page.reading = reader
        self.reader = reader
        threading.Thread(target=self._read, args=(page, reader), daemon=True).start()
        return True

    def _read(self, page, reader):
        try:
            reading = reader.run()
        except Exception as e:  # noqa: BLE001 - told to the user, never a traceback
            reading = None
            detail = str(e)
        else:
            detail = ""
        self.post(self._page_read, page, reading, detail)

    def _announced(self, page, a):
        if a.index < 0:
            if a.message == END:
                page.done = True  # the text comes with the end of the reading
            return
        sentence = Sentence(a.index, client.preview.sentence_file(a.message), a.wav, a.utt,
                            a.box, a.duration)
        sentence.failed = not a.existed or a.duration <= 0
        sentence.text, sentence.raw = page.texts.get(sentence.name, ("", ""))
        if page.folder == "" and a.wav:
            page.folder = os.path.dirname(a.wav)
        if not page.image and page.folder:
            # The prepared page comes with the first sentence: the words' boxes point into it,
            # not into the photo.
            image = os.path.join(page.folder, client.PAGE_IMAGE)
            if os.path.isfile(image):
                page.image = image
        page.sentences.append(sentence)
        self.ui.show_progress(page, self._current())
        if page is self.page and self.playing is None and not self.paused:
            self._play_cursor()

    def _sentence_text(self, page, name, raw):
        text = " ".join(raw.split())
        page.texts[name] = (text, raw)
        for s in page.sentences:
            if s.name == name and not s.text:
                s.text, s.raw = text, raw
                if page is self.page and s.index == self.cursor:
                    self.ui.show_sentence(page, s)

    def _page_read(self, page, reading, detail):
        if page.reading is self.reader:
            self.reader = None
        page.done = True
        if reading is None:
            page.error = "reader"
            self.fail("reader", detail)
            return
        page.folder = reading.page_dir
        page.image = reading.page_image
        page.text = reading.text
        failed = reading.failed_sentences()
        for s in page.sentences:
            if s.name in failed:
                s.failed = True
        if reading.stopped:
            return
        if reading.unreadable_photo():
            page.error = "unreadable_photo"
            self.fail("unreadable_photo", os.path.basename(page.photo))
        elif engine_failed(reading.trace):
            page.error = "engine"
            self.fail("engine")
        elif reading.returncode != 0:
            page.error = "reader"
            self.fail("reader", "status %s" % reading.returncode)
        elif not page.text.strip():
            page.error = "no_text"
            self.fail("no_text")
        self.ui.show_progress(page, self._current())
        self.ui.show_pages(self.pages)
        if page is self.page and self.playing is None and not self.paused:
            self._play_cursor()

    # ------------------------------------------------------------------ the camera
    def take_photo(self, program=None):
        """Starts the camera program; its events are told as they come, and its photo is read.
        False when a photo is already being taken."""
        if self.camera_busy:
            return False
        self.camera_busy = True
        self.camera_taking = False
        self.tell(messages.state("taking"))
        threading.Thread(target=self._camera, args=(program,), daemon=True).start()
        return True

    def _camera(self, program):
        try:
            photo, _proc, _output, finish = camera.take_photo(
                lambda kind, text: self.post(self._camera_event, kind), program)
        except FileNotFoundError:
            self.post(self._camera_done, None, "missing", None)
            return
        except OSError as e:
            self.post(self._camera_done, None, "failed", str(e))
            return
        status = finish()
        self.post(self._camera_done, photo, "", status)

    def _camera_event(self, kind):
        if kind in hints.PHRASES:
            self.ui.show_message(hints.phrase(kind), False)
            if self.spoken and self.speaker is not None:
                self.notices.add(hints.Hint(kind))
            return
        said = {"not_ready": "not_ready", "already_proc": "already", "photo": "photo"}.get(kind)
        if kind == "procesando":
            self.camera_taking = True  # the shutter went: from now on a photo is due
        if said:
            self.tell(messages.state(said))

    def _camera_done(self, photo, problem, status):
        self.camera_busy = False
        if problem == "missing":
            self.fail("camera_missing")
        elif photo is None and self.camera_taking:
            self.fail("no_photo")
        elif photo is None:
            self.fail("camera_failed", messages.status(status))
        elif not os.path.isfile(photo):
            self.fail("no_photo")
        else:
            self.read_photo(photo)

    def _wait_text(self, page, index):
        if page is self.page and self.cursor == index and self.playing is None and not self.paused:
            self._play_cursor()

    # ------------------------------------------------------------------ playing
    def _current(self):
        if self.page is None or not (0 <= self.cursor < len(self.page.sentences)):
            return None
        return self.page.sentences[self.cursor]

    def _play_cursor(self):
        """Plays the sentence under the cursor, skipping failed ones; at the end of the page
        says so; waits when the sentence has not been announced yet."""
        page = self.page
        if page is None:
            return
        while 0 <= self.cursor < len(page.sentences) and page.sentences[self.cursor].failed:
            if not page.failed_notice:
                page.failed_notice = True
                self.tell(messages.state("skipped"))
            self.cursor += 1
        s = self._current()
        if s is None:
            if (page.done and self.cursor >= len(page.sentences) and not page.error
                    and not page.ended):
                page.ended = True  # told once, whichever of the last events gets here
                self.cursor = len(page.sentences)
                if page.sentences:
                    self.tell(messages.state("end_of_page"))
                self.ui.show_sentence(page, None)
                self.ui.reading_ended(page)
            return
        if not s.text and s.waited < 20:
            # Its text is printed before it is spoken, but the trace comes on another pipe than
            # the announcement: it is waited for a moment, so that the text shown is the text.
            s.waited += 1
            timer = threading.Timer(0.05, self.post, (self._wait_text, page, s.index))
            timer.daemon = True
            timer.start()
            return
        self.playing = (page.number, s.index)
        self.player.add((s.wav, (page.number, s.index)))
        self.ui.show_sentence(page, s)
        self.ui.show_progress(page, s)

    def _played(self, item, completed):
        _path, tag = item
        if tag is None or tag != self.playing:
            return  # a notice, or a sentence already left
        self.playing = None
        if completed:
            self.cursor += 1
            self._play_cursor()

    def position(self):
        """(sentence, seconds played) of the sentence playing now, or None."""
        s = self._current()
        if s is None or self.playing != (self.page.number, s.index):
            return None
        return s, self.player.position()

    # ------------------------------------------------------------------ controls
    def toggle_pause(self):
        if self.paused:
            self.resume()
        else:
            self.pause()

    def pause(self):
        self.paused = True
        self.player.pause()
        self.ui.set_paused(True)
        self.ui.show_message(messages.state("paused"), False)

    def resume(self):
        self.paused = False
        self.player.resume()
        self.ui.set_paused(False)
        self.ui.show_message("", False)
        if self.playing is None:
            self._play_cursor()

    def _jump(self, index):
        if self.page is None:
            return
        self.player.cut()
        self.playing = None
        self.cursor = max(0, index)
        if not self.paused:
            self._play_cursor()
        else:
            self.ui.show_sentence(self.page, self._current())
            self.ui.show_progress(self.page, self._current())

    def next(self):
        self._jump(self.cursor + 1)

    def previous(self):
        self._jump(self.cursor - 1)

    def repeat(self):
        self._jump(self.cursor)

    def replay(self, number):
        """Plays page `number` again from its own audio."""
        for page in self.pages:
            if page.number == number:
                self.stop(quiet=True)
                self.page, self.paused = page, False
                page.ended = False
                self.player.resume()
                self._jump(0)
                return

    def stop(self, quiet=False):
        """Ends the page's playback and any reading still running."""
        reader, self.reader = self.reader, None
        if reader is not None:
            reader.stop()
        self.player.cut()
        self.playing = None
        if self.page is not None:
            self.cursor = len(self.page.sentences)
        if not quiet:
            self.tell(messages.state("stopped"))
            if self.page is not None:
                self.ui.reading_ended(self.page)

    def set_voice(self, voice):
        self.voice = voice

    # ------------------------------------------------------------------ keeping
    def save_book(self, path, title=None):
        """Writes the pages read as a spoken EPUB; True when it was written."""
        pages = [p for p in self.pages if p.done and p.text.strip()]
        problem = book_path_problem(path)
        if problem:
            self.fail("book_path", problem)
            return False
        try:
            with book_module.Book(lang=self.lang, title=title,
                                  narrator=client.VOICES[self.voice]) as b:
                for p in pages:
                    b.add_page(p.text, [client.SentenceFiles(s.name, "" if s.failed else s.wav,
                                                             "" if s.failed else s.utt)
                                        for s in p.sentences])
                b.write(path)
        except book_module.BookError as e:
            cause = e.__cause__
            if isinstance(cause, OSError) and cause.errno in (errno.ENOSPC, errno.EDQUOT):
                self.fail("disk_full")
            elif isinstance(cause, OSError):
                self.fail("book_path", str(e))
            else:
                self.fail("book", str(e))
            return False
        except OSError as e:
            self.fail("disk_full" if e.errno in (errno.ENOSPC, errno.EDQUOT) else "book",
                      "" if e.errno in (errno.ENOSPC, errno.EDQUOT) else str(e))
            return False
        self.tell(messages.state("saved"))
        return True

    def close(self):
        self.stop(quiet=True)
        self.notices.clear()


def book_path_problem(path):
    """None if a book can be written at `path`, else why not."""
    directory = os.path.dirname(os.path.abspath(path)) or "."
    if os.path.isdir(path):
        return "%s: it is a folder" % path
    if not os.path.isdir(directory):
        return "%s: no such folder" % directory
    if not os.access(directory, os.W_OK | os.X_OK):
        return "%s: the folder is not writable" % directory
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "%s: the file is not writable" % path
    return None


ENGINE_FAILURES = ("[Error] GetEngine", "[Error] LoadEngine", "[Error] SetEngineHandle")


def engine_failed(trace):
    """The speech engine did not start for the page (so nothing could be spoken)."""
    return any(marker in trace for marker in ENGINE_FAILURES)


class TraceTexts:
    """Watches the module's trace for the text of every sentence it speaks (" >>>> A
    SINTETIZAR: NAME", then the text), calling `found(name, text)` for each."""

    _ADAPTOR = (" AUDIO_EVENT_", "Fin!", "[Error]", "Problema al escribir")

    def __init__(self, found):
        self.found = found
        self.name = None
        self.lines = []

    def __call__(self, line):
        m = client.SPEAKING.match(line)
        if m:
            self._flush()
            self.name = m.group(1)
            return
        if self.name is None:
            return
        if line.startswith(self._ADAPTOR):
            self._flush()
        else:
            self.lines.append(line)

    def _flush(self):
        if self.name is not None:
            raw = "".join(self.lines)
            if raw.endswith("\n"):
                raw = raw[:-1]  # the line's end, not the text's
            if raw.strip():
                self.found(self.name, raw)
        self.name, self.lines = None, []
