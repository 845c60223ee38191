"""One worker that handles queued items in order, off the caller's thread."""
import threading


class InOrder:
    """Hands each added item, in the order added, to `handle` on a thread of its own, so that
    whoever adds never waits; finish() returns once the last one is handled."""

    def __init__(self, handle):
        self.handle = handle
        self.queue = []
        self.cond = threading.Condition()
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, item):
        with self.cond:
            self.queue.append(item)
            self.cond.notify()

    def clear(self):
        """Drops the items not handled yet."""
        with self.cond:
            self.queue.clear()

    def finish(self):
        with self.cond:
            self.done = True
            self.cond.notify()
        self.thread.join()

    def _run(self):
        while True:
            with self.cond:
                while not self.queue and not self.done:
                    self.cond.wait()
                if not self.queue:
                    return
                item = self.queue.pop(0)
            self.handle(item)
