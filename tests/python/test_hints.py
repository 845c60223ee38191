"""The camera's aiming hints as the user hears them: the phrase of each word in both languages,
stale hints dropped when their turn comes, unknown words ignored."""
import io
import threading

import pytest

from quirel import camera, hints, i18n
from conftest import BUILD

SPANISH = {"move_left": "Izquierda", "move_right": "Derecha", "move_up": "Arriba",
           "move_down": "Abajo", "closer": "Más cerca", "farther": "Más lejos", "tilt": "Incline",
           "hold_still": "Quieto", "too_dark": "Poca luz", "glare": "Reflejo",
           "no_page": "No veo la página", "ready": "Lista"}
ENGLISH = {"move_left": "Left", "move_right": "Right", "move_up": "Up", "move_down": "Down",
           "closer": "Closer", "farther": "Farther", "tilt": "Tilt", "hold_still": "Hold still",
           "too_dark": "Too dark", "glare": "Glare", "no_page": "No page in view",
           "ready": "Ready"}


@pytest.mark.parametrize("language,phrases", [("es", SPANISH), ("en", ENGLISH)])
def test_every_hint_has_its_phrase(language, phrases, monkeypatch):
    locale_dir = BUILD / "client" / "locale"
    if not (locale_dir / "es" / "LC_MESSAGES" / "quirel.mo").exists():
        pytest.skip("translations not built")
    monkeypatch.setenv("QUIREL_LOCALEDIR", str(locale_dir))
    monkeypatch.setenv("LANGUAGE", language)
    i18n.setup()
    assert {word: hints.phrase(word) for word in camera.HINTS} == phrases
    assert hints.phrase("bogus") is None


class FakeSpeaker:
    """Says texts on a fake clock: each takes `seconds`; the first waits until released."""

    def __init__(self, clock, seconds):
        self.clock, self.seconds = clock, seconds
        self.said = []
        self.release = threading.Event()

    def say(self, text):
        self.release.wait(10)
        self.said.append(text)
        self.clock[0] += self.seconds
        return None  # no file: nothing to play


def test_a_hint_older_than_a_second_at_its_turn_is_dropped(monkeypatch):
    monkeypatch.setenv("LANGUAGE", "en")
    clock = [100.0]
    speaker = FakeSpeaker(clock, 0.6)
    log = io.StringIO()
    voice = camera.EventVoice(speaker, None, stream=log, clock=lambda: clock[0])
    # All arrive together; each phrase takes 0.6 s to say.
    for word in ("move_left", "closer", "tilt", "bogus"):
        voice(word, word)
    speaker.release.set()
    voice.finish()
    assert len(speaker.said) == 2, log.getvalue()
    assert "dropped: tilt, stale" in log.getvalue()
    assert "bogus" not in "".join(speaker.said)

    # The camera's other events are never dropped, however late.
    clock[0] = 200.0
    late = FakeSpeaker(clock, 5.0)
    voice = camera.EventVoice(late, None, stream=io.StringIO(), clock=lambda: clock[0])
    for word in ("procesando", "not_ready", "exit"):
        voice(word, word)
    late.release.set()
    voice.finish()
    assert late.said == [camera.SPOKEN[w] for w in ("procesando", "not_ready", "exit")]


def test_hints_and_unknown_words_on_the_channel():
    found, rest = camera.split_messages(b"not_readyreadymove_leftwhateverclosernot_rea")
    assert found == ["not_ready", "ready", "move_left", "closer"]
    assert rest == b"not_rea"
