"""Short texts spoken on demand (the app's and the camera's spoken events), with the module's
short-text speech wrapper in a child process of its own."""
import threading

from quirel.host import HostError, ModuleHost


class Speaker:
    """Short texts to speech files, in a process of their own."""

    def __init__(self, voice=0, module_path=None):
        self.lock = threading.Lock()
        self.host = ModuleHost(module_path=module_path)
        try:
            self.ok = "error" not in self.host.new("w", "Festival_Wrap")
            if self.ok and voice:
                self.ok = "error" not in self.host.call("w", "set_tts", int(voice))
        except HostError:
            self.ok = False

    def say(self, text):
        """The WAV file of `text`, or None when the speech process has failed."""
        if not self.ok:
            return None
        with self.lock:
            try:
                outcome = self.host.call("w", "sayText", text.replace("\n", " "), timeout=60)
            except HostError:
                outcome = {"error": "gone"}
        path = outcome.get("value")
        if "error" in outcome or not path:
            self.ok = False
            return None
        return path

    def set_voice(self, voice):
        with self.lock:
            try:
                self.host.call("w", "set_tts", int(voice))
            except HostError:
                self.ok = False

    def close(self):
        self.host.close(10)
