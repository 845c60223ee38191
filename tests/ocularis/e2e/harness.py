"""Runs the real camera program the way a phone does, inside a private desktop.

A `Desktop` is an Xvfb display, a private D-Bus session bus (which also starts the accessibility
bus on demand) and the fake display configuration service. An `Ocularis` is one run of the program
under the camera device emulator, with its own HOME, XDG directories and QUIREL_ROOT, a listener on
the camera channel in the place of the reading program, and its standard output collected.

Paths come from the environment CTest sets: OCULARIS_BIN, OCULARIS_DATA_DIR (the build tree's
post-process step), OCULARIS_CONFIG_DIR, OCULARIS_SCHEMA_DIR, QUIREL_EMULATOR.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from quirel.camera import PATH as PHOTO_PATH, split_messages
from quirel.paths import CAMERA_SOCKET

HERE = os.path.dirname(os.path.abspath(__file__))
# A safety net against a hung program, not a bound on how fast anything must be: every wait fails
# after it with what it waited for and what it saw last. (The program itself gives a burst up
# after 20 s.)
PATIENCE = float(os.environ.get("OCULARIS_TEST_PATIENCE", "45"))
# The answers a press of volume-up gets on the camera channel.
ANSWERS = ("not_ready", "procesando", "already_proc")
# The program's stdout line for each answer to a press, in the same order.
PRESS_ACCEPTED = "EMPECE A CAPTURAR LA IMAGEN"
PRESS_OUTCOMES = ("LA CAMARA AUN NO ESTA LISTA", PRESS_ACCEPTED, "YA ESTA GENERANDO UNA IMAGEN")


def need_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run the test through ctest")
    return value


def wait_for(predicate, what, patience=PATIENCE, seen=None):
    """The predicate's first true value; after `patience` seconds an AssertionError naming what
    was waited for and, with `seen`, what was seen last."""
    deadline = time.monotonic() + patience
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            last = f"; last seen: {seen()}" if seen else ""
            raise AssertionError(f"gave up waiting for {what} after {patience:.0f} s{last}")
        time.sleep(0.05)


def end_group(pgid, grace=10):
    """Ends every process of a group that a run started: asked first, then killed. Helpers that a
    bus or the program started in turn are in it too, so no pipe of ours stays open."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


class Desktop:
    def __init__(self, screen="1440x720x24"):
        self.dir = tempfile.mkdtemp(prefix="ocularis-desktop-")
        self.procs = []
        self.pgid = None
        try:
            self._start(screen)
        except BaseException:
            self.close()
            raise

    def _start(self, screen):
        # One process group for the display, the bus, the services the bus starts and the fake
        # display service: close() ends them all. Their output goes to a log, never to our pipes.
        self.log = open(os.path.join(self.dir, "desktop.log"), "wb")
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset"],
                                pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=self.log, process_group=0)
        self.procs.append(xvfb)
        self.pgid = xvfb.pid
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start: " + self._log_tail())
        self.display = ":" + number

        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "XDG_SESSION_TYPE",
                    "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(key, None)
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "DISPLAY": self.display,
            "XDG_RUNTIME_DIR": runtime,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "GDK_BACKEND": "x11",
        })
        # Services the bus starts (the accessibility bus among them) inherit its environment:
        # they must see this display and keep their sockets in this desktop's runtime directory,
        # or two desktops on one machine share one accessibility bus.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=self.log, text=True, env=self.env,
                               process_group=self.pgid)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        fake = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_display_config.py")],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=self.log, text=True, process_group=self.pgid)
        self.procs.append(fake)
        if fake.stdout.readline().strip() != "ready":
            raise RuntimeError("the fake display service did not start: " + self._log_tail())

    def _log_tail(self):
        with open(os.path.join(self.dir, "desktop.log"), "rb") as f:
            return f.read()[-2000:].decode("utf-8", "replace")

    def run(self, args, **kw):
        kw.setdefault("timeout", PATIENCE)
        return subprocess.run(args, env=self.env, check=True, capture_output=True, text=True, **kw)

    def activate_action(self, name):
        """Activates one of the program's application actions over the session bus, as the
        desktop's own launchers and the buttons' action names do."""
        from gi.repository import Gio, GLib
        if not hasattr(self, "_bus"):
            self._bus = Gio.DBusConnection.new_for_address_sync(
                self.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._bus.call_sync("org.norvane.Ocularis", "/org/norvane/Ocularis", "org.gtk.Actions",
                            "Activate", GLib.Variant("(sava{sv})", (name, [], {})), None,
                            Gio.DBusCallFlags.NONE, int(PATIENCE * 1000), None)

    def set_transform(self, transform):
        self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig",
                  "--object-path", "/org/gnome/Mutter/DisplayConfig",
                  "--method", "org.quirel.FakeDisplayConfig.SetTransform", str(transform)])

    def screenshot(self, path):
        self.run(["import", "-window", "root", path])
        return path

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.pgid is not None:
            end_group(self.pgid)
        for proc in self.procs:
            if proc.stdout:
                proc.stdout.close()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ChannelListener:
    """The reading program's end of the camera channel: accepts one client and keeps its bytes."""

    def __init__(self, path, close_after_accept=False):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.data = b""
        self.lock = threading.Lock()
        self.close_after_accept = close_after_accept
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        if self.close_after_accept:
            conn.close()
            return
        with conn:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                with self.lock:
                    self.data += chunk

    def messages(self):
        with self.lock:
            data = self.data
        found, rest = split_messages(data)
        # A path at the very end is whole once it ends like one.
        tail = rest.decode("utf-8", "replace")
        return found + ([tail] if PHOTO_PATH.fullmatch(tail) else [])

    def close(self):
        self.server.close()


class Ocularis:
    def __init__(self, desktop, image=None, extra_env=None, script=None, listener="listen",
                 config=True, check_errors=True, settings=None):
        self.desktop = desktop
        self.dir = tempfile.mkdtemp(prefix="ocularis-run-")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "tmp"))
        self.cwd = os.path.join(self.dir, "cwd")
        os.makedirs(os.path.join(self.cwd, "data"))
        data_dir = need_env("OCULARIS_DATA_DIR")
        if script is None:
            os.symlink(os.path.join(data_dir, "postprocess.sh"),
                       os.path.join(self.cwd, "data", "postprocess.sh"))
        elif script != "none":
            path = os.path.join(self.cwd, "data", "postprocess.sh")
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)
        if config:
            os.symlink(need_env("OCULARIS_CONFIG_DIR"), os.path.join(self.cwd, "config"))

        self.emu_log = os.path.join(self.dir, "emu.log")
        env = dict(desktop.env)
        env.update({
            "QUIREL_ROOT": self.root,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "GSETTINGS_SCHEMA_DIR": need_env("OCULARIS_SCHEMA_DIR"),
            "GSETTINGS_BACKEND": "memory",
            "LD_PRELOAD": need_env("QUIREL_EMULATOR"),
            "QUIREL_EMU_LOG": self.emu_log,
            "OMP_THREAD_LIMIT": "1",
        })
        env.setdefault("QUIREL_EMU_COMPATIBLE", "quirel,camera-emulator")
        # The build tree's translations; the labels the tests look for are the English ones.
        env["OCULARIS_LOCALEDIR"] = os.path.join(os.path.dirname(need_env("OCULARIS_BIN")),
                                                 "locale")
        env.setdefault("LANGUAGE", "en")
        if image:
            env["QUIREL_EMU_IMAGE"] = image
        if settings:
            # Keys the run starts with, e.g. {"guidance": False, "auto-shutter": True}: a key file
            # the settings backend reads instead of the schema's defaults.
            folder = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "keyfile"), "w") as f:
                f.write("[org/norvane/Ocularis]\n")
                for key, value in settings.items():
                    f.write(f"{key}={str(value).lower() if isinstance(value, bool) else value}\n")
            env["GSETTINGS_BACKEND"] = "keyfile"
        env.update(extra_env or {})
        self.env = env

        self.listener = None
        socket_path = self.root + CAMERA_SOCKET
        if listener in ("listen", "close"):
            self.listener = ChannelListener(socket_path, close_after_accept=(listener == "close"))

        self.out = ""
        self.err = ""
        self.lock = threading.Lock()
        command = [need_env("OCULARIS_BIN")]
        installed = "/usr/local/share/ocularis"
        if script == "none" and os.path.exists(os.path.join(installed, "postprocess.sh")):
            # The lookup ends at the installed copy: hide it from this run alone, in a mount
            # namespace of its own.
            if os.geteuid() != 0 or shutil.which("unshare") is None:
                pytest.skip("an installed postprocess.sh cannot be hidden without root")
            empty = os.path.join(self.dir, "empty")
            os.makedirs(empty)
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" "$1" && shift && exec "$@"', empty, installed] + command
        # A group of its own: the post-process step and anything else it starts end with it.
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     process_group=0)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"),
                                         daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"),
                                         daemon=True)]
        for t in self.readers:
            t.start()
        self.window = None
        self.cpu_at_ready = 0.0

    def _wait(self, predicate, what, patience=PATIENCE):
        """wait_for, with the program's own account of itself when it gives up."""
        try:
            return wait_for(predicate, what, patience)
        except AssertionError as e:
            raise AssertionError(f"{e}\nchannel: {self.messages()}\nstdout: {self.stdout()[-2000:]}"
                                 f"\nstderr: {self.stderr()[-2000:]}") from None

    def _read(self, stream, which):
        while True:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                return
            with self.lock:
                setattr(self, which, getattr(self, which) + chunk.decode("utf-8", "replace"))

    def stdout(self):
        with self.lock:
            return self.out

    def stderr(self):
        with self.lock:
            return self.err

    def messages(self):
        return self.listener.messages() if self.listener else []

    def wait_stdout(self, text, what=None):
        return self._wait(lambda: text in self.stdout() or self._died(), what or repr(text)) and \
            self._check_alive(text)

    def _died(self):
        return self.proc.poll() is not None

    def _check_alive(self, text):
        if text not in self.stdout():
            raise AssertionError(f"ocularis ended ({self.proc.returncode}) before {text!r}:\n"
                                 f"{self.stdout()[-3000:]}\n{self.stderr()[-3000:]}")
        return True

    def wait_message(self, message, count=1):
        self._wait(lambda: self.messages().count(message) >= count or self._died(),
                 f"{message!r} on the camera channel")
        assert self.messages().count(message) >= count, (self.messages(), self.stderr()[-3000:])

    def streaming(self):
        if not os.path.exists(self.emu_log):
            return False
        with open(self.emu_log) as f:
            return "STREAMON" in f.read()

    def wait_photo(self):
        """The photo's path on the camera channel."""
        paths = lambda: [m for m in self.messages() if m.startswith("/")]
        # The request's own failure is the last word on the channel.
        failed = lambda: self.messages()[-1:] == ["photo_failed"]
        self._wait(lambda: paths() or self._died() or failed(), "the photo's path")
        assert paths(), (self.messages(), self.proc.returncode, self.stdout()[-3000:],
                         self.stderr()[-3000:])
        return paths()[0]

    def wait_ready(self):
        """Window up, preview running: the process pipeline drew a first frame."""
        self.wait_stdout("estoy en ON_REALIZe")
        self.wait_stdout("Initialized OpenGL")
        self.window = self._wait(self._find_window, "the window")
        # The program counts its readiness in processor time from the moment its window showed.
        self.cpu_at_ready = self.cpu_seconds()
        return self.window

    def request_photo(self, press=None):
        """Asks for the photo (volume-up by default) once the camera is ready, as a patient user
        would: each early request is answered "not_ready" and tried again a little later."""
        press = press or (lambda: self.key("XF86AudioRaiseVolume"))
        self.wait_cpu(self.cpu_at_ready + 6.0)
        accepted = self.stdout().count(PRESS_ACCEPTED)
        said = self.messages().count("procesando")
        while True:
            # A press is judged by its outcome line: an accepted press prints its own only once
            # the capture has started, well after the press's first line.
            answered = self.press_outcomes()
            press()
            self._wait(lambda: self.press_outcomes() > answered or self._died(),
                       "the press's outcome")
            assert self.press_outcomes() > answered, self.stderr()[-3000:]
            if self.stdout().count(PRESS_ACCEPTED) > accepted:
                # The reader has heard it too (the word follows the line).
                if self.listener and not self.listener.close_after_accept:
                    self.wait_message("procesando", said + 1)
                return
            self.wait_cpu(self.cpu_seconds() + 0.3)

    def press_outcomes(self):
        """How many presses the program has answered, refused or accepted."""
        out = self.stdout()
        return sum(out.count(line) for line in PRESS_OUTCOMES)

    def press(self, keysym="XF86AudioRaiseVolume", bound=5.0):
        """Presses a key (volume-up by default) and waits for the camera's answer on the channel:
        (answer, seconds it took), or (None, None) when none came within `bound`."""
        answers = lambda: [m for m in self.messages() if m in ANSWERS]
        before = len(answers())
        self.key(keysym)
        pressed = time.monotonic()
        try:
            wait_for(lambda: len(answers()) > before, "the answer to the key", patience=bound)
        except AssertionError:
            return None, None
        return answers()[before], time.monotonic() - pressed

    def wait_stdout_count(self, text, count):
        self._wait(lambda: self.stdout().count(text) >= count or self._died(), repr(text))
        assert self.stdout().count(text) >= count, self.stderr()[-3000:]

    def _find_window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                           env=self.desktop.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def key(self, keysym):
        # Without a window manager nothing gives the window the keyboard: give it ourselves, then
        # type through XTEST as a real keyboard does (GTK ignores synthetic sent events).
        self.desktop.run(["xdotool", "windowfocus", "--sync", self.window])
        self.desktop.run(["xdotool", "key", keysym])

    def click(self, x, y):
        self.desktop.run(["xdotool", "mousemove", "--window", self.window, str(x), str(y),
                          "click", "1"])

    def zombies(self):
        """The program's children that ended and were never reaped: (pid, name) pairs."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat.rsplit(")", 1)[1].split()[:2]
            if state == "Z" and int(ppid) == self.proc.pid:
                found.append((int(entry), name))
        return found

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_cpu(self, seconds):
        # The program's own readiness clock: a program that works little (no GL, no camera)
        # spends its processor time slowly, so the bound grows with the time still to spend.
        needed = max(0.0, seconds - self.cpu_seconds())
        self._wait(lambda: self.cpu_seconds() > seconds or self._died(),
                   f"{seconds:.1f} s of processor time (from {self.cpu_seconds():.1f} s)",
                   patience=max(PATIENCE, 20 * needed))

    def quit(self):
        self.key("ctrl+q")
        return self.wait_exit()

    def wait_exit(self):
        try:
            self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("ocularis did not exit")
        for t in self.readers:
            t.join(10)
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        end_group(self.proc.pid)
        if self.listener:
            self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def atspi(desktop, *args):
    """Runs atspi_tool.py in the desktop's session; returns its standard output."""
    r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "atspi_tool.py"), *args],
                       env=desktop.env, capture_output=True, text=True, timeout=PATIENCE)
    if r.returncode != 0:
        raise AssertionError(f"atspi_tool {args}: status {r.returncode}: {r.stderr}")
    return r.stdout


def buttons(run):
    """The program's push buttons as a screen reader sees them, by accessible name."""
    import json
    found = {}
    try:
        listing = atspi(run.desktop, "buttons", str(run.proc.pid))
    except (AssertionError, subprocess.TimeoutExpired) as e:
        # Not registered on the accessibility bus yet, or too busy to answer in time.
        run.last_atspi_error = str(e)
        return found
    for line in listing.splitlines():
        b = json.loads(line)
        found[b["name"]] = b
    return found


def wait_buttons(run, names):
    try:
        return wait_for(lambda: (lambda b: b if all(n in b for n in names) else None)(buttons(run)),
                        f"buttons {names} on the accessibility bus")
    except AssertionError as e:
        raise AssertionError(f"{e}; last: {getattr(run, 'last_atspi_error', None)}") from None


def centre(button):
    x, y, w, h = button["extents"]
    return x + w // 2, y + h // 2


# Fixtures of every test that runs in the private desktop (the camera program's own and the
# system tests); each folder's conftest.py imports them.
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
