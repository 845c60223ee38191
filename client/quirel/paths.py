"""Every fixed path of the reading side, in one place.

The reader module and the camera program write and listen on fixed paths. When QUIREL_ROOT is
set every one of them is prefixed by it, so that tests and parallel runs stay isolated. The
user's own files (the pages read, kept for replay and for books) live in the user's cache.
"""
import os

WAV_DIR = "/var/quirel/wav/"  # sentence files of the page being read
UTT_DIR = "/tmp/wav/"  # their word timings (and the word boxes beside them)
PREVIEW_SOCKET = "/var/quirel/unix_ipc/previa_unix"
CAMERA_SOCKET = "/var/quirel/unix_ipc/ocularis"


def root():
    return os.environ.get("QUIREL_ROOT", "")


def fixed(path):
    """`path`, one of the fixed paths above, under QUIREL_ROOT when it is set."""
    return root() + path


def wav_dir():
    return fixed(WAV_DIR)


def utt_dir():
    return fixed(UTT_DIR)


def preview_socket():
    return fixed(PREVIEW_SOCKET)


def camera_socket():
    return fixed(CAMERA_SOCKET)


def make_runtime_dirs():
    """The directories the module expects to exist (set-up makes them at their fixed places).

    The module makes the word-timing directory itself, but only its last level, so under a
    private root its parent is made here.
    """
    for d in (wav_dir(), os.path.dirname(preview_socket()),
              os.path.dirname(utt_dir().rstrip("/"))):
        os.makedirs(d, exist_ok=True)


def cache_dir():
    """The user's cache folder of the reading side ($XDG_CACHE_HOME/quirel)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quirel")


def pages_dir():
    """Where each page read keeps its own copy of its sentence files."""
    return os.path.join(cache_dir(), "pages")
