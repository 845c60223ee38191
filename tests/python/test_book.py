"""Spoken books: the EPUB 3 that quirel-read --book makes from the pages it read."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import types
import wave
import zipfile

import pytest
from lxml import etree

from conftest import BUILD, PAGES, ROOT, make_root
from quirel import book as quirel_book

CLIENT = ROOT / "client" / "quirel-read"
EPUBCHECK = "/usr/share/java/epubcheck.jar"
NS = {"x": "http://www.w3.org/1999/xhtml", "s": "http://www.w3.org/ns/SMIL",
      "o": "http://www.idpf.org/2007/opf", "dc": "http://purl.org/dc/elements/1.1/",
      "c": "urn:oasis:names:tc:opendocument:xmlns:container"}
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"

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


def decoded_seconds(mp3_bytes):
    """The length of an MP3 file as a decoder gives it."""
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "a.mp3"), os.path.join(d, "a.wav")
        with open(src, "wb") as f:
            f.write(mp3_bytes)
        subprocess.run(["lame", "--quiet", "--decode", src, out], check=True)
        with wave.open(out) as w:
            return w.getnframes() / w.getframerate()


def open_book(path):
    """The book's parts, after checking what every reading system relies on.

    Returns {"title", "languages", "pages": [{"text", "words", "highlighted", "clips",
    "duration"}]}: per page its text (without the heading), the text of each word element, the
    texts the overlay highlights in order, its clips and its audio's decoded length.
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
        page = {"heading": heading.text,
                "text": "\n".join("".join(p.itertext()) for p in paragraphs),
                "words": [e.text for e in section.iterfind(".//x:span/x:span", NS)],
                "highlighted": [], "clips": [], "duration": None}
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
            page["duration"] = decoded_seconds(z.read(audio_path))
            assert previous_end <= page["duration"] + 0.001
            assert durations["#" + overlay] == pytest.approx(page["duration"], abs=0.1)
            assert active is not None
            total += page["duration"]
        pages.append(page)
    if total:
        assert durations[None] == pytest.approx(total, abs=0.1)
        css = "".join(z.read(n).decode() for n in z.namelist() if n.endswith(".css"))
        assert "." + active.text in css  # the highlight is visible
    else:
        assert not durations
    return {"title": meta.find("dc:title", NS).text,
            "languages": [e.text for e in meta.iterfind("dc:language", NS)], "pages": pages}


def epubcheck(path):
    if not (os.path.exists(EPUBCHECK) and shutil.which("java")):
        pytest.skip("epubcheck is not installed")
    # A client compiler and a plain collector: the check is short, the JVM start-up is not.
    out = subprocess.run(["java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", EPUBCHECK,
                          str(path)], capture_output=True, text=True)
    report = out.stdout + out.stderr
    assert out.returncode == 0, report
    assert "No errors or warnings detected" in report, report


def words_of(text):
    return re.findall(r"\w+", text)


# ---------------------------------------------------------------------------------------------
# The book builder on sentence files made here

def sentence_files(directory, name, length, words=(), utt=True):
    """A 16 kHz sentence file of `length` seconds and its word-timing file (word, time)."""
    wav_path = os.path.join(directory, name + ".wav")
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\x10\x00\xf0\xff" * int(length * 8000))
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

    assert [p["heading"] for p in book["pages"]] == ["Page 1", "Page 2", "Page 3"]
    # Nothing of the text is lost (the form feed is no XML character); paragraphs at line ends.
    assert one["text"] == "Hola mundo. Que tal estas.\nCapítulo 1.1. Otra vez aquí.\n¿Fin?"
    assert one["words"] == ["Hola", "mundo", "Que", "estas", "Capítulo", "1.", "1", "Otra",
                            "vez", "aquí"]
    assert one["highlighted"] == one["words"]
    # The audio: three sentences and two pauses; clips from the word times.
    assert one["duration"] == pytest.approx(0.8 + 1.0 + 1.5 + 2 * quirel_book.PAUSE, abs=0.01)
    clips = {one["highlighted"][i]: (b, e) for i, (_, b, e) in enumerate(one["clips"])}
    assert clips["Hola"] == pytest.approx((0.0, 0.4), abs=0.002)
    assert clips["mundo"] == pytest.approx((0.4, 0.8), abs=0.002)
    assert clips["Que"] == pytest.approx((1.15, 1.6), abs=0.002)
    assert clips["aquí"] == pytest.approx((1.1 + 1.0 + 0.3 + 1.3, 1.1 + 1.0 + 0.3 + 1.5),
                                          abs=0.002)
    assert not any(f.startswith("s") for f, _, _ in one["clips"])

    assert empty["text"] == "no text found" and empty["duration"] is None

    # The untimed sentence is tied as a whole; the others by their words.
    assert three["text"] == "Uno. Dos. Tres."
    assert three["highlighted"] == ["Uno.", "Dos", "Tres"]
    assert three["clips"][0][1:] == pytest.approx((0.0, 0.5), abs=0.002)


@needs_lame
def test_a_word_overlapping_the_sentence_before_loses_nothing(tmp_path):
    d = str(tmp_path)
    path = build(tmp_path, [("Es 1.1 Fin.", [
        sentence_files(d, "a", 0.5, [("Es", 0.0), ("1.", 0.2)]),
        sentence_files(d, "b", 0.5, [(".1", 0.0), ("Fin", 0.2)]),
    ])])
    page = open_book(path)["pages"][0]
    assert page["text"] == "Es 1.1 Fin."
    assert page["highlighted"] == ["Es", "1.", "Fin"]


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
                "OMP_THREAD_LIMIT": "1"})
    env.update(extra_env or {})
    return subprocess.run([str(CLIENT), "--no-play", *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=900)


def page_image(path, lines):
    """A clean page image with `lines` of text, read without turning or binarising."""
    from PIL import Image, ImageDraw, ImageFont
    font = ImageFont.truetype(FONT, 40)
    img = Image.new("L", (1500, 120 + 70 * len(lines)), 255)
    draw = ImageDraw.Draw(img)
    for n, line in enumerate(lines):
        draw.text((80, 60 + 70 * n), line, font=font, fill=0)
    img.save(path)
    return path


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
    assert two["text"] == "no text found" and two["duration"] is None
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

@needs_lame
def test_books_of_the_shared_photos_pass_epubcheck(tmp_path):
    photos = [PAGES / n for n in ("d08_dr_ch1_bigprint.jpg", "d03_dr024.jpg", "d06_dr100.jpg")]
    if not all(p.exists() for p in photos):
        pytest.skip("shared page photos not found")

    def make(name, pages):
        r = make_root()
        try:
            out = tmp_path / name
            return out, run_client("--book", out, *pages, root=r)
        finally:
            shutil.rmtree(r, ignore_errors=True)

    # Side by side: most of a reading is the engine's pause after every sentence.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        books = list(pool.map(lambda a: make(*a), [("one.epub", photos[:1]),
                                                   ("three.epub", photos)]))
    for (out, done), count in zip(books, (1, 3)):
        assert done.returncode == 0, done.stderr
        epubcheck(out)
        book = open_book(out)
        assert book["languages"] == ["es"]
        assert len(book["pages"]) == count
        for page in book["pages"]:
            assert page["duration"] > 10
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
