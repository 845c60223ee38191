#!/usr/bin/python3
"""Reads the camera program through the accessibility bus, as a screen reader does.

    atspi_tool.py buttons PID         one JSON line per push button: name, role, extents
    atspi_tool.py press PID NAME      activates the button with that accessible name
    atspi_tool.py texts PID           JSON list of the names and texts of every label shown

Exits 1 when the application or the button is not found.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def buttons(app):
    for node in walk(app):
        if node.get_role() == Atspi.Role.PUSH_BUTTON:
            yield node


def extents(node):
    try:
        e = node.get_extents(Atspi.CoordType.WINDOW)
        return [e.x, e.y, e.width, e.height]
    except Exception:  # a node without the component interface
        return None


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        print("application not found", file=sys.stderr)
        return 1
    if command == "buttons":
        for b in buttons(app):
            print(json.dumps({"name": b.get_name(), "extents": extents(b),
                              "actions": [b.get_action_name(i) for i in range(b.get_n_actions())]}))
        return 0
    if command == "press":
        for b in buttons(app):
            if b.get_name() == sys.argv[3]:
                return 0 if b.do_action(0) else 1
        print("button not found", file=sys.stderr)
        return 1
    if command == "texts":
        texts = []
        for node in walk(app):
            if node.get_role() == Atspi.Role.LABEL:
                text = node.get_name()
                try:
                    t = node.get_text_iface() if hasattr(node, "get_text_iface") else node
                    text = Atspi.Text.get_text(t, 0, -1) or text
                except Exception:
                    pass
                texts.append(text)
        print(json.dumps(texts))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
