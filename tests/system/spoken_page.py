"""What the system tests check of a page read aloud by quirel-read."""
import os
import re
import wave


def spoken_sentences(log, out):
    """The sentences quirel-read announced in `log` (number, file, seconds), each a real mono
    16 kHz file in `out`, and the page's end announced."""
    sentences = re.findall(r"sentence (\d+): (\d{3}_\d{3}\.wav), ([\d.]+) s", log)
    assert len(sentences) >= 5, log[-4000:]
    for _, name, seconds in sentences:
        assert float(seconds) > 0.2
        with wave.open(str(out / ("p001_" + name))) as w:
            assert (w.getnchannels(), w.getframerate()) == (1, 16000)
    assert "end of the page" in log
    return sentences


def page_truth(pages, page):
    with open(os.path.join(pages, page + ".gt.txt"), encoding="utf-8") as f:
        return f.read()
