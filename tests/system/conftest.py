"""The system tests run in the camera program's private desktop, with the page-reading helpers
of the Python suite."""
import os
import sys

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "ocularis", "e2e"))
sys.path.insert(0, os.path.join(TESTS, "python"))

from harness import desktop, shared_pages  # noqa: E402,F401
