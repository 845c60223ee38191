"""The system tests run in the camera program's private desktop, with the page-reading helpers
of the Python suite (both on the module path through pytest.ini)."""
from harness import desktop, shared_pages  # noqa: F401
