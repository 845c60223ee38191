"""Sound: sentence files played one after another through GStreamer, to the desktop's sound
server (PulseAudio or PipeWire) or the sound card."""
import threading

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

Gst.init(None)


def sound_sink():
    """The name of a sink that reaches a sound device now, or None when there is none."""
    for name in ("pulsesink", "alsasink"):
        sink = Gst.ElementFactory.make(name, None)
        if sink is None:
            continue
        ok = sink.set_state(Gst.State.READY) != Gst.StateChangeReturn.FAILURE
        sink.set_state(Gst.State.NULL)
        if ok:
            return name
    return None


class Player:
    """Plays queued WAV files in order on a thread of its own.

    `on_start(item)` and `on_end(item, completed)` are called on that thread; an item is a
    path or (path, tag). `position()` is the playing position in the current file (seconds),
    from the sound clock.
    """

    def __init__(self, sink=None, on_start=None, on_end=None, on_error=None):
        self.sink = sink or sound_sink()
        self.on_start, self.on_end, self.on_error = on_start, on_end, on_error
        self.queue = []
        self.cond = threading.Condition()
        self.done = False
        self.paused = False
        self.pipeline = None
        self.current = None
        self.skip = False
        self.rate = 1.0  # speaking speed: 1.0 as spoken, 1.5 half as fast again (same pitch)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # The queue.
    def add(self, item):
        with self.cond:
            self.queue.append(item)
            self.cond.notify_all()

    def pending(self):
        with self.cond:
            return list(self.queue)

    def finish(self):
        """Returns once everything queued has been played; the player then ends."""
        with self.cond:
            self.done = True
            self.cond.notify_all()
        self.thread.join()

    def stop(self):
        """Silence at once: the current file and the queue are dropped; the player ends."""
        with self.cond:
            self.queue.clear()
            self.done = True
            self.skip = True
            self.paused = False
            self.cond.notify_all()
        self.thread.join()

    def cut(self):
        """Drops the current file and the queue; the player goes on with what is added next."""
        with self.cond:
            self.queue.clear()
            self.skip = True
            self.cond.notify_all()

    def next(self):
        """Ends the current file; the next one starts."""
        with self.cond:
            self.skip = True
            self.cond.notify_all()

    # Pause and resume.
    def pause(self):
        with self.cond:
            self.paused = True
            if self.pipeline is not None:
                self.pipeline.set_state(Gst.State.PAUSED)

    def resume(self):
        with self.cond:
            self.paused = False
            if self.pipeline is not None:
                self.pipeline.set_state(Gst.State.PLAYING)
            self.cond.notify_all()

    def position(self):
        """Seconds played of the current file (None when nothing plays)."""
        with self.cond:
            pipeline = self.pipeline
        if pipeline is None:
            return None
        ok, pos = pipeline.query_position(Gst.Format.TIME)
        return pos / Gst.SECOND if ok and pos >= 0 else 0.0

    def busy(self):
        with self.cond:
            return self.current is not None or bool(self.queue)

    def _run(self):
        while True:
            with self.cond:
                while (not self.queue or self.paused) and not self.done:
                    self.cond.wait()
                if not self.queue:
                    return
                item = self.queue.pop(0)
                self.current = item
                self.skip = False
            completed = self._play(item)
            with self.cond:
                self.current = None
            if self.on_end:
                self.on_end(item, completed)

    def _play(self, item):
        path = item[0] if isinstance(item, tuple) else item
        pipeline = Gst.Pipeline.new("sentence")
        src = Gst.ElementFactory.make("filesrc", None)
        src.set_property("location", path)
        chain = [src, Gst.ElementFactory.make("wavparse", None),
                 Gst.ElementFactory.make("audioconvert", None),
                 Gst.ElementFactory.make("audioresample", None)]
        rate = self.rate
        if rate != 1.0:
            chain.append(Gst.ElementFactory.make("scaletempo", None))
            chain.append(Gst.ElementFactory.make("audioconvert", None))
        sink = Gst.ElementFactory.make(self.sink, None) if self.sink else None
        if sink is None or self.sink == "fakesink":
            # No sound device: the sentences still take their time, so the text follows them.
            sink = sink or Gst.ElementFactory.make("fakesink", None)
            sink.set_property("sync", True)
        elif self.sink in ("pulsesink", "alsasink"):  # small buffers: a pause is heard at once
            sink.set_property("buffer-time", 100000)
            sink.set_property("latency-time", 10000)
        chain.append(sink)
        for element in chain:
            pipeline.add(element)
        for a, b in zip(chain, chain[1:]):
            a.link(b)
        bus = pipeline.get_bus()
        if rate != 1.0:
            pipeline.set_state(Gst.State.PAUSED)
            pipeline.get_state(Gst.CLOCK_TIME_NONE)
            pipeline.seek(rate, Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE,
                          Gst.SeekType.SET, 0, Gst.SeekType.NONE, -1)
        with self.cond:
            self.pipeline = pipeline
            pipeline.set_state(Gst.State.PAUSED if self.paused else Gst.State.PLAYING)
        if self.on_start:
            self.on_start(item)
        completed = False
        try:
            while True:
                msg = bus.timed_pop_filtered(20 * Gst.MSECOND,
                                             Gst.MessageType.EOS | Gst.MessageType.ERROR)
                if msg is not None:
                    if msg.type == Gst.MessageType.ERROR:
                        err, _ = msg.parse_error()
                        if self.on_error:
                            self.on_error(item, err.message)
                    else:
                        completed = True
                    break
                with self.cond:
                    if self.skip:
                        break
        finally:
            with self.cond:
                self.pipeline = None
            pipeline.set_state(Gst.State.NULL)
        return completed
