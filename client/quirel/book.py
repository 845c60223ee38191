"""A spoken book: the pages read, kept as one EPUB 3 file with media overlays.

Every page becomes an XHTML document (a heading, the page text as paragraphs, each sentence and
each spoken word in an element of its own), one MP3 file (the page's sentence files joined) and a
media overlay that ties every word to its clip of that audio, so that an EPUB reader with
read-aloud plays the page in the reader's voice and highlights each word as it is spoken.

Pages are added one at a time, right after each has been read: the module reuses the sentence
file names on the next page. Any source of pages (photos given on the command line, the camera)
hands `Book.add_page` the page text and its sentence files in spoken order.
"""
import dataclasses
import datetime
import math
import os
import re
import shutil
import subprocess
import tempfile
import uuid
import wave
import zipfile

from lxml import etree

XHTML_NS = "http://www.w3.org/1999/xhtml"
EPUB_NS = "http://www.idpf.org/2007/ops"
OPF_NS = "http://www.idpf.org/2007/opf"
DC_NS = "http://purl.org/dc/elements/1.1/"
SMIL_NS = "http://www.w3.org/ns/SMIL"
CONTAINER_NS = "urn:oasis:names:tc:opendocument:xmlns:container"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

ACTIVE_CLASS = "-epub-media-overlay-active"
CONFORMS_TO = "EPUB Accessibility 1.1 - WCAG 2.1 Level AA"
CERTIFIED_BY = "Quirel"  # the books are checked by the program that makes them
PAUSE = 0.3  # seconds of silence between two sentences of a page's audio
MP3_KBPS = 48  # from 40 kb/s up a 16 kHz frame holds the encoder's delay and padding tag,
               # which lets players cut them off and keeps the clip times exact

# The book's own words, in the book's language; a language without its own words gets the English
# ones, marked as English so that a screen reader does not speak them in the book's voice.
LABELS = {
    "en": {"page": "Page %d", "pages": "Pages", "no_text": "no text found",
           "untitled": "Untitled",
           "summary": "Photographed pages as text, one document per page with a heading, in "
                      "reading order, with a table of contents.",
           "summary_spoken": " The pages read aloud play with each word highlighted as it is "
                             "spoken."},
    "es": {"page": "Página %d", "pages": "Páginas", "no_text": "no se encontró texto",
           "untitled": "Sin título",
           "summary": "Páginas fotografiadas convertidas en texto, un documento por página con "
                      "su encabezado, en orden de lectura, con un índice.",
           "summary_spoken": " Las páginas leídas en voz alta se reproducen resaltando cada "
                             "palabra mientras se pronuncia."},
}
_WORD_GAP = 60  # characters between two spoken words beyond which a match is doubted
_MAX_JUMP = 300  # characters the engine may have skipped between two words it spoke

# Tesseract language codes that have a shorter tag of their own; the others are used as they are
# (three-letter codes are valid language tags).
_LANGUAGE_TAGS = {
    "spa": "es", "spa_old": "es", "eng": "en", "fra": "fr", "frk": "de", "deu": "de",
    "ita": "it", "ita_old": "it", "por": "pt", "cat": "ca", "glg": "gl", "eus": "eu",
    "nld": "nl", "dan": "da", "swe": "sv", "nor": "no", "fin": "fi", "pol": "pl", "ces": "cs",
    "slk": "sk", "hun": "hu", "ron": "ro", "rus": "ru", "ukr": "uk", "ell": "el", "tur": "tr",
    "ara": "ar", "heb": "he", "jpn": "ja", "kor": "ko", "chi_sim": "zh-Hans",
    "chi_tra": "zh-Hant", "lat": "la",
}

_NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
# Where a sentence ends inside a run of text nobody timed: a full stop, question or exclamation
# mark (with closing quotes or brackets) and the spaces after it.
_SENTENCE_END = re.compile("[.?!\u2026]+[\"'\u201d\u2019\u00bb)\\]]*\\s+")

CSS = """body { font-family: serif; line-height: 1.5; margin: 0 1em; }
h1 { font-size: 1.3em; margin: 0.5em 0 1em; }
p { margin: 0 0 0.8em; }
.%s { background-color: #ffe066; color: #000; }
""" % ACTIVE_CLASS


class BookError(Exception):
    """A book cannot be made or written; the message says why."""


def language_tags(tess_lang):
    """Language tags for a Tesseract language list such as spa or spa+eng."""
    tags = []
    for code in (tess_lang or "").split("+"):
        code = code.strip()
        tag = _LANGUAGE_TAGS.get(code)
        if tag is None:
            base = code.split("_")[0]
            tag = base.lower() if re.fullmatch(r"[A-Za-z]{2,3}", base) else "und"
        if tag not in tags:
            tags.append(tag)
    return tags or ["und"]


@dataclasses.dataclass
class Word:
    time: float  # seconds from the start of its sentence's audio
    text: str


def read_word_timings(path):
    """The words of a word-timing file, in order; lines that do not parse are left out."""
    words = []
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\n").decode("utf-8", "replace")
            fields = line.split(" ", 2)
            if len(fields) != 3 or fields[1] != "100":
                continue
            try:
                time = float(fields[0])
            except ValueError:
                continue
            rest = fields[2]  # the word, " 100 ", the word again
            size = len(rest) - 5
            if size <= 0 or size % 2 or not math.isfinite(time) or time < 0:
                continue
            word = rest[:size // 2]
            if rest == word + " 100 " + word:
                words.append(Word(time, word))
    return words


def read_sentence_audio(path):
    """(16-bit mono samples, rate) of a sentence file, or None when it has no usable audio."""
    try:
        with wave.open(path, "rb") as w:
            if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() <= 0:
                return None
            frames = w.readframes(w.getnframes())
            rate = w.getframerate()
    except (OSError, EOFError, wave.Error):
        return None
    if len(frames) < 2:
        return None
    return frames[:len(frames) // 2 * 2], rate


def clock(ms):
    """A SMIL clock value for a whole number of milliseconds: H:MM:SS.mmm."""
    seconds, ms = divmod(int(ms), 1000)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return "%d:%02d:%02d.%03d" % (hours, minutes, seconds, ms)


def layout(text, timings):
    """Where each sentence lies in the page text and which of its words are found there.

    `timings` holds, per sentence in spoken order, the words its timing file reported (empty when
    there is none). The sentences were cut out of the page text in order, so their words are
    found by searching the text in order. Returns (starts, matches): sentence i covers
    text[starts[i]:starts[i + 1]] (the last one up to the end of the text), and matches[i] lists
    (start, end, k) for each word found, k indexing timings[i]. A sentence with no word found
    (no timings, or its file missing) gets the text between its neighbours, cut at sentence ends.
    """
    matches, prev = [], (-1, 0)  # the span of the last word found
    flat = [w.text for words in timings for w in words]
    at = 0
    for words in timings:
        found = []
        for k, word in enumerate(words):
            at += 1
            pos = _place(text, word.text, flat[at] if at < len(flat) else None, *prev)
            if pos >= 0:
                found.append((pos, pos + len(word.text), k))
                prev = (pos, max(prev[1], pos + len(word.text)))
        matches.append(found)

    def glued_start(pos, floor):  # back over an opening mark glued to a word: ¿ « (
        while pos > floor and not text[pos - 1].isspace():
            pos -= 1
        return pos

    def tail_end(pos, limit):  # over the punctuation glued to a word, then the spaces after it
        while pos < limit and not text[pos].isspace():
            pos += 1
        while pos < limit and text[pos].isspace():
            pos += 1
        return pos

    n = len(timings)
    starts = [0] * n
    anchored = [i for i in range(n) if matches[i]]
    bounds = [None] + anchored + [None]
    for a, b in zip(bounds, bounds[1:]):
        lo = max(end for _, end, _ in matches[a]) if a is not None else 0
        hi = matches[b][0][0] if b is not None else len(text)
        between = list(range(a + 1 if a is not None else 0, b if b is not None else n))
        if b is None:
            b_start = hi
        elif a is None and not between:
            b_start = 0
        else:  # (a word may overlap the one before it: it then stays with that sentence)
            b_start = max(glued_start(hi, lo), lo)
        if b is not None:
            starts[b] = b_start
        if between:
            q = tail_end(lo, b_start) if a is not None else lo
            piece_starts = [q] + [m.end() for m in _SENTENCE_END.finditer(text, q, b_start)
                                  if m.end() < b_start]
            for m, i in enumerate(between):
                starts[i] = piece_starts[m] if m < len(piece_starts) else b_start
    return starts, matches


def _place(text, word, next_word, prev_start, prev_end):
    """Where `word` lies in `text`, the word before it having been found at prev_start:prev_end.

    Normally right after the previous word (with only spaces or punctuation between). The engine
    may report overlapping pieces of numbers ("1.", ".1", "1" for 1.1), so a word without letters
    is looked for overlapping the previous one first. A word further on (the engine did not speak
    some text) is taken only when it has letters and the next word follows it closely, and never
    beyond _MAX_JUMP, so that one word found in the wrong place does not throw all the later ones
    off. -1: not found; the word stays in the text without an element of its own.
    """
    if not word:
        return -1
    has_letters = any(c.isalpha() for c in word)
    near = text.find(word, prev_end, prev_end + _MAX_JUMP + len(word))
    immediate = near >= 0 and not any(c.isalnum() for c in text[prev_end:near])
    overlapping = -1
    if prev_start >= 0:
        overlapping = text.find(word, prev_start + 1, prev_end + len(word) - 1)
    if immediate and (has_letters or overlapping < 0):
        return near
    if overlapping >= 0:
        return overlapping
    if near >= 0 and has_letters:
        after = near + len(word)
        if next_word is None or text.find(next_word, after,
                                          after + _WORD_GAP + len(next_word)) >= 0:
            return near
    return -1


@dataclasses.dataclass
class _Page:
    number: int
    text: str
    xhtml: bytes
    smil: bytes = None  # None: the page has no audio
    mp3: str = ""
    duration_ms: int = 0

    @property
    def stem(self):
        return "page_%03d" % self.number


class Book:
    """An EPUB 3 book built page by page; `write` makes the file."""

    def __init__(self, lang="spa", title=None, narrator=None):
        if not shutil.which("lame"):
            raise BookError("the MP3 encoder lame is not installed (Debian package lame)")
        self.languages = language_tags(lang)
        own = self.languages[0].split("-")[0].lower()
        self._labels_lang = own if own in LABELS else "en"
        self._labels_foreign = self._labels_lang != own  # marked with their own language
        self.title = title
        self.narrator = narrator
        self.pages = []
        self._dir = tempfile.TemporaryDirectory(prefix="quirel-book-")

    def close(self):
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def duration_ms(self):
        return sum(p.duration_ms for p in self.pages)

    def add_page(self, text, sentences):
        """Adds the next page: its text and its sentence files in spoken order.

        Each sentence is any object with `wav` and `utt`, the paths of its audio and word-timing
        files ("" or None when it has none). The files are read now; a sentence without usable
        audio keeps its text and gets no clip.
        """
        page = _Page(len(self.pages) + 1, text or "", b"")
        timings, audio = [], []
        for s in sentences:
            pcm = read_sentence_audio(s.wav) if s.wav else None
            words = []
            if pcm and s.utt:
                try:
                    words = read_word_timings(s.utt)
                except OSError:
                    words = []
            timings.append(words)
            audio.append(pcm)
        rate = next((a[1] for a in audio if a), 0)
        audio = [a if a and a[1] == rate else None for a in audio]

        body, clips = self._render_text(page, timings, audio, rate)
        page.xhtml = self._xhtml(page, body)
        if clips:
            self._page_audio(page, audio, rate)
            page.duration_ms = sum(end - begin for _, begin, end in clips)
            page.smil = self._smil(page, clips)
        self.pages.append(page)
        return page

    def _render_text(self, page, timings, audio, rate):
        """The page's body elements and its clips: (fragment id, begin, end) in ms."""
        elements = []
        text = page.text
        if not text.strip():
            return [self._labelled(etree.Element("{%s}p" % XHTML_NS), "no_text")], []

        # Offsets of each sentence's audio in the page audio (sentences without audio: None).
        offsets, at = [], 0
        for a in audio:
            if a:
                offsets.append(at / rate)
                at += len(a[0]) // 2 + _pause_samples(rate)
            else:
                offsets.append(None)

        if timings:
            starts, matches = layout(text, timings)
        else:  # nothing was spoken: the text alone
            starts, matches = [0], [[]]
        ends = starts[1:] + [len(text)]
        marks, word_no = [], 0  # (fragment id, where its clip begins in ms), in spoken order
        p = etree.Element("{%s}p" % XHTML_NS)
        for i, (start, end) in enumerate(zip(starts, ends)):
            segment = text[start:end]
            body = segment.rstrip()
            trailing = segment[len(body):]
            lead = len(body) - len(body.lstrip()) if not elements and len(p) == 0 else 0
            if body.strip():
                span = etree.SubElement(p, "{%s}span" % XHTML_NS) if timings else p
                if timings:
                    span.set("id", "s%d" % (i + 1))
                cursor = start + lead
                words_here = []
                for ws, we, k in matches[i]:
                    if ws < cursor or we > start + len(body):
                        continue  # overlaps the word or sentence before: left in its text
                    _append_text(span, text[cursor:ws])
                    word_no += 1
                    w = etree.SubElement(span, "{%s}span" % XHTML_NS)
                    w.set("id", "w%d" % word_no)
                    w.text = _clean(text[ws:we])
                    words_here.append(("w%d" % word_no, k))
                    cursor = we
                _append_text(span, text[cursor:start + len(body)])
                if timings and offsets[i] is not None:
                    base = offsets[i]
                    duration = len(audio[i][0]) / 2 / rate
                    # The sentence's first element starts with its audio, so that what the
                    # engine spoke before the first word found in the text is in its clip.
                    marks.append((words_here[0][0] if words_here else "s%d" % (i + 1),
                                  round(base * 1000)))
                    for wid, k in words_here[1:]:
                        t = min(max(timings[i][k].time, 0.0), duration)
                        marks.append((wid, round((base + t) * 1000)))
                if "\n" in trailing or "\r" in trailing:
                    elements.append(p)
                    p = etree.Element("{%s}p" % XHTML_NS)
                elif trailing and end < len(text):
                    _append_text(p, " ")
            elif ("\n" in trailing or "\r" in trailing) and len(p):
                elements.append(p)
                p = etree.Element("{%s}p" % XHTML_NS)
        if len(p) or (p.text or "").strip():
            elements.append(p)
        end_ms = round((at - _pause_samples(rate)) / rate * 1000) if at else 0
        return elements, _clips(marks, end_ms)

    def label(self, key, *args):
        """One of the book's own words, in the book's language where it has them."""
        text = LABELS[self._labels_lang][key]
        return text % args if args else text

    def _labelled(self, element, key, *args, xml_only=False):
        """Gives `element` the label `key`, marking its language when it is not the book's."""
        element.text = self.label(key, *args)
        if self._labels_foreign:
            element.set(XML_LANG, self._labels_lang)
            if not xml_only:
                element.set("lang", self._labels_lang)
        return element

    def _xhtml(self, page, body_elements):
        html = _html_root(self.languages[0])
        self._labelled(html.find("{%s}head/{%s}title" % (XHTML_NS, XHTML_NS)), "page", page.number)
        body = etree.SubElement(html, "{%s}body" % XHTML_NS)
        section = etree.SubElement(body, "{%s}section" % XHTML_NS)
        section.set("id", "text")
        section.set("aria-labelledby", "page")
        h1 = etree.SubElement(section, "{%s}h1" % XHTML_NS)
        h1.set("id", "page")
        self._labelled(h1, "page", page.number)
        for e in body_elements:
            section.append(e)
        return _serialise(html, doctype=True)

    def _page_audio(self, page, audio, rate):
        silence = b"\0\0" * _pause_samples(rate)
        pcm = silence.join(a[0] for a in audio if a)
        wav_path = os.path.join(self._dir.name, page.stem + ".wav")
        with wave.open(wav_path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(pcm)
        page.mp3 = os.path.join(self._dir.name, page.stem + ".mp3")
        done = subprocess.run(["lame", "--quiet", "-m", "m", "--cbr", "-b", str(MP3_KBPS),
                               wav_path, page.mp3], capture_output=True, text=True)
        os.unlink(wav_path)
        if done.returncode != 0:
            raise BookError("lame could not encode the audio of page %d: %s"
                            % (page.number, done.stderr.strip()))

    def _smil(self, page, clips):
        smil = etree.Element("{%s}smil" % SMIL_NS, nsmap={None: SMIL_NS, "epub": EPUB_NS})
        smil.set("version", "3.0")
        body = etree.SubElement(smil, "{%s}body" % SMIL_NS)
        seq = etree.SubElement(body, "{%s}seq" % SMIL_NS)
        seq.set("id", "seq")
        seq.set("{%s}textref" % EPUB_NS, page.stem + ".xhtml#text")
        for n, (fragment, begin, end) in enumerate(clips, 1):
            par = etree.SubElement(seq, "{%s}par" % SMIL_NS)
            par.set("id", "par%d" % n)
            t = etree.SubElement(par, "{%s}text" % SMIL_NS)
            t.set("src", "%s.xhtml#%s" % (page.stem, fragment))
            a = etree.SubElement(par, "{%s}audio" % SMIL_NS)
            a.set("src", "audio/%s.mp3" % page.stem)
            a.set("clipBegin", clock(begin))
            a.set("clipEnd", clock(end))
        return _serialise(smil)

    def book_title(self):
        return self._title()[0]

    def _title(self):
        """(title, whether it is the book's own word for a book without one)."""
        if self.title and self.title.strip():
            return _clean(self.title.strip()), False
        for page in self.pages:
            heading = first_heading(page.text)
            if heading:
                return heading, False
        return self.label("untitled"), True

    def _titled(self, element, xml_only=False):
        title, is_label = self._title()
        if is_label:
            return self._labelled(element, "untitled", xml_only=xml_only)
        element.text = title
        return element

    def write(self, path):
        """Writes the book to `path` (replaced whole, never left half-written)."""
        if not self.pages:
            raise BookError("a book needs at least one page")
        directory = os.path.dirname(os.path.abspath(path))
        try:
            fd, tmp = tempfile.mkstemp(prefix=".quirel-book-", suffix=".epub", dir=directory)
        except OSError as e:
            raise BookError("cannot write %s: %s" % (path, e.strerror)) from e
        try:
            with os.fdopen(fd, "wb") as f, zipfile.ZipFile(f, "w") as z:
                # The mimetype entry comes first and is stored, so that it can be recognised.
                z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip",
                           compress_type=zipfile.ZIP_STORED)
                deflate = dict(compress_type=zipfile.ZIP_DEFLATED)
                z.writestr("META-INF/container.xml", _container(), **deflate)
                z.writestr("EPUB/package.opf", self._package(), **deflate)
                z.writestr("EPUB/nav.xhtml", self._nav(), **deflate)
                z.writestr("EPUB/book.css", CSS, **deflate)
                for page in self.pages:
                    z.writestr("EPUB/%s.xhtml" % page.stem, page.xhtml, **deflate)
                    if page.smil is not None:
                        z.writestr("EPUB/%s.smil" % page.stem, page.smil, **deflate)
                        z.write(page.mp3, "EPUB/audio/%s.mp3" % page.stem,
                                compress_type=zipfile.ZIP_STORED)
            os.chmod(tmp, 0o666 & ~_umask())
            os.replace(tmp, path)
        except OSError as e:
            _unlink_quietly(tmp)
            raise BookError("cannot write %s: %s" % (path, e.strerror or e)) from e
        except BaseException:
            _unlink_quietly(tmp)
            raise

    def _package(self):
        pkg = etree.Element("{%s}package" % OPF_NS, nsmap={None: OPF_NS})
        pkg.set("version", "3.0")
        pkg.set("unique-identifier", "book-id")
        pkg.set(XML_LANG, self.languages[0])
        meta = etree.SubElement(pkg, "{%s}metadata" % OPF_NS, nsmap={"dc": DC_NS})

        def dc(name, value, **attrs):
            e = etree.SubElement(meta, "{%s}%s" % (DC_NS, name))
            e.text = value
            for k, v in attrs.items():
                e.set(k, v)

        def prop(name, value, refines=None):
            e = etree.SubElement(meta, "{%s}meta" % OPF_NS)
            e.set("property", name)
            if refines:
                e.set("refines", refines)
            e.text = value
            return e

        dc("identifier", "urn:uuid:%s" % uuid.uuid4(), id="book-id")
        self._titled(etree.SubElement(meta, "{%s}title" % DC_NS), xml_only=True)
        for tag in self.languages:
            dc("language", tag)
        prop("dcterms:modified",
             datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
        # What the book claims and meets: all of it is text (headings, reading order, a table of
        # contents); the pages read aloud also have their audio tied to the text word by word.
        prop("dcterms:conformsTo", CONFORMS_TO)
        prop("a11y:certifiedBy", CERTIFIED_BY)
        spoken = [p for p in self.pages if p.smil is not None]
        for mode in ("textual", "auditory") if spoken else ("textual",):
            prop("schema:accessMode", mode)
        prop("schema:accessModeSufficient", "textual")
        features = ["structuralNavigation", "tableOfContents", "readingOrder"]
        if spoken:
            features.insert(0, "synchronizedAudioText")
        for feature in features:
            prop("schema:accessibilityFeature", feature)
        prop("schema:accessibilityHazard", "none")
        summary = prop("schema:accessibilitySummary", self.label("summary")
                       + (self.label("summary_spoken") if spoken else ""))
        if self._labels_foreign:
            summary.set(XML_LANG, self._labels_lang)
        if spoken:
            # Each overlay lasts as long as its clips add up to, and the book as long as its
            # overlays together.
            for p in spoken:
                prop("media:duration", clock(p.duration_ms), refines="#%s-overlay" % p.stem)
            prop("media:duration", clock(self.duration_ms))
            if self.narrator:
                prop("media:narrator", self.narrator)
            prop("media:active-class", ACTIVE_CLASS)

        manifest = etree.SubElement(pkg, "{%s}manifest" % OPF_NS)

        def item(ident, href, media_type, **attrs):
            e = etree.SubElement(manifest, "{%s}item" % OPF_NS)
            e.set("id", ident)
            e.set("href", href)
            e.set("media-type", media_type)
            for k, v in attrs.items():
                e.set(k.replace("_", "-"), v)

        item("nav", "nav.xhtml", "application/xhtml+xml", properties="nav")
        item("css", "book.css", "text/css")
        for p in self.pages:
            if p.smil is not None:
                item(p.stem, p.stem + ".xhtml", "application/xhtml+xml",
                     media_overlay=p.stem + "-overlay")
                item(p.stem + "-overlay", p.stem + ".smil", "application/smil+xml")
                item(p.stem + "-audio", "audio/%s.mp3" % p.stem, "audio/mpeg")
            else:
                item(p.stem, p.stem + ".xhtml", "application/xhtml+xml")
        spine = etree.SubElement(pkg, "{%s}spine" % OPF_NS)
        for p in self.pages:
            etree.SubElement(spine, "{%s}itemref" % OPF_NS).set("idref", p.stem)
        return _serialise(pkg)

    def _nav(self):
        html = _html_root(self.languages[0])
        self._titled(html.find("{%s}head/{%s}title" % (XHTML_NS, XHTML_NS)))
        body = etree.SubElement(html, "{%s}body" % XHTML_NS)
        nav = etree.SubElement(body, "{%s}nav" % XHTML_NS)
        nav.set("{%s}type" % EPUB_NS, "toc")
        nav.set("id", "toc")
        nav.set("role", "doc-toc")
        h1 = etree.SubElement(nav, "{%s}h1" % XHTML_NS)
        self._labelled(h1, "pages")
        ol = etree.SubElement(nav, "{%s}ol" % XHTML_NS)
        for p in self.pages:
            a = etree.SubElement(etree.SubElement(ol, "{%s}li" % XHTML_NS), "{%s}a" % XHTML_NS)
            a.set("href", p.stem + ".xhtml")
            self._labelled(a, "page", p.number)
        return _serialise(html, doctype=True)


def first_heading(text, limit=80):
    """A title taken from the start of a page text: the first sentence of its first line (the
    reader runs a heading without a full stop into the text that follows it)."""
    for line in (text or "").splitlines():
        line = " ".join(_clean(line).split())
        if not line:
            continue
        m = _SENTENCE_END.search(line + " ")
        if m and m.start() > 0:
            line = line[:m.end()].strip()
        if len(line) > limit:
            line = line[:limit].rsplit(" ", 1)[0] + "\u2026"
        line = line.rstrip(" .,;:")
        if line:
            return line
    return ""


def _clips(marks, end_ms):
    """Clips (fragment id, begin, end) in ms that cover the page audio, 0 to `end_ms`, whole.

    Each element's clip lasts until the next one begins: a word the engine spoke that has no
    element of its own (a piece of a number, a key name) is heard in the clip of the word before
    it, and the pause after a sentence in the clip of its last word, so that no sound of the page
    plays outside a clip. A first clip starts at 0: a sentence spoken without any element gives
    its sound to its neighbours. An element whose time is taken by the one before gets no clip.
    """
    clips = []
    for n, (fragment, _) in enumerate(marks):
        begin = clips[-1][2] if clips else 0
        end = marks[n + 1][1] if n + 1 < len(marks) else end_ms
        if end > begin:
            clips.append((fragment, begin, end))
    return clips


def _pause_samples(rate):
    return round(PAUSE * rate)


def _clean(s):
    return _NOT_XML.sub("", s)


def _append_text(parent, s):
    """Appends text at the end of `parent`; line breaks inside a sentence become <br/>."""
    s = _clean(s).replace("\r\n", "\n").replace("\r", "\n")
    parts = s.split("\n")
    for n, part in enumerate(parts):
        if n:
            etree.SubElement(parent, "{%s}br" % XHTML_NS)
        if not part:
            continue
        if len(parent):
            parent[-1].tail = (parent[-1].tail or "") + part
        else:
            parent.text = (parent.text or "") + part


def _html_root(lang):
    """An XHTML document in `lang` with an empty title."""
    html = etree.Element("{%s}html" % XHTML_NS, nsmap={None: XHTML_NS, "epub": EPUB_NS})
    html.set(XML_LANG, lang)
    html.set("lang", lang)
    head = etree.SubElement(html, "{%s}head" % XHTML_NS)
    etree.SubElement(head, "{%s}meta" % XHTML_NS).set("charset", "utf-8")
    etree.SubElement(head, "{%s}title" % XHTML_NS)
    link = etree.SubElement(head, "{%s}link" % XHTML_NS)
    link.set("rel", "stylesheet")
    link.set("type", "text/css")
    link.set("href", "book.css")
    return html


def _container():
    c = etree.Element("{%s}container" % CONTAINER_NS, nsmap={None: CONTAINER_NS})
    c.set("version", "1.0")
    rootfile = etree.SubElement(etree.SubElement(c, "{%s}rootfiles" % CONTAINER_NS),
                                "{%s}rootfile" % CONTAINER_NS)
    rootfile.set("full-path", "EPUB/package.opf")
    rootfile.set("media-type", "application/oebps-package+xml")
    return _serialise(c)


def _serialise(root, doctype=False):
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8", pretty_print=False,
                          doctype="<!DOCTYPE html>" if doctype else None)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass
