"""Shared fixtures for the Python tests of the reader module."""
import os
import pathlib
import shutil
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUIREL_BUILD_DIR", ROOT / "build"))
PAGES = ROOT.parent / "shared" / "testdata" / "pages"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"


def make_root(with_utt_dir=True):
    # Short: socket paths are limited to 107 bytes.
    root = pathlib.Path(tempfile.mkdtemp(prefix="qr", dir="/tmp"))
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp"):
        (root / d).mkdir(parents=True, exist_ok=True)
    if with_utt_dir:
        (root / "tmp/wav").mkdir()
    return root


@pytest.fixture
def quirel_root(monkeypatch):
    """A private root for every fixed path the module writes or listens on."""
    root = make_root()
    monkeypatch.setenv("QUIREL_ROOT", str(root))
    yield root
    shutil.rmtree(root, ignore_errors=True)


def page_photos():
    return sorted(PAGES.glob("*.jpg"))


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
