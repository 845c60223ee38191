"""The reading app end to end, as its user meets it: a page photo read aloud, followed over the
accessibility bus and heard on a private sound server."""
import shutil
import time

import pytest

from app_desktop import AppRun, Desktop, Sound, app_env, wait_for
from conftest import PAGES, make_root
from moduledriver import page_text
from test_book import epubcheck

PHOTO = PAGES / "d08_dr_ch1_bigprint.jpg"
LOUD = 300  # RMS of a 16-bit chunk with speech in it; silence is 0


@pytest.fixture
def desktop():
    if not PHOTO.exists() or shutil.which("pulseaudio") is None:
        pytest.skip("needs the shared page photos and PulseAudio")
    d = Desktop()
    sound = Sound(d.dir, d.env)
    yield d, sound
    sound.close()
    d.close()


def sound_after(sound, t, loud=True, span=0.1):
    """Arrival time of the first `span` seconds after `t` that are all loud (or all silent)."""
    chunks = sound.since(t)
    need = int(span / 0.01)
    run = 0
    for i, (at, rms) in enumerate(chunks):
        ok = rms >= LOUD if loud else rms == 0
        run = run + 1 if ok else 0
        if run >= need:
            return chunks[i - need + 1][0]
    return None


def test_a_page_is_read_aloud_followed_and_kept(desktop, tmp_path):
    d, sound = desktop
    root = make_root()
    env = app_env(d, root, sound)
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    app = AppRun(d, env, [str(PHOTO)])
    try:
        app.watch()
        seen = app.seen  # the current sentence, each time it changed
        follow = app.sentence

        wait_for(follow, "the first sentence", patience=600)
        # Heard, then paused: silence within 300 ms, kept while paused.
        wait_for(lambda: follow() and sound_after(sound, time.monotonic() - 0.5), "speech")
        pressed = time.monotonic()
        assert app.press("Pause")
        quiet = wait_for(lambda: sound_after(sound, pressed, loud=False, span=0.2), "silence",
                         patience=10)
        assert quiet - pressed < 0.3, "silent %.3f s after Pause" % (quiet - pressed)
        time.sleep(1.0)
        assert sound_after(sound, quiet + 0.05, loud=True, span=0.05) is None
        paused_at = seen[-1]
        assert follow() == paused_at
        resumed = time.monotonic()
        assert app.press("Resume")
        back = wait_for(lambda: sound_after(sound, resumed, loud=True, span=0.05), "sound back",
                        patience=10)
        assert back - resumed < 1.0

        # Next moves the sentence on. It is pressed just after a long sentence started, so that
        # the page does not also move on by itself at that moment (the press would then skip
        # the sentence after it, which the page check below would count as lost).
        start = len(seen)
        before = wait_for(lambda: len(seen) > start and len(seen[-1]) >= 60 and seen[-1],
                          "a long sentence", patience=600, every=0.01)
        assert app.press("Next")
        after = wait_for(lambda: follow() not in (before, None, "") and follow(),
                         "the next sentence", patience=600)
        wait_for(lambda: seen[-1] == after, "the watcher")
        assert seen[seen.index(before) + 1] == after

        # Then to the end of the page, every sentence shown once, in turn.
        wait_for(lambda: (follow() or "") == "" and "End of the page" in
                 (app.ask("labels") or []), "the end of the page", patience=900, every=0.1)

        truth = " ".join(page_text(PHOTO).split())
        shown = " ".join(seen)
        differ = next((i for i, (a, b) in enumerate(zip(shown, truth)) if a != b),
                      min(len(shown), len(truth)))
        assert shown == truth, "the sentences shown part from the page text at %r (page: %r)" % (
            shown[max(0, differ - 40):differ + 40], truth[max(0, differ - 40):differ + 40])

        # The page kept as a spoken book, which epubcheck accepts.
        book = tmp_path / "page.epub"
        d.run(["gdbus", "call", "--session", "--dest", "org.norvane.Quirel", "--object-path",
               "/org/norvane/Quirel", "--method", "org.gtk.Actions.Activate", "save-book",
               "[<'%s'>]" % book, "{}"])
        wait_for(lambda: book.exists(), "the book", patience=300)
        epubcheck(book)
        assert "Traceback" not in app.output()
    finally:
        app.close()
        shutil.rmtree(root, ignore_errors=True)
