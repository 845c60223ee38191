#!/usr/bin/python3
"""The reading app as a screen reader sees it, driven by JSON lines on standard input.

    app_atspi.py PID
    {"op": "text", "description": "Current sentence"}   -> {"value": text or null}
    {"op": "press", "name": "Pause"}                    -> {"value": true}
    {"op": "buttons"}                                   -> {"value": [names]}
    {"op": "labels"}                                    -> {"value": [texts]}
    {"op": "extents", "name": "Page photo"}             -> {"value": [x, y, w, h] in the window}

Nodes found once are kept, so that a press is sent at once.
"""
import json
import sys

from atspi_tool import Atspi, application, extents, walk


def text_of(node):
    try:
        # Counted: the toolkit answers an open end (-1) with nothing. The text may change
        # between the count and the read (the old length would cut the new text short), so a
        # read is kept only when the count stood still around it.
        for _ in range(20):
            count = Atspi.Text.get_character_count(node)
            text = Atspi.Text.get_text(node, 0, count)
            if Atspi.Text.get_character_count(node) == count == len(text):
                return text
        return None
    except Exception:  # noqa: BLE001 - no text interface: its name is its text
        return node.get_name()


def main():
    pid = int(sys.argv[1])
    cache = {}
    for line in sys.stdin:
        request = json.loads(line)
        op, value = request["op"], None
        try:
            app = cache.get("app") or application(pid)
            cache["app"] = app
            if app is None:
                value = None
            elif op == "text":
                key = ("d", request["description"])
                node = cache.get(key)
                value = text_of(node) if node is not None else None
                if not value:  # not found yet, or shown anew since
                    node = next((n for n in walk(app)
                                 if n.get_description() == request["description"]), None)
                    if node is not None:
                        cache[key] = node
                    value = text_of(node) if node is not None else None
            elif op == "press":
                key = ("b", request["name"])
                node = cache.get(key)
                if node is None:
                    node = next((n for n in walk(app) if n.get_role() == Atspi.Role.PUSH_BUTTON
                                 and n.get_name() == request["name"]), None)
                    if node is not None:
                        cache[key] = node
                value = bool(node is not None and node.do_action(0))
            elif op == "buttons":
                value = [n.get_name() for n in walk(app) if n.get_role() == Atspi.Role.PUSH_BUTTON]
            elif op == "extents":
                node = next((n for n in walk(app) if n.get_name() == request["name"]), None)
                value = extents(node) if node is not None else None
            elif op == "labels":
                value = [text_of(n) for n in walk(app) if n.get_role() == Atspi.Role.LABEL]
        except Exception as e:  # noqa: BLE001 - the test decides
            cache.clear()
            print(json.dumps({"error": str(e)}), flush=True)
            continue
        print(json.dumps({"value": value}), flush=True)


if __name__ == "__main__":
    main()
