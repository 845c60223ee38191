"""The camera's aiming hints ("move_left", "closer", ... "ready"), spoken as very short phrases in
the user's language. A hint is only worth hearing while it is fresh: one that has waited more than
a second for its turn is dropped, since the user has moved meanwhile."""
import time

from quirel.i18n import N_, _

PHRASES = {
    "move_left": N_("Left"),
    "move_right": N_("Right"),
    "move_up": N_("Up"),
    "move_down": N_("Down"),
    "closer": N_("Closer"),
    "farther": N_("Farther"),
    "tilt": N_("Tilt"),
    "hold_still": N_("Hold still"),
    "too_dark": N_("Too dark"),
    "glare": N_("Glare"),
    "no_page": N_("No page in view"),
    "ready": N_("Ready"),
}
# Seconds a hint may wait for its turn.
FRESH = 1.0


def phrase(word):
    """What the user hears for `word`, or None for a word that is no hint."""
    text = PHRASES.get(word)
    return _(text) if text else None


class Hint:
    """A hint as it arrived: its word and when."""

    def __init__(self, word, clock=time.monotonic):
        self.word = word
        self.at = clock()

    def fresh(self, clock=time.monotonic):
        return clock() - self.at <= FRESH
