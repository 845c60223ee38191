from harness import desktop, shared_pages  # noqa: F401
