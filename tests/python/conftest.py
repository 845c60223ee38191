"""Shared fixtures for the Python tests of the reader module."""
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUIREL_BUILD_DIR", ROOT / "build"))
PAGES = ROOT.parent / "shared" / "testdata" / "pages"
sys.path.insert(0, str(BUILD / "libQuirelPhone"))
sys.path.insert(0, str(ROOT / "client"))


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
