"""Read-along: which word of the page image is being spoken.

The engine's word events (the sentence's ".utt" file: time and word) are tied to the words'
boxes on the prepared page image (the sentence's ".box" file: one line per word, "offset length
x y w h", the offset and length counted in characters of the sentence's text as spoken) by
character range. The mark follows the playing position and only ever moves forward within a sentence.
"""
import dataclasses


@dataclasses.dataclass
class Box:
    start: int  # character offset in the sentence's text
    length: int
    x: int
    y: int
    w: int
    h: int

    def overlaps(self, start, end):
        return self.start < end and start < self.start + self.length


def read_boxes(path):
    boxes = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) != 6:
                continue
            try:
                values = [int(v) for v in fields]
            except ValueError:
                continue
            if values[1] > 0 and values[4] > 0 and values[5] > 0 and values[0] >= 0:
                boxes.append(Box(*values))
    return boxes


def word_ranges(words, raw):
    """Character range of each spoken word in the sentence's text, searched forward only;
    None for a word that is not found."""
    ranges, at = [], 0
    for w in words:
        needle = w.text
        pos = raw.find(needle, at) if needle else -1
        if pos < 0:
            ranges.append(None)
            continue
        ranges.append((pos, pos + len(needle)))
        at = pos + len(needle)
    return ranges


class Marks:
    """The boxes of one sentence's spoken words, and the mark for a playing position."""

    def __init__(self, words, boxes, ranges):
        self.words = words
        self.boxes = boxes
        # Per word event: the index of its box (the first box its characters overlap).
        self.box_of = []
        for r in ranges:
            found = None
            if r is not None:
                for i, b in enumerate(boxes):
                    if b.overlaps(*r):
                        found = i
                        break
            self.box_of.append(found)
        self.last = -1  # the word marked last: the mark never goes back

    @classmethod
    def load(cls, words, raw, box_path):
        if not box_path or not words or not raw:
            return None
        try:
            boxes = read_boxes(box_path)
        except OSError:
            return None
        if not boxes:
            return None
        return cls(words, boxes, word_ranges(words, raw))

    def reset(self):
        self.last = -1

    def word_at(self, seconds):
        """Index of the word event being spoken at `seconds` into the sentence's audio."""
        current = -1
        for i, w in enumerate(self.words):
            if w.time <= seconds:
                current = i
            else:
                break
        self.last = max(self.last, current)
        return self.last

    def box_at(self, seconds):
        """(word box, its line's box) at `seconds`, or (None, None)."""
        i = self.word_at(seconds)
        while i >= 0 and self.box_of[i] is None:
            i -= 1  # a word without a box keeps the previous word's mark
        if i < 0:
            return None, None
        box = self.boxes[self.box_of[i]]
        return box, self.line_of(box)

    def line_of(self, box):
        """The union of the sentence's boxes on the same printed line as `box`."""
        mid = box.y + box.h / 2
        same = [b for b in self.boxes if b.y <= mid <= b.y + b.h]
        x0 = min(b.x for b in same)
        y0 = min(b.y for b in same)
        x1 = max(b.x + b.w for b in same)
        y1 = max(b.y + b.h for b in same)
        return Box(box.start, box.length, x0, y0, x1 - x0, y1 - y0)
