"""Shared fixtures for the Python tests of the reader module."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUIREL_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "libQuirelPhone"))


@pytest.fixture
def quirel_root(tmp_path, monkeypatch):
    """A private root for every fixed path the module writes or listens on."""
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp/wav"):
        (tmp_path / d).mkdir(parents=True, exist_ok=True)
    monkeypatch.setenv("QUIREL_ROOT", str(tmp_path))
    return tmp_path
