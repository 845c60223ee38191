"""Bad and odd image files given to init and to every single-image command.

Every file goes through one session in a child process: `init` (then `ocr(0)`), `rotar_factura`,
`binarizar_sauvola`, `ocr_magnificador` and `resize_hq2`. The host must live through all of it,
and each command gives its own answer for a file it cannot read.
"""
import os
import pathlib
import re
import shutil
import subprocess
import threading

import pytest
from PIL import Image, ImageDraw, ImageFont

from conftest import PAGES, make_root
from moduledriver import ModuleProcess

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
UNREADABLE_FACTURA = "No se pudo abrir el archivo! Error!"
FACTURA = re.compile(r"-?\d+\.\d{6}/(180|0)(/0|/90)?")


def _page(size=(600, 800)):
    photo = PAGES / "d08_dr_ch1_bigprint.jpg"
    if not photo.exists():
        pytest.skip("shared page photos not found")
    with Image.open(photo) as im:
        return im.rotate(-90, expand=True).convert("RGB").resize(size)


# The known short text of the readable kinds, printed large on a page lying on its side as the
# camera takes it.
KNOWN = ["Hola mundo.", "Esta es una prueba", "de lectura."]


def _known_page(size=(1200, 1600)):
    w, h = size
    page = Image.new("RGB", size, (245, 242, 235))
    font = ImageFont.truetype(FONT, w // 14)
    draw = ImageDraw.Draw(page)
    for n, line in enumerate(KNOWN):
        draw.text((w // 10, h // 8 + n * w // 8), line, fill=(20, 20, 20), font=font)
    return page.rotate(90, expand=True)


def _words(text):
    return re.findall(r"\w+", text.lower())


def _truncated(path, fraction=0.4):
    data = path.read_bytes()
    path.write_bytes(data[:int(len(data) * fraction)])


def _make(kind, d):
    """Writes the case's file (or directory, or FIFO) into `d`; returns its path."""
    if kind == "zero_bytes":
        p = d / "empty.jpg"
        p.write_bytes(b"")
    elif kind == "truncated_jpeg":
        p = d / "cut.jpg"
        _page().save(p, quality=90)
        _truncated(p)
    elif kind == "truncated_png":
        p = d / "cut.png"
        _page().save(p)
        _truncated(p)
    elif kind == "wrong_extension":  # a PNG named as a JPEG
        p = d / "really_png.jpg"
        _known_page().save(p, format="PNG")
    elif kind == "one_pixel":
        p = d / "one.png"
        Image.new("RGB", (1, 1), (200, 190, 170)).save(p)
    elif kind == "huge":
        p = d / "huge.jpg"
        _known_page((9000, 12000)).save(p, quality=85)
    elif kind == "png_16_bit":
        p = d / "deep.png"
        _known_page().save(d / "src.png")
        subprocess.run(["convert", str(d / "src.png"), "-depth", "16", "PNG48:" + str(p)],
                       check=True)
    elif kind == "palette":
        p = d / "palette.png"
        _known_page().convert("P", palette=Image.ADAPTIVE, colors=16).save(p)
    elif kind == "grey":
        p = d / "grey.png"
        _known_page().convert("L").save(p)
    elif kind == "cmyk_jpeg":
        p = d / "cmyk.jpg"
        _known_page().convert("CMYK").save(p, quality=90)
    elif kind == "directory":
        p = d / "folder.jpg"
        p.mkdir()
    elif kind == "fifo":
        p = d / "pipe.jpg"
        os.mkfifo(p)
    else:
        raise ValueError(kind)
    return p


# Whether Leptonica can make an image of the file. Leptonica refuses a JPEG whose decoder warned
# about missing data; a FIFO is opened, waits for its writer, and is empty.
CASES = {
    "zero_bytes": False,
    "truncated_jpeg": False,
    "truncated_png": False,
    "wrong_extension": True,
    "one_pixel": True,
    "huge": True,
    "png_16_bit": True,
    "palette": True,
    "grey": True,
    "cmyk_jpeg": True,
    "directory": False,
    "fifo": False,
}


class EmptyWriter:
    """Opens the FIFO for writing and closes it at once, as often as a reader opens it."""

    def __init__(self, path):
        self.path = str(path)
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done:
            fd = os.open(self.path, os.O_WRONLY)
            os.close(fd)

    def stop(self):
        self.done = True
        # Releases a writer blocked in open: a reader that takes nothing.
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(10)
        os.close(fd)


@pytest.fixture(scope="module")
def session():
    root = make_root()
    m = ModuleProcess(root)
    assert m.new("s") == {}
    yield m
    m.close()
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("kind", list(CASES))
def test_bad_image_to_every_command(session, kind, tmp_path):
    readable = CASES[kind]
    path = _make(kind, tmp_path)
    writer = EmptyWriter(path) if kind == "fifo" else None
    root = pathlib.Path(session.root)
    sauvola = root / "tmp" / "sauvola.png"
    output_bmp = root / "tmp" / "output.bmp"
    for stale in (sauvola, output_bmp):
        if stale.exists():
            stale.unlink()
    try:
        before = len(session.trace)
        outcome = session.call("s", "init", str(path), 3, "spa", 1, timeout=900)
        assert outcome == {"value": None}, (outcome, session.trace[before:][-3000:])
        text = session.call("s", "ocr", 0, timeout=900)
        assert text == {"value": None}, text
        page = session.call("s", "getOCRoutput")["value"]
        init_trace = session.trace[before:]
        if readable:
            assert "Error: pixs not made" not in init_trace
            if kind != "one_pixel":
                # Read, and read right: the known text, word for word.
                assert _words(" ".join(KNOWN)) == _words(page), page
        else:
            assert "Error: pixs not made" in init_trace
            assert page == ""

        factura = session.call("s", "rotar_factura", str(path), timeout=600)["value"]
        binarised = session.call("s", "binarizar_sauvola", str(path), timeout=600)["value"]
        word = session.call("s", "ocr_magnificador", str(path), "spa", timeout=600)
        before = len(session.trace)
        assert session.call("s", "resize_hq2", str(path)) == {"value": None}
        hq2_trace = session.trace[before:]
    finally:
        if writer:
            writer.stop()

    assert "value" in word, word
    if readable:
        assert FACTURA.fullmatch(factura), factura
    # The path always comes back; after a failure no file stands behind it.
    assert binarised == str(sauvola)
    if not readable:
        assert factura == UNREADABLE_FACTURA
        assert not sauvola.exists()
        assert word["value"] == ""
    # None of these is a 24-bit Windows bitmap.
    assert "No se pudo hacer bien" in hq2_trace
    assert not output_bmp.exists()
    assert session.proc.poll() is None
