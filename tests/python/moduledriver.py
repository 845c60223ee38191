"""Test side of driver.py: a reader module in a child process, and preview-channel clients."""
import json
import os
import queue
import socket
import subprocess
import threading
import time

from conftest import BUILD
from quirel.client import connect_when_listening

HERE = os.path.dirname(os.path.abspath(__file__))


class ModuleProcess:
    def __init__(self, root, extra_env=None):
        env = dict(os.environ)
        env.update({"QUIREL_ROOT": str(root), "OMP_THREAD_LIMIT": "1",
                    "PYTHONPATH": str(BUILD / "libQuirelPhone")})
        for key, value in (extra_env or {}).items():  # None removes a variable
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.root = str(root)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "driver.py")], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.lines = []  # everything the module printed, stdout and stderr together
        self.results = queue.Queue()
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            if line.startswith("@@RESULT "):
                self.results.put(json.loads(line[9:]))
            else:
                with self.cond:
                    self.lines.append(line)
                    self.cond.notify_all()
        self.results.put({"error": "exited", "returncode": self.proc.wait()})

    def send(self, *op):
        self.proc.stdin.write((json.dumps(list(op)) + "\n").encode())
        self.proc.stdin.flush()

    def result(self, timeout=300):
        return self.results.get(timeout=timeout)

    def do(self, *op, timeout=300):
        self.send(*op)
        return self.result(timeout)

    def new(self, name, cls="Procesamiento"):
        return self.do("new", name, cls)

    def call(self, name, method, *args, timeout=300):
        return self.do("call", name, method, list(args), timeout=timeout)

    @property
    def trace(self):
        with self.cond:
            return "".join(self.lines)

    def wait_for_line(self, text, timeout=60):
        """Waits until the module has printed a line containing `text`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(text in l for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(left)
            return True

    def socket_path(self):
        return self.root + "/var/quirel/unix_ipc/previa_unix"

    def connect(self):
        """Connects a preview client once the channel listens."""
        assert self.wait_for_line("Esperando conexiones"), self.trace
        return connect_when_listening(self.socket_path())

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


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
