import os

import pytest

from harness import Desktop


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
