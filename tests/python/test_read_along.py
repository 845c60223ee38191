"""Read-along on a shared page photo: the module's word boxes and prepared page (mode 3), and the
app's mark for every word event of every sentence, checked against the ".box" and ".utt" files."""
import os
import shutil

import pytest
from PIL import Image

from conftest import PAGES, make_root
from quirel import client, readalong
from quirel.session import Sentence, TraceTexts

PHOTO = PAGES / "d08_dr_ch1_bigprint.jpg"


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    """The photo read as the app reads it: (reading, {sentence name: text as spoken})."""
    if not PHOTO.exists():
        pytest.skip("needs the shared page photos")
    root = make_root()
    old = os.environ.get("QUIREL_ROOT")
    os.environ["QUIREL_ROOT"] = str(root)
    texts = {}
    try:
        reading = client.PageReader(PHOTO, mode=3, page_dir=str(tmp_path_factory.mktemp("page")),
                                    on_line=TraceTexts(texts.__setitem__)).run()
    finally:
        if old is None:
            os.environ.pop("QUIREL_ROOT")
        else:
            os.environ["QUIREL_ROOT"] = old
        shutil.rmtree(root, ignore_errors=True)
    assert reading.returncode == 0, reading.trace[-3000:]
    return reading, texts


def sentences(reading, texts):
    for a in reading.announcements:
        if a.index >= 0 and a.wav:
            s = Sentence(a.index, client.preview.sentence_file(a.message), a.wav, a.utt, a.box)
            s.raw = texts[s.name]
            yield s


def test_the_module_writes_the_page_and_each_sentence_s_word_boxes(page):
    reading, texts = page
    assert reading.page_image, "no prepared page image"
    with Image.open(reading.page_image) as image:
        assert image.mode == "L"
        width, height = image.size
    spoken = list(sentences(reading, texts))
    assert len(spoken) >= 5
    boxed = 0
    for s in spoken:
        assert s.box, "%s has no word boxes" % s.name
        boxes = readalong.read_boxes(s.box)
        # Each box names a word of the sentence as spoken, in order, on the page image.
        starts = [b.start for b in boxes]
        assert starts == sorted(starts), s.name
        for b in boxes:
            word = s.raw[b.start:b.start + b.length]
            assert word.strip() == word and word, (s.name, b, s.raw)
            assert 0 <= b.x and b.x + b.w <= width and 0 <= b.y and b.y + b.h <= height, b
        boxed += sum(b.length for b in boxes)
    # Nearly every letter spoken is marked somewhere (the rest is spacing and punctuation).
    letters = sum(len("".join(s.raw.split())) for s in spoken)
    assert boxed >= 0.9 * letters, (boxed, letters)


def test_every_word_event_marks_its_own_box_and_never_goes_back(page):
    reading, texts = page
    events = 0
    for s in sentences(reading, texts):
        words = s.words()
        marks = s.marks()
        assert marks is not None, s.name
        boxes = readalong.read_boxes(s.box)
        at = 0
        last = -1
        for i, w in enumerate(words):
            # The box whose characters the event names, found forward in the spoken text.
            pos = s.raw.find(w.text, at)
            expected = None
            if pos >= 0:
                at = pos + len(w.text)
                expected = next((b for b in boxes if b.overlaps(pos, at)), None)
            later = words[i + 1].time if i + 1 < len(words) else w.time + 0.2
            for t in (w.time, (w.time + later) / 2):
                box, line = marks.box_at(t)
                if expected is not None:
                    assert box == expected, (s.name, w, t, box, expected)
                    assert line.y <= box.y and box.y + box.h <= line.y + line.h
                index = boxes.index(box) if box is not None else -1
                assert index >= last, (s.name, w, t)  # forward only
                last = index
            events += 1
    assert events >= 30
