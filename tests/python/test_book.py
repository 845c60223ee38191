"""Spoken books: the EPUB 3 that quirel-read --book makes from the pages it read."""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import types
import wave
import zipfile

import numpy
import pytest
from lxml import etree

from conftest import BUILD, FONT, PAGES, ROOT, make_root, page_image
from quirel import book as quirel_book

CLIENT = ROOT / "client" / "quirel-read"
EPUBCHECK = "/usr/share/java/epubcheck.jar"
ACE = shutil.which("ace-puppeteer")  # DAISY's accessibility checker, with a plain Chromium
CHROMIUM = shutil.which("chromium")
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
NS = {"x": "http://www.w3.org/1999/xhtml", "s": "http://www.w3.org/ns/SMIL",
      "o": "http://www.idpf.org/2007/opf", "dc": "http://purl.org/dc/elements/1.1/",
      "c": "urn:oasis:names:tc:opendocument:xmlns:container"}

needs_lame = pytest.mark.skipif(shutil.which("lame") is None, reason="lame is not installed")


# ---------------------------------------------------------------------------------------------
# Reading a book back, as a reading system does

def seconds(value):
    """A SMIL clock value (H:MM:SS.fff, MM:SS.fff or a count with s/ms) in seconds."""
    m = re.fullmatch(r"(?:(\d+):)?(\d+):(\d+(?:\.\d+)?)", value)
    if m:
        return int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)?", value)
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def decoded(mp3_bytes):
    """(samples as floats in -1..1, rate) of an MP3 file as a decoder gives it."""
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "a.mp3"), os.path.join(d, "a.wav")
        with open(src, "wb") as f:
            f.write(mp3_bytes)
        subprocess.run(["lame", "--quiet", "--decode", src, out], check=True)
        with wave.open(out) as w:
            assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
            pcm = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
            return pcm / 32768.0, w.getframerate()


def speech(samples, rate, frame=0.01, level=0.01, gap=0.03):
    """The stretches (begin, end) in seconds where something is heard: frames of 10 ms louder
    than -40 dBFS, with quieter gaps of less than 30 ms bridged."""
    n = int(rate * frame)
    frames = samples[:len(samples) // n * n].reshape(-1, n)
    loud = numpy.sqrt((frames ** 2).mean(axis=1)) > level
    stretches = []
    for k in numpy.flatnonzero(loud):
        begin, end = k * frame, (k + 1) * frame
        if stretches and begin - stretches[-1][1] < gap + 1e-9:
            stretches[-1][1] = end
        else:
            stretches.append([begin, end])
    return [tuple(s) for s in stretches]


def unclipped(stretches, clips, shortest=0.06, share=0.8):
    """The stretches of speech of at least 60 ms of which clips cover less than 80 %."""
    out = []
    for begin, end in stretches:
        if end - begin < shortest:
            continue
        covered = sum(max(0.0, min(end, e) - max(begin, b)) for _, b, e in clips)
        if covered < share * (end - begin):
            out.append((round(begin, 2), round(end, 2), round(covered / (end - begin), 2)))
    return out


def language_of(element):
    """The language an element is in, by its own or its nearest ancestor's xml:lang (and lang,
    which must agree where both are given)."""
    while element is not None:
        lang = element.get(XML_LANG)
        if lang is not None:
            assert element.get("lang", lang) == lang
            return lang
        element = element.getparent()
    return None


def open_book(path):
    """The book's parts, after checking what every reading system relies on.

    Returns {"title", "languages", "metadata", "nav", "pages": [{"heading", "text", "words",
    "highlighted", "clips", "duration", "unclipped"}]}: the package's properties (name: [values]),
    the table of contents (label, language, target document), and per page its heading (text,
    language), its text (without the heading), the text of each word element, the texts the
    overlay highlights in order, its clips, its audio's decoded length and the stretches of
    speech in that audio that no clip holds.
    """
    z = zipfile.ZipFile(path)
    first = z.infolist()[0]
    assert (first.filename, first.compress_type) == ("mimetype", zipfile.ZIP_STORED)
    assert z.read("mimetype") == b"application/epub+zip"
    container = etree.fromstring(z.read("META-INF/container.xml"))
    opf_path = container.find(".//c:rootfile", NS).get("full-path")
    base = os.path.dirname(opf_path)
    opf = etree.fromstring(z.read(opf_path))

    def member(href, rel_to=base):
        return os.path.normpath(os.path.join(rel_to, href))

    items = {i.get("id"): i for i in opf.iterfind("o:manifest/o:item", NS)}
    for i in items.values():
        assert member(i.get("href")) in z.namelist(), i.get("href")
    meta = opf.find("o:metadata", NS)
    durations = {m.get("refines"): seconds(m.text)
                 for m in meta.iterfind("o:meta[@property='media:duration']", NS)}
    metadata = {}
    for m in meta.iterfind("o:meta[@property]", NS):
        metadata.setdefault(m.get("property"), []).append(m.text)
    active = meta.find("o:meta[@property='media:active-class']", NS)

    pages, total = [], 0.0
    for ref in opf.iterfind("o:spine/o:itemref", NS):
        item = items[ref.get("idref")]
        doc_path = member(item.get("href"))
        doc = etree.fromstring(z.read(doc_path))
        section = doc.find(".//x:section", NS)
        heading = section.find("x:h1", NS)
        paragraphs = section.findall("x:p", NS)
        ids = {e.get("id"): e for e in doc.iter() if e.get("id")}
        assert (doc.find("x:head/x:title", NS).text, language_of(doc.find("x:head/x:title", NS))
                ) == (heading.text, language_of(heading))
        page = {"heading": (heading.text, language_of(heading)),
                "text": "\n".join("".join(p.itertext()) for p in paragraphs),
                "words": [e.text for e in section.iterfind(".//x:span/x:span", NS)],
                "highlighted": [], "clips": [], "duration": None, "unclipped": [],
                "document": doc_path, "language": language_of(paragraphs[0])}
        overlay = item.get("media-overlay")
        if overlay:
            smil_path = member(items[overlay].get("href"))
            smil = etree.fromstring(z.read(smil_path))
            audio_files = set()
            previous_end = 0.0
            for par in smil.iterfind(".//s:par", NS):
                target = par.find("s:text", NS).get("src")
                doc_href, _, fragment = target.partition("#")
                assert member(doc_href, os.path.dirname(smil_path)) == doc_path
                assert fragment in ids, target  # every par points at an existing element
                audio = par.find("s:audio", NS)
                audio_files.add(member(audio.get("src"), os.path.dirname(smil_path)))
                begin, end = seconds(audio.get("clipBegin")), seconds(audio.get("clipEnd"))
                assert previous_end <= begin < end, (target, begin, end)  # in order, not empty
                previous_end = end
                page["clips"].append((fragment, begin, end))
                page["highlighted"].append("".join(ids[fragment].itertext()))
            assert len(audio_files) == 1
            audio_path = audio_files.pop()
            assert audio_path in z.namelist()
            samples, rate = decoded(z.read(audio_path))
            page["duration"] = len(samples) / rate
            assert previous_end <= page["duration"] + 0.001
            # An overlay lasts as long as its clips together, and they hold its whole audio.
            clipped = sum(e - b for _, b, e in page["clips"])
            assert durations["#" + overlay] == pytest.approx(clipped, abs=0.01)
            assert durations["#" + overlay] == pytest.approx(page["duration"], abs=0.1)
            page["unclipped"] = unclipped(speech(samples, rate), page["clips"])
            assert active is not None
            total += durations["#" + overlay]
        pages.append(page)
    if total:
        assert durations[None] == pytest.approx(total, abs=0.002)  # the overlays' sum
        css = "".join(z.read(n).decode() for n in z.namelist() if n.endswith(".css"))
        assert "." + active.text in css  # the highlight is visible
    else:
        assert not durations
    nav_item = next(i for i in items.values() if "nav" in (i.get("properties") or "").split())
    nav_path = member(nav_item.get("href"))
    nav_doc = etree.fromstring(z.read(nav_path))
    toc = nav_doc.find(".//x:nav[@role='doc-toc']", NS)
    nav = [(a.text, language_of(a), member(a.get("href"), os.path.dirname(nav_path)))
           for a in toc.iterfind(".//x:a", NS)]
    return {"title": meta.find("dc:title", NS).text,
            "languages": [e.text for e in meta.iterfind("dc:language", NS)],
            "metadata": metadata, "nav": nav, "toc_heading": (toc.find("x:h1", NS).text,
                                                              language_of(toc.find("x:h1", NS))),
            "pages": pages}


def epubcheck(path):
    if not (os.path.exists(EPUBCHECK) and shutil.which("java")):
        pytest.skip("epubcheck is not installed")
    # A client compiler and a plain collector: the check is short, the JVM start-up is not.
    out = subprocess.run(["java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", EPUBCHECK,
                          str(path)], capture_output=True, text=True)
    report = out.stdout + out.stderr
    assert out.returncode == 0, report
    assert "No errors or warnings detected" in report, report


def ace(path, out_dir):
    """DAISY Ace's verdict on a book: it finds no violation and sees the conformance claim."""
    if not (ACE and CHROMIUM):
        pytest.skip("DAISY Ace (npm @daisy/ace) or Chromium is not installed")
    env = dict(os.environ, PUPPETEER_EXECUTABLE_PATH=CHROMIUM, PUPPETEER_SKIP_DOWNLOAD="1")
    done = subprocess.run([ACE, "--silent", "--force", "--outdir", str(out_dir), str(path)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(out_dir, "report.json"), encoding="utf-8") as f:
        report = json.load(f)
    violations = [(doc.get("earl:testSubject", {}).get("url"), a["earl:test"]["dct:title"],
                   a["earl:test"].get("earl:impact"))
                  for doc in report["assertions"] for a in doc.get("assertions", [])
                  if a["earl:result"]["earl:outcome"] != "pass"]
    assert violations == []
    assert report["earl:result"]["earl:outcome"] == "pass"
    assert "dcterms:conformsTo" not in report["a11y-metadata"]["missing"]
    assert report["a11y-metadata"]["empty"] == []


def words_of(text):
    return re.findall(r"\w+", text)


# ---------------------------------------------------------------------------------------------
# The book builder on sentence files made here

def sentence_files(directory, name, length, words=(), utt=True):
    """A 16 kHz sentence file of `length` seconds and its word-timing file (word, time).

    Its audio sounds like speech to a level meter: every word is heard from its time until just
    before the next word's time (the whole sentence is heard when no word is given)."""
    rate = 16000
    times = [t for _, t in words] or [0.0]
    t = numpy.arange(int(length * rate)) / rate
    heard = numpy.zeros_like(t, dtype=bool)
    for begin, end in zip(times, times[1:] + [length]):
        heard |= (t >= begin) & (t < begin + 0.8 * (end - begin))
    pcm = numpy.where(heard, 0.3 * numpy.sin(2 * numpy.pi * 300 * t), 0.0)
    wav_path = os.path.join(directory, name + ".wav")
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((pcm * 32767).astype("<i2").tobytes())
    utt_path = ""
    if utt:
        utt_path = os.path.join(directory, name + ".utt")
        with open(utt_path, "w", encoding="utf-8") as f:
            for word, time in words:
                f.write("%9.9f 100 %s 100 %s\n" % (time, word, word))
    return types.SimpleNamespace(wav=wav_path, utt=utt_path)


def build(tmp_path, pages, **options):
    """A book of `pages`, each (text, [sentence files]); returns its path."""
    out = tmp_path / "book.epub"
    with quirel_book.Book(**options) as book:
        for text, sentences in pages:
            book.add_page(text, sentences)
        book.write(str(out))
    return out


@needs_lame
def test_words_sentences_and_failures_are_placed_in_the_page(tmp_path):
    d = str(tmp_path)
    text = "Hola mundo. Que tal estas.\nCapítulo 1.1. Otra vez\x0c aquí.\n\n¿Fin?"
    pages = [
        (text, [
            sentence_files(d, "a", 0.8, [("Hola", 0.0), ("mundo", 0.4)]),
            # "tal" was not reported: it stays in the text, unhighlighted
            sentence_files(d, "b", 1.0, [("Que", 0.05), ("estas", 0.5)]),
            # pieces of a number reported overlapping, as the engine does
            sentence_files(d, "c", 1.5, [("Capítulo", 0.0), ("1.", 0.5), (".1", 0.7),
                                         ("1", 0.8), ("Otra", 1.0), ("vez", 1.2),
                                         ("aquí", 1.3)]),
            types.SimpleNamespace(wav="", utt=""),  # failed: its text stays, without a clip
        ]),
        ("", []),  # a photo with no text
        ("Uno. Dos. Tres.", [
            sentence_files(d, "d", 0.5, utt=False),  # spoken, no word timed
            sentence_files(d, "e", 0.4, [("Dos", 0.1)]),
            sentence_files(d, "f", 0.6, [("Tres", 0.2)]),
        ]),
    ]
    path = build(tmp_path, pages, lang="spa+eng")
    epubcheck(path)
    book = open_book(path)
    assert book["languages"] == ["es", "en"]
    assert book["title"] == "Hola mundo"  # the first sentence of the text
    one, empty, three = book["pages"]

    assert [p["heading"] for p in book["pages"]] == [("Página %d" % n, "es") for n in (1, 2, 3)]
    assert book["nav"] == [("Página %d" % n, "es", p["document"])
                           for n, p in enumerate(book["pages"], 1)]
    # Nothing of the text is lost (the form feed is no XML character); paragraphs at line ends.
    assert one["text"] == "Hola mundo. Que tal estas.\nCapítulo 1.1. Otra vez aquí.\n¿Fin?"
    assert one["words"] == ["Hola", "mundo", "Que", "estas", "Capítulo", "1.", "1", "Otra",
                            "vez", "aquí"]
    assert one["highlighted"] == one["words"]
    # The audio: three sentences and two pauses; clips from the word times, each until the
    # next one begins: the pause after a sentence is in its last word's clip, ".1" in the clip
    # of "1.".
    assert one["duration"] == pytest.approx(0.8 + 1.0 + 1.5 + 2 * quirel_book.PAUSE, abs=0.01)
    clips = {one["highlighted"][i]: (b, e) for i, (_, b, e) in enumerate(one["clips"])}
    assert clips["Hola"] == pytest.approx((0.0, 0.4), abs=0.002)
    assert clips["mundo"] == pytest.approx((0.4, 1.1), abs=0.002)
    assert clips["Que"] == pytest.approx((1.1, 1.6), abs=0.002)
    assert clips["1."] == pytest.approx((2.4 + 0.5, 2.4 + 0.8), abs=0.002)
    assert clips["aquí"] == pytest.approx((2.4 + 1.3, 2.4 + 1.5), abs=0.002)
    assert not any(f.startswith("s") for f, _, _ in one["clips"])

    assert empty["text"] == "no se encontró texto" and empty["duration"] is None

    # The untimed sentence is tied as a whole; the others by their words.
    assert three["text"] == "Uno. Dos. Tres."
    assert three["highlighted"] == ["Uno.", "Dos", "Tres"]
    assert three["clips"][0][1:] == pytest.approx((0.0, 0.8), abs=0.002)
    assert one["unclipped"] == three["unclipped"] == []


@needs_lame
def test_words_without_an_element_are_heard_in_a_neighbours_clip(tmp_path):
    # Words the engine spoke that are not found in the text on their own: the end of a number
    # that the sentence before took (at a sentence start) and the last piece of a key name
    # after pieces the engine did not report.
    d = str(tmp_path)
    path = build(tmp_path, [("Es 1.1 Fin. Pulse Ctrl-Alt-F3 y ya.", [
        sentence_files(d, "a", 0.5, [("Es", 0.0), ("1.", 0.2)]),
        sentence_files(d, "b", 0.5, [(".1", 0.0), ("Fin", 0.2)]),
        sentence_files(d, "c", 1.4, [("Pulse", 0.0), ("Ctrl", 0.3), ("3", 0.8), ("y", 1.0),
                                     ("ya", 1.1)]),
    ])])
    page = open_book(path)["pages"][0]
    assert page["text"] == "Es 1.1 Fin. Pulse Ctrl-Alt-F3 y ya."
    assert page["highlighted"] == ["Es", "1.", "Fin", "Pulse", "Ctrl", "y", "ya"]
    assert page["unclipped"] == []
    clips = {page["highlighted"][i]: (b, e) for i, (_, b, e) in enumerate(page["clips"])}
    assert clips["Fin"] == pytest.approx((0.8, 1.6), abs=0.002)
    assert clips["Ctrl"] == pytest.approx((1.6 + 0.3, 1.6 + 1.0), abs=0.002)


@needs_lame
def test_a_book_without_speech_and_with_a_given_title(tmp_path):
    path = build(tmp_path, [("Texto leído sin voz.", [types.SimpleNamespace(wav="", utt="")])],
                 lang="eng", title="  Mi carta ")
    epubcheck(path)
    book = open_book(path)
    assert book["title"] == "Mi carta"
    assert book["languages"] == ["en"]
    assert book["pages"][0]["text"] == "Texto leído sin voz."
    assert book["pages"][0]["duration"] is None


@needs_lame
@pytest.mark.parametrize("lang, book_language, words", [
    ("spa", "es", ("es", "Página %d", "Páginas", "no se encontró texto", "Sin título")),
    ("eng+spa", "en", ("en", "Page %d", "Pages", "no text found", "Untitled")),
    # A language without words of its own gets the English ones, marked as English.
    ("fra", "fr", ("en", "Page %d", "Pages", "no text found", "Untitled")),
])
def test_the_books_own_words_are_in_its_language(tmp_path, lang, book_language, words):
    words_lang, page, pages, no_text, untitled = words
    path = build(tmp_path, [("", []), (" \n", [])], lang=lang)
    if words_lang != book_language:  # elements in a language of their own
        epubcheck(path)
    book = open_book(path)
    assert book["languages"][0] == book_language
    assert book["title"] == untitled
    assert book["toc_heading"] == (pages, words_lang)
    assert [p["heading"] for p in book["pages"]] == [(page % 1, words_lang),
                                                     (page % 2, words_lang)]
    # One entry per page, in reading order.
    assert book["nav"] == [(page % n, words_lang, p["document"])
                           for n, p in enumerate(book["pages"], 1)]
    assert [(p["text"], p["language"]) for p in book["pages"]] == [(no_text, words_lang)] * 2


@needs_lame
def test_a_spoken_book_claims_epub_accessibility_and_meets_it(tmp_path):
    d = str(tmp_path)
    spoken = [("Hola mundo. Adiós.", [sentence_files(d, "a", 0.6, [("Hola", 0.0), ("mundo", 0.3)]),
                                      sentence_files(d, "b", 0.4, [("Adiós", 0.05)])]),
              ("", [])]
    claim = {
        "dcterms:conformsTo": ["EPUB Accessibility 1.1 - WCAG 2.1 Level AA"],
        "schema:accessMode": ["textual", "auditory"],
        "schema:accessModeSufficient": ["textual"],
        "schema:accessibilityFeature": ["synchronizedAudioText", "structuralNavigation",
                                        "tableOfContents", "readingOrder"],
        "schema:accessibilityHazard": ["none"],
    }
    book = open_book(build(tmp_path, spoken))
    assert {k: book["metadata"][k] for k in claim} == claim
    assert "palabra" in book["metadata"]["schema:accessibilitySummary"][0]
    assert book["metadata"]["a11y:certifiedBy"]
    # Without speech the book claims no audio.
    silent = open_book(build(tmp_path, [("Hola mundo.", [])]))
    assert silent["metadata"]["schema:accessMode"] == ["textual"]
    assert "synchronizedAudioText" not in silent["metadata"]["schema:accessibilityFeature"]
    assert "dcterms:conformsTo" in silent["metadata"]

    path = build(tmp_path, spoken)
    epubcheck(path)
    ace(path, tmp_path / "ace")


@pytest.mark.parametrize("tesseract, tags", [
    ("spa", ["es"]), ("spa+eng", ["es", "en"]), ("eng+spa+eng", ["en", "es"]),
    ("chi_sim", ["zh-Hans"]), ("ast", ["ast"]), ("", ["und"]), ("osd", ["osd"]),
    ("Latin", ["und"]),
])
def test_language_tags_from_tesseract_languages(tesseract, tags):
    assert quirel_book.language_tags(tesseract) == tags


def test_word_timing_lines_that_do_not_parse_are_left_out(tmp_path):
    utt = tmp_path / "x.utt"
    utt.write_bytes(b"0.000000000 100 Hola 100 Hola\n"
                    b"0.5 100 dos palabras 100 dos palabras\n"  # a word with a space is kept
                    b"0.7 100 roto 100 otro\n"
                    b"nan 100 x 100 x\n"
                    b"0.9 100 \xc3 100 \xc3\n"  # a cut character: kept, found nowhere
                    b"garbage\n"
                    b"1.200000000 100 fin 100 fin")
    words = quirel_book.read_word_timings(str(utt))
    assert [(w.time, w.text) for w in words] == [
        (0.0, "Hola"), (0.5, "dos palabras"), (0.9, "\ufffd"), (1.2, "fin")]


@pytest.mark.parametrize("text, title", [
    ("\n  Carta a Juan\nQuerido Juan:", "Carta a Juan"),
    ("¿Qué es Debian? Un sistema.", "¿Qué es Debian?"),
    ("Capítulo 1. Tutoriales de GNU/Linux Aprender a usar un sistema informático es como",
     "Capítulo 1"),
    ("x" * 50 + " " + "y" * 50, "x" * 50 + "\u2026"),
    ("", ""),
])
def test_first_heading(text, title):
    assert quirel_book.first_heading(text) == title


@needs_lame
def test_writing_replaces_the_file_whole_or_not_at_all(tmp_path):
    out = tmp_path / "book.epub"
    out.write_bytes(b"an older book")
    with quirel_book.Book() as book:
        book.add_page("Hola.", [])
        with pytest.raises(quirel_book.BookError, match="cannot write"):
            book.write(str(tmp_path / "missing" / "book.epub"))
        book.write(str(out))
    assert zipfile.ZipFile(out).read("mimetype") == b"application/epub+zip"
    assert sorted(os.listdir(tmp_path)) == ["book.epub"]  # no temporary file left
    with quirel_book.Book() as book, pytest.raises(quirel_book.BookError, match="one page"):
        book.write(str(out))


# ---------------------------------------------------------------------------------------------
# quirel-read --book, with the reader module

def run_client(*args, root, extra_env=None):
    env = dict(os.environ)
    env.update({"QUIREL_ROOT": str(root), "PYTHONPATH": str(BUILD / "libQuirelPhone"),
                "OMP_THREAD_LIMIT": "1", "XDG_CACHE_HOME": str(root / "cache")})
    env.update(extra_env or {})
    return subprocess.run([str(CLIENT), "--no-play", *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=900)


@pytest.fixture
def root():
    r = make_root()
    yield r
    shutil.rmtree(r, ignore_errors=True)


needs_pages = pytest.mark.skipif(not os.path.exists(FONT), reason="DejaVu fonts not installed")


@needs_lame
@needs_pages
def test_pages_read_become_a_book_highlighted_word_by_word(root, tmp_path):
    first = page_image(tmp_path / "one.png", ["Carta de prueba", "El gato come pescado. La casa",
                                              "es grande.", "Mi perro tiene hambre."])
    blank = page_image(tmp_path / "blank.png", [])
    second = page_image(tmp_path / "two.png", ["Otro dia sin sol. Fin"])
    out = tmp_path / "book.epub"
    done = run_client("--no-binarize", "--no-rotate", "--book", out, first, blank, second,
                      root=root)
    assert done.returncode == 0, done.stderr
    assert "book written to %s: 3 pages" % out in done.stderr
    assert "El gato come pescado" in done.stdout
    book = open_book(out)
    assert book["languages"] == ["es"]
    assert book["title"] == "Carta de prueba El gato come pescado"  # what was read first
    one, two, three = book["pages"]
    assert two["text"] == "no se encontró texto" and two["duration"] is None
    for page in (one, three):
        assert page["duration"] > 1
        # Every word read is highlighted, in the order of the text.
        assert words_of(" ".join(page["highlighted"])) == words_of(page["text"])
    assert words_of(three["text"]) == ["Otro", "dia", "sin", "sol", "Fin"]

    # Read again with an engine that reports no word: the word timings of the first reading,
    # left in place, belong to other sentences and must not be used; sentences are tied whole.
    done = run_client("--no-binarize", "--no-rotate", "--title", "Sin palabras", "--book", out,
                      second, root=root, extra_env={"QUIREL_VTAPI_NO_WORDS": "1"})
    assert done.returncode == 0, done.stderr
    book = open_book(out)
    assert book["title"] == "Sin palabras"
    page = book["pages"][0]
    assert page["words"] == []
    assert [f for f, _, _ in page["clips"]] == ["s1", "s2"]
    assert page["highlighted"] == ["Otro dia sin sol.", "Fin"]


@needs_lame
@needs_pages
def test_sentences_the_engine_failed_keep_their_text_without_audio(root, tmp_path):
    page = page_image(tmp_path / "one.png", ["Hola mundo. Adios."])
    out = tmp_path / "book.epub"
    done = run_client("--no-binarize", "--no-rotate", "--book", out, page, root=root,
                      extra_env={"QUIREL_VTAPI_FAIL": "1"})
    assert done.returncode == 0, done.stderr
    epubcheck(out)
    book = open_book(out)
    assert book["pages"][0]["text"] == "Hola mundo. Adios."
    assert book["pages"][0]["clips"] == [] and book["pages"][0]["duration"] is None


def test_bad_book_paths_and_photos_are_refused_before_reading(root, tmp_path):
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    not_image = tmp_path / "notes.jpg"
    not_image.write_text("shopping list")
    cases = [
        (["--book", tmp_path / "missing" / "b.epub", photo], "no such directory"),
        (["--book", tmp_path, photo], "is a directory"),
        (["--book", tmp_path / "b.epub", tmp_path / "none.jpg", not_image],
         "no photo can be read, no book written"),
    ]
    for args, message in cases:
        done = run_client(*args, root=root)
        assert done.returncode == 2, done.stderr
        assert message in done.stderr
        assert "Reading" not in done.stderr  # refused before any page was read
        assert done.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["notes.jpg"]


# ---------------------------------------------------------------------------------------------
# Books from the shared page photos, as a reading system checks them

@pytest.fixture(scope="module")
def shared_books(tmp_path_factory):
    """Books made by quirel-read from shared photos: the first page of a manual (numbered
    sections, key names such as Ctrl-Alt-F3) alone, and with two more pages; [(path, run)]."""
    if shutil.which("lame") is None:
        pytest.skip("lame is not installed")
    photos = [PAGES / n for n in ("d08_dr_ch1_bigprint.jpg", "d03_dr024.jpg", "d06_dr100.jpg")]
    if not all(p.exists() for p in photos):
        pytest.skip("shared page photos not found")
    directory = tmp_path_factory.mktemp("shared-books")

    def make(name, pages):
        r = make_root()
        try:
            out = directory / name
            return out, run_client("--book", out, *pages, root=r)
        finally:
            shutil.rmtree(r, ignore_errors=True)

    # Side by side: most of a reading is the engine's pause after every sentence.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        return list(pool.map(lambda a: make(*a), [("one.epub", photos[:1]),
                                                  ("three.epub", photos)]))


def test_books_of_the_shared_photos_hold_every_word_and_sound(shared_books):
    for (out, done), count in zip(shared_books, (1, 3)):
        assert done.returncode == 0, done.stderr
        epubcheck(out)
        book = open_book(out)
        assert book["languages"] == ["es"]
        assert len(book["pages"]) == count
        # One entry per page in the table of contents, in the order the pages play.
        assert book["nav"] == [("Página %d" % n, "es", p["document"])
                               for n, p in enumerate(book["pages"], 1)]
        for n, page in enumerate(book["pages"], 1):
            assert page["heading"] == ("Página %d" % n, "es")
            assert page["duration"] > 10
            # Every sound of the page's audio plays with the text it speaks.
            assert page["unclipped"] == [], (n, page["unclipped"])
            # The highlighted words come in the order of the text...
            at = 0
            for word in page["highlighted"]:
                at = page["text"].find(word, at)
                assert at >= 0, word
                at += len(word)
            # ...and all but the ones the engine did not report (parts of numbers, symbols)
            # are highlighted.
            highlighted = words_of(" ".join(page["highlighted"]))
            assert len(highlighted) >= 0.9 * len(words_of(page["text"]))
    assert book["title"] == "Capítulo 1"


def test_books_of_the_shared_photos_pass_ace(shared_books, tmp_path):
    out, done = shared_books[1]
    assert done.returncode == 0, done.stderr
    ace(out, tmp_path / "ace")
