import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import desktop, shared_pages  # noqa: E402,F401
