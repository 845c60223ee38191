"""The reading session and its preview channel, driven as the user-interface program does."""
import os
import shutil
import socket
import stat
import subprocess
import sys

import pytest

from conftest import make_root
from moduledriver import ModuleProcess, receive


@pytest.fixture
def module():
    root = make_root(with_utt_dir=False)
    m = ModuleProcess(root)
    yield m
    m.close()
    shutil.rmtree(root, ignore_errors=True)


def test_constructor_starts_channel_and_engine_once(module):
    assert module.new("s1") == {}
    assert module.wait_for_line("Esperando conexiones")
    assert module.new("s2") == {}
    trace = module.trace
    for line in ("Iniciando Herramienta\n", "Iniciando orientacion\n",
                 "Iniciando modulo Procesamiento\n", "WRAPER:: Creando server previa...\n",
                 "Process ID c++: %d\n" % module.proc.pid,
                 "WRAPER:: Esperando conexiones a serever previa\n"):
        assert line in trace
    # Two sessions, one synthesizer: one server, one engine start, one word-timing directory.
    assert trace.count("WRAPER:: Creando server previa...") == 1
    assert trace.count("Iniciando modulo Procesamiento") == 2
    utt = module.root + "/tmp/wav/"
    assert "::DIRECTORIO: %s::Creado::\n" % utt in trace
    assert stat.S_IMODE(os.stat(utt).st_mode) == 0o1777
    assert stat.S_IMODE(os.stat(module.socket_path()).st_mode) == 0o600
    # The two sessions share the one channel.
    client = module.connect()
    assert module.wait_for_line("Se conect")
    module.call("s1", "init", "/nonexistent.jpg", 2, "spa", 1)
    module.call("s2", "init", "/nonexistent.jpg", 2, "spa", 1)
    assert receive(client, 26) == "start_l--resistart_l--resi"


def test_start_is_sent_before_the_image_is_opened(module, tmp_path):
    module.new("s")
    client = module.connect()
    assert module.wait_for_line("Se conect")
    # Opening a FIFO blocks until a writer comes: the message must be out before that.
    fifo = str(tmp_path / "photo.jpg")
    os.mkfifo(fifo)
    module.send("call", "s", "init", [fifo, 2, "spa", 1])
    assert receive(client, 13) == "start_l--resi"
    with open(fifo, "wb"):
        pass
    assert module.result() == {"value": None}
    assert "Idioma Tesseract: spa\n" in module.trace
    assert "Error in Quirel: Error: pixs not made" in module.trace


def test_only_the_first_client_is_ever_accepted(module):
    module.new("s")
    first = module.connect()
    assert module.wait_for_line("Se conect")
    second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    second.connect(module.socket_path())  # sits in the backlog, never accepted
    module.call("s", "init", "/nonexistent.jpg", 0, "spa", 0)
    assert receive(first, 13) == "start_l--resi"
    assert receive(second, 13, timeout=1) == ""
    assert module.trace.count("Se conect") == 1


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a client as another user")
def test_client_of_another_user_is_refused(module):
    module.new("s")
    assert module.wait_for_line("Esperando conexiones")
    path = module.socket_path()
    nobody = 65534
    # Retries only a refused connection: the channel is announced just before it listens.
    connect = ("import socket, sys, time\n"
               "for _ in range(500):\n"
               "    c = socket.socket(socket.AF_UNIX)\n"
               "    try:\n"
               "        c.connect(sys.argv[1])\n"
               "        break\n"
               "    except ConnectionRefusedError:\n"
               "        c.close()\n"
               "        time.sleep(0.01)\n"
               "print(repr(c.recv(13)))\n")

    def as_nobody(*args):
        return subprocess.run([sys.executable, "-c", connect, *args], capture_output=True,
                              text=True, timeout=60,
                              preexec_fn=lambda: (os.setgid(nobody), os.setuid(nobody)))

    # Let others reach the directory, so that only the socket file's own mode stands in the way.
    d = os.path.dirname(path)
    while len(d) > len("/tmp"):
        os.chmod(d, 0o755)
        d = os.path.dirname(d)
    # The socket file keeps other users out...
    assert "PermissionError" in as_nobody(path).stderr
    # ...and a peer that gets past it anyway is turned away by its credentials.
    os.chmod(path, 0o666)
    refused = as_nobody(path)
    assert refused.stdout.strip() == "b''"  # closed at once, nothing sent
    assert module.wait_for_line("Cliente rechazado (uid 65534)")
    rightful = module.connect()
    assert module.wait_for_line("Se conect")
    module.call("s", "init", "/nonexistent.jpg", 0, "spa", 0)
    assert receive(rightful, 13) == "start_l--resi"


def test_sends_without_a_client_fail_cleanly(module):
    module.new("s")
    module.call("s", "init", "/nonexistent.jpg", 0, "spa", 0)
    assert "Problema al escribir en el socket Previa(Talk)::C++\n" in module.trace
    # A client that has gone: the write fails, the host lives on (no SIGPIPE).
    client = module.connect()
    assert module.wait_for_line("Se conect")
    client.close()
    assert module.call("s", "init", "/nonexistent.jpg", 0, "spa", 0) == {"value": None}
    assert module.call("s", "init", "/nonexistent.jpg", 0, "spa", 0) == {"value": None}
    assert module.trace.count("Problema al escribir en el socket Previa(Talk)::C++") >= 2
    assert module.proc.poll() is None


def test_binding_rejects_wrong_arguments_without_running(module):
    module.new("s")
    for args in (("ocr", "1"), ("ocr",), ("init", "x.jpg", "2", "spa", 1),
                 ("init", "x.jpg", 2, "spa"), ("setHabla", 1.5)):
        outcome = module.call("s", *args)
        assert outcome.get("error") == "ArgumentError", args
    assert "Que onda por aca" not in module.trace
    assert "Idioma Tesseract" not in module.trace
    assert module.call("s", "getOCRoutput") == {"value": ""}
    assert module.call("s", "setHabla", 0) == {"value": None}


def blank_page(path):
    """A white 800 x 600 page as a PGM file, which the module reads like any photo."""
    with open(path, "wb") as f:
        f.write(b"P5 800 600 255\n" + b"\xff" * (800 * 600))
    return str(path)


def test_page_without_text_only_ends(module, tmp_path):
    module.new("s")
    client = module.connect()
    assert module.wait_for_line("Se conect")
    module.call("s", "init", blank_page(tmp_path / "blank.pgm"), 2, "spa", 1)
    module.call("s", "ocr", 1)
    assert receive(client, 26) == "start_l--resiFINNNNNNNNNN!"
    assert module.call("s", "getOCRoutput") == {"value": ""}
    # A second ocr without a new init finds no pieces: nothing read, only the end.
    module.call("s", "ocr", 1)
    assert receive(client, 13) == "FINNNNNNNNNN!"
    assert module.call("s", "getOCRoutput") == {"value": ""}
    assert "Error in pixaGetCount" in module.trace
    assert receive(client, 13, timeout=0.5) == ""
    assert os.listdir(module.root + "/var/quirel/wav") == []


def test_a_client_that_stops_reading_never_stalls_the_module(module):
    module.new("s")
    client = module.connect()  # connected, and never reads
    assert module.wait_for_line("Se conect")
    outcome = module.do("repeat", "s", "get_wav", ["", "x.wav", "0", 1], 100000, timeout=120)
    assert outcome == {}
    assert "Problema al escribir en el socket Previa::C++\n" in module.trace
    assert module.proc.poll() is None
    client.close()


def test_a_huge_photo_is_prepared_and_the_next_page_still_works(module, tmp_path):
    huge = str(tmp_path / "huge.jpg")
    subprocess.run(["convert", "-size", "12000x9000", "xc:#c8beaa", huge], check=True)
    module.new("s")
    assert module.call("s", "init", huge, 2, "spa", 1, timeout=600) == {"value": None}
    assert "Escalando imagen x" in module.trace
    module.call("s", "init", blank_page(tmp_path / "blank.pgm"), 0, "spa", 0)
    assert module.trace.count("Idioma Tesseract: spa") == 2
    assert module.proc.poll() is None


def speak_one(root, victim_text="the victim's own content"):
    """Speaks one sentence in a fresh module under `root`; returns the module's trace."""
    m = ModuleProcess(root)
    try:
        m.new("s")
        assert m.call("s", "get_wav", "Hola mundo.", "000_000.wav", "0", 0) == {"value": None}
        return m.trace
    finally:
        m.close()


def test_a_planted_link_in_the_timing_directory_leaves_its_target_alone():
    root = make_root()
    try:
        victim = root / "victim.txt"
        victim.write_text("the victim's own content")
        (root / "tmp/wav/000_000.utt").symlink_to(victim)
        speak_one(root)
        assert victim.read_text() == "the victim's own content"
        utt = root / "tmp/wav/000_000.utt"
        assert not utt.is_symlink() and utt.stat().st_size > 0
        assert (root / "var/quirel/wav/000_000.wav").stat().st_size > 44
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the directory away")
def test_a_timing_directory_of_another_user_is_not_used():
    root = make_root(with_utt_dir=False)
    try:
        (root / "tmp/wav").mkdir(mode=0o777)
        os.chmod(root / "tmp/wav", 0o777)
        os.chown(root / "tmp/wav", 65534, 65534)
        trace = speak_one(root)
        assert "no es un directorio propio: no se escriben tiempos de palabras" in trace
        assert os.listdir(root / "tmp/wav") == []
        # The speech goes on without the timings.
        assert (root / "var/quirel/wav/000_000.wav").stat().st_size > 44
    finally:
        shutil.rmtree(root, ignore_errors=True)
