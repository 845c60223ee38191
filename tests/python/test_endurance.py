"""Many pages in one host process, and hosts whose preview client misbehaves or never comes."""
import os
import re
import shutil

import pytest
from PIL import Image

from conftest import PAGES, make_root
from moduledriver import ModuleProcess, receive

PAGES_READ = 50


def _small_page_image(photo):
    """The first paragraph (five lines) of the large-print photo, tilted a little and lying
    sideways as the camera takes it: quick to read and speak (two pieces), yet enough print for
    the orientation search to tell all four turns apart."""
    with Image.open(photo) as im:
        w, h = im.size
        upright = im.crop((w * 45 // 100, 0, w, h)).resize((w * 55 // 200, h // 2)).rotate(
            -90, expand=True)
    straight = upright.rotate(-4.5, resample=Image.BICUBIC, fillcolor=(255, 255, 255))
    paragraph = straight.crop((225, 165, 860, 300))
    paragraph = paragraph.rotate(2, resample=Image.BICUBIC, expand=True,
                                 fillcolor=paragraph.getpixel((5, 5)))
    return paragraph.rotate(90, expand=True)


@pytest.fixture(scope="module")
def small_page(tmp_path_factory):
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists():
        pytest.skip("shared page photos not found")
    out = tmp_path_factory.mktemp("page") / "small.jpg"
    _small_page_image(photo).save(out, quality=92)
    return str(out)


@pytest.fixture(scope="module")
def turned_pages(tmp_path_factory):
    """The small page as the camera takes it, turned each of the four ways: mode 3 turns every
    photo a quarter, then finds which way is up."""
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists():
        pytest.skip("shared page photos not found")
    folder = tmp_path_factory.mktemp("turned")
    page = _small_page_image(photo)
    paths = []
    for turn in (0, 90, 180, 270):
        out = folder / ("turned_%d.jpg" % turn)
        page.rotate(turn, expand=True).save(out, quality=92)
        paths.append(str(out))
    return paths


def rss_kb(pid):
    """The process's own resident memory (anonymous pages): what a leak grows. Mapped files (the
    language data, the libraries) count in VmRSS too, and the kernel takes cold ones back at will,
    which moved VmRSS down by 7 % between two pages."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))


def test_fifty_pages_read_aloud_in_one_process_keep_their_memory_and_their_text(turned_pages):
    # The whole path of every page: page finding, the quarter turn, binarising, the orientation
    # search, recognition, speech and the channel's announcements.
    root = make_root()
    # One malloc arena for all threads: the module gives its heap back after every page, but
    # what each worker thread's arena keeps then depends on which thread freed last, so with
    # several arenas resident memory swings by a quarter from page to page (12-21 MB) and hides
    # a leak. With one, it holds within about 1 %.
    m = ModuleProcess(root, extra_env={"MALLOC_ARENA_MAX": "1"})
    try:
        m.new("s")
        client = m.connect()
        assert m.wait_for_line("Se conect")
        rss = {}
        first = {}
        for page in range(1, PAGES_READ + 1):
            photo = turned_pages[(page - 1) % len(turned_pages)]
            assert m.call("s", "init", photo, 3, "spa", 1) == {"value": None}
            assert m.call("s", "ocr", 1, timeout=600) == {"value": None}
            text = m.call("s", "getOCRoutput")["value"]
            # The client reads each page's announcements, up to its end, as a player does.
            heard = ""
            while not heard.endswith("FINNNNNNNNNN!"):
                message = receive(client, 13, timeout=30)
                assert len(message) == 13, (page, heard + message)
                heard += message
            assert heard.startswith("start_l--resi"), (page, heard)
            assert re.search(r"\d{3}_\d{3}\.wav\+0", heard), (page, heard)
            # Every reading of a page gives the text of its first reading.
            assert first.setdefault(photo, text) == text, (page, photo)
            rss[page] = rss_kb(m.proc.pid)
        for photo, text in first.items():
            assert len(re.findall(r"\w{4,}", text)) >= 10, (photo, text)
        client.close()
        growth = (rss[PAGES_READ] - rss[10]) / rss[10]
        print("resident memory: %d kB after page 10, %d kB after page %d (%+.1f %%)"
              % (rss[10], rss[PAGES_READ], PAGES_READ, 100 * growth))
        assert abs(growth) <= 0.05, sorted(rss.items())
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("client", ["never_reads", "absent"])
def test_a_page_is_read_whatever_the_preview_client_does(small_page, client):
    root = make_root()
    m = ModuleProcess(root)
    try:
        m.new("s")
        conn = None
        if client == "never_reads":
            conn = m.connect()
            assert m.wait_for_line("Se conect")
        assert m.call("s", "init", small_page, 3, "spa", 1) == {"value": None}
        assert m.call("s", "ocr", 1, timeout=600) == {"value": None}
        text = m.call("s", "getOCRoutput")["value"]
        assert len(re.findall(r"\w{4,}", text)) >= 10
        wavs = sorted(os.listdir(root / "var/quirel/wav"))
        assert wavs and all(re.fullmatch(r"\d{3}_\d{3}\.wav", w) for w in wavs), wavs
        if client == "never_reads":
            # Everything waits in the socket, in order, for the day the client reads.
            got = receive(conn, 13 * (len(wavs) + 2))
            assert got == "start_l--resi" + "".join(w + "+0" for w in wavs) + "FINNNNNNNNNN!"
            conn.close()
        else:
            # No client: every message fails with its line, and the page is read all the same.
            assert m.trace.count("Problema al escribir en el socket Previa") >= len(wavs) + 1
        assert m.proc.poll() is None
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)
