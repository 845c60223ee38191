"""Speaking texts on demand and joining the spoken files, as the user interface does."""
import os
import shutil
import wave

import pytest

from conftest import make_root
from moduledriver import ModuleProcess, receive


@pytest.fixture
def connected():
    root = make_root()
    m = ModuleProcess(root)
    m.new("s")
    client = m.connect()
    assert m.wait_for_line("Se conect")
    yield m, client
    client.close()
    m.close()
    shutil.rmtree(root, ignore_errors=True)


def wav_info(path):
    with wave.open(path) as w:
        return w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()


def test_spoken_texts_are_announced_with_their_tag(connected):
    m, client = connected
    wav_dir = m.root + "/var/quirel/wav/"
    m.call("s", "get_wav", "Hola", "000_009.wav", "1", 0)
    assert receive(client, 13) == "000_009.wav+1"
    channels, width, rate, frames = wav_info(wav_dir + "000_009.wav")
    assert (channels, width, rate) == (1, 2, 16000) and frames > 1600
    assert os.path.exists(m.root + "/tmp/wav/000_009.utt")

    m.call("s", "get_wav", "", "000_010.wav", "0", 0)
    assert receive(client, 13) == "Empty!!!!!!+0"
    assert not os.path.exists(wav_dir + "000_010.wav")

    m.call("s", "get_wav", "Esto no se dice", "000_011.wav", "0", 1)
    assert receive(client, 13) == "FINNNNNNNNNN!"
    assert not os.path.exists(wav_dir + "000_011.wav")


def test_recordings_grow_by_joined_files(connected):
    m, _ = connected
    wav_dir = m.root + "/var/quirel/wav/"
    # A one-second file, joined three times into the reading.
    with wave.open(wav_dir + "uno.wav", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\x10\x00" * 16000)
    m.call("s", "clear_wav")
    m.call("s", "get_wav_joined", "uno", "ignorado", 0)
    m.call("s", "acumulate_wav", wav_dir + "uno.wav", 0)
    m.call("s", "get_wav_joined", "uno", "", 0)
    m.call("s", "get_wav_joined", "no_existe", "", 0)  # skipped quietly
    assert m.call("s", "save_audio", 0) == {"value": None}
    assert "acu_Wav lenght->48000\n" in m.trace
    assert wav_info(wav_dir + "actual.wav") == (1, 2, 16000, 48000)

    # The summary is separate: speak into it, save it, then empty both.
    m.call("s", "get_wav_joined_sinth", "Resumen breve.", "resumen.wav", 1)
    m.call("s", "save_audio", 1)
    _, _, _, frames = wav_info(wav_dir + "actual_r.wav")
    assert frames == wav_info(wav_dir + "resumen.wav")[3] > 0
    m.call("s", "clear_wav")
    m.call("s", "save_audio", 1)
    assert m.trace.endswith("acu_Wav lenght resumen->0\n") or \
        "acu_Wav lenght resumen->0\n" in m.trace


def test_voice_changes_go_to_the_engine(connected):
    m, client = connected
    m.call("s", "set_tts_engine_and_voice", 7)
    assert "Usando voz por defecto\n" in m.trace
    m.call("s", "set_tts_engine_and_voice", 2)
    assert "Speaker-> julie\n" in m.trace
    m.call("s", "get_wav", "Hello there.", "000_000.wav", "0", 0)
    assert receive(client, 13) == "000_000.wav+0"


def test_short_texts_speak_into_fresh_files():
    root = make_root()
    m = ModuleProcess(root)
    try:
        assert m.new("f", "Festival_Wrap") == {}
        first = m.call("f", "sayText", "Hola")["value"]
        second = m.call("f", "sayText", "Hola otra vez")["value"]
        assert first != second
        for path in (first, second):
            channels, width, rate, frames = wav_info(path)
            assert (channels, width, rate) == (1, 2, 16000) and frames > 0
        assert m.trace.count("Volviendo\n") == 2

        m.call("f", "set_speed_editor", 150)
        assert "Velocidad Editor seteada150\n" in m.trace
        slow_text = "Una frase de prueba para medir la velocidad."
        normal = wav_info(m.call("f", "sayText", slow_text)["value"])[3]
        fast = wav_info(m.call("f", "sayText_editor", slow_text)["value"])[3]
        assert fast < normal * 0.85

        m.call("f", "set_tts", 1)
        assert "Voz recibida1\n" in m.trace
        assert "Speaker-> francisco\n" in m.trace
        assert m.call("f", "get_wav_deletreo", "abc") == {"value": ""}
    finally:
        m.close()
        shutil.rmtree(root, ignore_errors=True)
