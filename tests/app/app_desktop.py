"""A private desktop for the reading app: Xvfb, a session bus with the accessibility bus, and a
PulseAudio server of its own whose only sink is a null sink recorded from its monitor."""
import gettext
import json
import os
import pathlib
import subprocess
import threading
import time

import numpy

from harness import Desktop

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QUIREL_BUILD_DIR", REPO / "build"))
RATE = 16000
CHUNK = RATE * 2 // 100  # 10 ms of 16-bit mono


class Sound:
    """The private sound server and what reaches its null sink, in 10 ms chunks."""

    def __init__(self, directory, env):
        self.dir = directory
        self.socket = os.path.join(directory, "pulse-native")
        self.env = dict(env)
        self.server = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
             "--load=module-null-sink sink_name=quirel_null",
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env["PULSE_SERVER"] = "unix:" + self.socket
        deadline = time.monotonic() + 30
        while subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode:
            assert time.monotonic() < deadline and self.server.poll() is None, "no PulseAudio"
            time.sleep(0.1)
        self.levels = []  # RMS of every 10 ms of the monitor, in order
        self.base = None  # when the first chunk was captured (see _record)
        self.lock = threading.Lock()
        self.recorder = subprocess.Popen(
            ["parec", "-d", "quirel_null.monitor", "--raw", "--format=s16le", "--rate=%d" % RATE,
             "--channels=1", "--latency-msec=10"], env=self.env, stdout=subprocess.PIPE)
        threading.Thread(target=self._record, daemon=True).start()

    def _record(self):
        while True:
            data = self.recorder.stdout.read(CHUNK)
            if len(data) < CHUNK:
                return
            arrived = time.monotonic()
            with self.lock:
                # The stream is continuous: chunk n was captured 10 ms after chunk n - 1. Its
                # arrival is later by the recorder's buffering, which varies; the earliest
                # arrival for its place bounds when the stream started.
                start = arrived - len(self.levels) * 0.01
                self.base = start if self.base is None else min(self.base, start)
                samples = numpy.frombuffer(data, dtype="<i2").astype(numpy.float64)
                self.levels.append(int(numpy.sqrt(numpy.mean(samples * samples))))

    def since(self, t):
        """(capture time, RMS) of every 10 ms captured from `t` on."""
        with self.lock:
            if self.base is None:
                return []
            first = max(0, int((t - self.base) / 0.01))
            return [(self.base + i * 0.01, self.levels[i])
                    for i in range(first, len(self.levels))]

    def close(self):
        for p in (self.recorder, self.server):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class AppRun:
    """The app started as a user starts it, and an accessibility client on it."""

    def __init__(self, desktop, env, args, cwd=None, command=None):
        self.log = open(os.path.join(desktop.dir, "app.log"), "wb")
        self.proc = subprocess.Popen(command or ["/usr/bin/python3", "-m", "quirel", *args],
                                     env=env, cwd=cwd, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.desktop = desktop
        self.atspi = self._client()
        self.seen = []  # every text the current sentence showed, in order (see watch)
        self.watcher = None
        # The sentence is found by its accessible description, which is shown in the app's
        # language: the same catalogue the app reads gives it.
        self.sentence_description = gettext.translation(
            "quirel", localedir=env.get("QUIREL_LOCALEDIR"),
            languages=[env.get("LANGUAGE", "en")], fallback=True).gettext("Current sentence")

    def _client(self):
        # The camera tests' accessibility helpers serve this client too.
        env = dict(self.desktop.env, PYTHONPATH=str(REPO / "tests" / "ocularis" / "e2e"))
        return subprocess.Popen(
            ["/usr/bin/python3", str(pathlib.Path(__file__).with_name("app_atspi.py")),
             str(self.proc.pid)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)

    def watch(self):
        """Follows the current sentence on a client and a thread of its own, so that no
        sentence goes by unseen while the test does something else."""
        self.watcher = self._client()

        def run():
            while self.proc.poll() is None and self.watcher.poll() is None:
                try:
                    self.watcher.stdin.write(json.dumps(
                        {"op": "text", "description": self.sentence_description}) + "\n")
                    self.watcher.stdin.flush()
                    text = json.loads(self.watcher.stdout.readline()).get("value")
                except (OSError, ValueError):
                    return
                if text and (not self.seen or self.seen[-1] != text):
                    self.seen.append(text)
                time.sleep(0.02)

        threading.Thread(target=run, daemon=True).start()

    def ask(self, op, **kw):
        self.atspi.stdin.write(json.dumps(dict(op=op, **kw)) + "\n")
        self.atspi.stdin.flush()
        return json.loads(self.atspi.stdout.readline()).get("value")

    def sentence(self):
        return self.ask("text", description=self.sentence_description)

    def press(self, name):
        return self.ask("press", name=name)

    def output(self):
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def window_id(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                           env=self.desktop.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[-1] if ids else None

    def close(self):
        for p in (self.atspi, self.watcher, self.proc):
            if p is None:
                continue
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


def app_env(desktop, root, sound=None, language="en"):
    """The environment the app runs in: this build's module, a private root and cache."""
    env = dict(sound.env if sound else desktop.env)
    if sound is None:
        env["PULSE_SERVER"] = "unix:" + os.path.join(desktop.dir, "no-pulse")
    for d in ("var/quirel/wav", "var/quirel/unix_ipc", "var/quirel/picamera", "tmp"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env.update({
        "QUIREL_ROOT": str(root),
        "PYTHONPATH": os.pathsep.join([str(REPO / "client"), str(BUILD / "libQuirelPhone")]),
        "QUIREL_LOCALEDIR": str(BUILD / "client" / "locale"),
        "OMP_THREAD_LIMIT": "1",
        "GSETTINGS_BACKEND": "memory",
        "LANGUAGE": language, "LANG": "C.UTF-8",
    })
    return env


def wait_for(predicate, what, patience=300, every=0.05):
    deadline = time.monotonic() + patience
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(every)


__all__ = ["Desktop", "Sound", "AppRun", "app_env", "wait_for"]
