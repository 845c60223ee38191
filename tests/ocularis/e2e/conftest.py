import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Desktop  # noqa: E402


@pytest.fixture(scope="module")
def desktop():
    d = Desktop()
    yield d
    d.close()


@pytest.fixture
def shared_pages():
    pages = os.path.join(os.environ.get("QUIREL_SOURCE_DIR", ""), "..", "shared", "testdata",
                         "pages")
    if not os.path.isdir(pages):
        pytest.skip("shared page photos not found")
    return pages
