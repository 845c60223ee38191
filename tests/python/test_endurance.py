"""Many pages in one host process, and hosts whose preview client misbehaves or never comes."""
import os
import re
import shutil

import pytest
from PIL import Image

from conftest import PAGES, make_root
from moduledriver import ModuleProcess, receive

PAGES_READ = 50


@pytest.fixture(scope="module")
def small_page(tmp_path_factory):
    """Two headings and a paragraph of the large-print photo, lying sideways as the camera takes
    it: quick to read, so that many readings fit in the suite."""
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists():
        pytest.skip("shared page photos not found")
    out = tmp_path_factory.mktemp("page") / "small.jpg"
    with Image.open(photo) as im:
        w, h = im.size
        upright = im.crop((w * 45 // 100, 0, w, h)).resize((w * 55 // 200, h // 2)).rotate(
            -90, expand=True)
        upright.crop((120, 60, 960, 330)).rotate(90, expand=True).save(out, quality=92)
    return str(out)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_fifty_pages_in_one_process_keep_their_memory(small_page):
    # Without speech and without the orientation search, to keep 50 readings short.
    root = make_root()
    m = ModuleProcess(root)
    try:
        m.new("s")
        rss = {}
        texts = set()
        for page in range(1, PAGES_READ + 1):
            assert m.call("s", "init", small_page, 3, "spa", 0) == {"value": None}
            assert m.call("s", "ocr", 0) == {"value": None}
            texts.add(m.call("s", "getOCRoutput")["value"])
            rss[page] = rss_kb(m.proc.pid)
        # Every reading of the same page gives the same text, and it is a text.
        assert len(texts) == 1
        assert len(re.findall(r"\w{4,}", texts.pop())) >= 10
        # A leak grows page after page, so even the last pages' lowest mark rises; a one-off jump
        # of the allocator's arenas on a single page does not.
        settled = max(rss[p] for p in range(5, 10))
        late = min(rss[p] for p in range(PAGES_READ - 4, PAGES_READ + 1))
        growth = (late - settled) / settled
        print("resident memory: pages 5-9 at most %d kB, last five pages at least %d kB (%+.1f %%)"
              % (settled, late, 100 * growth))
        assert growth < 0.05, sorted(rss.items())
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
