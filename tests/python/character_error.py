"""The character error rate of a page's text against its ground truth, as the page benchmark and
the camera-to-speech test both measure it."""
import re
import unicodedata

import Levenshtein


def normalise(text):
    text = unicodedata.normalize("NFC", text)
    text = re.sub(r"-\s*\n\s*", "", text)  # hyphenated line ends joined
    return re.sub(r"\s+", " ", text).strip()


def cer(hypothesis, truth):
    """Edit distance over the truth's length."""
    a, b = normalise(hypothesis), normalise(truth)
    if not b:
        return 0.0 if not a else 1.0
    return Levenshtein.distance(a, b) / len(b)
