"""The reader module in a child process of its own, driven by calls sent as JSON lines.

The module keeps the interpreter lock for the whole of every call (a page takes seconds to
minutes), so whoever must stay responsive meanwhile — the app, a listener on the preview
channel, a test — hosts it here. Each call's outcome comes back as one line "@@RESULT <json>"
after whatever the module printed; everything else the child prints is the module's trace.

Run as a program, this file is the child.
"""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

RESULT = "@@RESULT "
PYTHON = "/usr/bin/python3"  # the interpreter the module is built for


class HostError(Exception):
    """The child ended, or a call did not come back in time."""


class ModuleHost:
    """One child process holding reader-module objects by name.

    `module_path` is put first on the child's module search path (a build tree's module);
    `on_line(line)` sees every trace line as it comes.
    """

    def __init__(self, env=None, module_path=None, on_line=None, python=PYTHON):
        child_env = dict(os.environ if env is None else env)
        child_env.setdefault("OMP_THREAD_LIMIT", "1")
        if module_path:
            rest = child_env.get("PYTHONPATH")
            child_env["PYTHONPATH"] = str(module_path) + (os.pathsep + rest if rest else "")
        self.on_line = on_line
        self.proc = subprocess.Popen(
            [python, os.path.abspath(__file__)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=child_env)
        self.lines = []  # everything the module printed, stdout and stderr together
        self.results = queue.Queue()
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            if line.startswith(RESULT):
                self.results.put(json.loads(line[len(RESULT):]))
                continue
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
            if self.on_line:
                self.on_line(line)
        self.results.put({"error": "exited", "returncode": self.proc.wait()})
        with self.cond:
            self.cond.notify_all()

    def send(self, *op):
        try:
            self.proc.stdin.write((json.dumps(list(op)) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise HostError("the reader process has ended") from e

    def result(self, timeout=300):
        try:
            return self.results.get(timeout=timeout)
        except queue.Empty:
            raise HostError("the reader did not answer in %d s" % timeout) from None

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
        """Waits until the module has printed a line containing `text`; False if it never did
        (or the child ended first)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.5))
            return True

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        """Ends the child at once (a reading still running with it)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)

    def close(self, patience=30):
        """Lets the child finish its calls and end; ends it if it does not."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(patience)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        return self.proc.returncode


def serve(stdin=sys.stdin, stdout=sys.stdout):
    """The child: runs each call on the module and prints its outcome."""
    import libQuirelPhone

    objects = {}
    for line in stdin:
        op, name, *rest = json.loads(line)
        outcome = {}
        try:
            if op == "new":
                objects[name] = getattr(libQuirelPhone, rest[0])()
            elif op == "call":
                method, args = rest
                outcome["value"] = getattr(objects[name], method)(*args)
            elif op == "repeat":  # the same call many times, as fast as the module takes it
                method, args, times = rest
                for _ in range(times):
                    getattr(objects[name], method)(*args)
            elif op == "del":
                del objects[name]
            elif op == "peak":  # the process's peak resident memory, in kB
                with open("/proc/self/status") as f:
                    outcome["value"] = next(int(s.split()[1]) for s in f
                                            if s.startswith("VmHWM:"))
        except Exception as e:  # noqa: BLE001 - reported to the caller, which decides
            outcome["error"] = type(e).__name__
            outcome["message"] = str(e)
        stdout.flush()
        print(RESULT + json.dumps(outcome), file=stdout, flush=True)


if __name__ == "__main__":
    sys.path.pop(0)  # this folder: the package's modules are not top-level names
    # Ctrl-C at a terminal reaches the whole process group: the host decides when this ends.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    serve()
