"""A reader module of this build in a child process, and preview-channel clients."""
import os
import shutil
import socket

from conftest import BUILD, make_root
from quirel.host import ModuleHost
from quirel.paths import PREVIEW_SOCKET
from quirel.preview import connect_when_listening


class ModuleProcess(ModuleHost):
    """The module of this build in a child process, under the private root `root`."""

    def __init__(self, root, extra_env=None):
        env = dict(os.environ)
        env.update({"QUIREL_ROOT": str(root), "OMP_THREAD_LIMIT": "1"})
        for key, value in (extra_env or {}).items():  # None removes a variable
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.root = str(root)
        super().__init__(env, module_path=BUILD / "libQuirelPhone")

    def socket_path(self):
        return self.root + PREVIEW_SOCKET

    def connect(self):
        """Connects a preview client once the channel listens."""
        assert self.wait_for_line("Esperando conexiones"), self.trace
        return connect_when_listening(self.socket_path())


def page_text(photo, timeout=900):
    """The module's own text of a page photo read in mode 3 without speech, in a root of its own."""
    root = make_root()
    m = ModuleProcess(root)
    try:
        m.new("s")
        assert m.call("s", "init", str(photo), 3, "spa", 1, timeout=timeout) == {"value": None}
        assert m.call("s", "ocr", 0, timeout=timeout) == {"value": None}
        return m.call("s", "getOCRoutput")["value"]
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)


def receive(client, size, timeout=30):
    """Exactly `size` bytes from the channel, or what came before the timeout."""
    client.settimeout(timeout)
    data = b""
    try:
        while len(data) < size:
            chunk = client.recv(size - len(data))
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data.decode("utf-8", "replace")
