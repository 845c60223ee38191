#!/usr/bin/python3
"""A stand-in for the compositor's display configuration service on a private session bus.

It owns org.gnome.Mutter.DisplayConfig and answers GetResources with one CRTC whose transform the
test chooses; SetTransform(u) (interface org.quirel.FakeDisplayConfig) changes it and emits
MonitorsChanged, as the compositor does when the screen turns. Prints "ready" once the name is
owned.
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"
XML = """
<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetResources">
      <arg name="serial" direction="out" type="u"/>
      <arg name="crtcs" direction="out" type="a(uxiiiiiuaua{sv})"/>
      <arg name="outputs" direction="out" type="a(uxiausauaua{sv})"/>
      <arg name="modes" direction="out" type="a(uxuudu)"/>
      <arg name="max_screen_width" direction="out" type="i"/>
      <arg name="max_screen_height" direction="out" type="i"/>
    </method>
    <signal name="MonitorsChanged"/>
  </interface>
  <interface name="org.quirel.FakeDisplayConfig">
    <method name="SetTransform">
      <arg name="transform" direction="in" type="u"/>
    </method>
  </interface>
</node>
"""

state = {"transform": int(sys.argv[1]) if len(sys.argv) > 1 else 0, "serial": 1}


def resources():
    crtc = (0, 0, 0, 0, 1440, 720, 0, state["transform"], [0, 1, 2, 3], {})
    output = (0, 0, 0, [0], "DSI-1", [0], [0], {})
    mode = (0, 0, 1440, 720, 60.0, 0)
    return GLib.Variant("(ua(uxiiiiiuaua{sv})a(uxiausauaua{sv})a(uxuudu)ii)",
                        (state["serial"], [crtc], [output], [mode], 1440, 1440))


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "GetResources":
        invocation.return_value(resources())
    elif method == "SetTransform":
        state["transform"] = params.unpack()[0]
        state["serial"] += 1
        connection.emit_signal(None, PATH, NAME, "MonitorsChanged", None)
        invocation.return_value(None)


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_bus(connection, _name):
        for info in node.interfaces:
            connection.register_object(PATH, info, on_call, None, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
