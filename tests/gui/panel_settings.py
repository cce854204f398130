#!/usr/bin/python3
"""Test helper: the part of Xfce's settings store (xfconf, org.xfce.Xfconf) that holds the panel's
tray plugin, as a program in an Xfce session finds it on the session bus.

    panel_settings.py 0|1

Owns the name, answers GetAllProperties for the channel "xfce4-panel" with one tray plugin whose
"symbolic-icons" is the argument, prints "ready", then reads lines "symbolic 0|1" from standard
input: each changes the setting and announces it with PropertyChanged, as xfconfd does.
Debian's own Python: it needs python3-gi.
"""

import sys
import threading

from gi.repository import Gio, GLib

XML = """<node><interface name="org.xfce.Xfconf">
  <method name="GetAllProperties"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="out"/></method>
  <signal name="PropertyChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
PLUGIN = "/plugins/plugin-7"


def main():
    state = {"symbolic": sys.argv[1] == "1"}
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def call(connection, sender, path, iface, method, params, invocation):
        channel, base = params.unpack()
        props = {}
        if channel == "xfce4-panel" and base == "/plugins":
            props = {"/plugins/plugin-3": GLib.Variant("s", "clock"), PLUGIN: GLib.Variant("s", "systray"),
                     PLUGIN + "/symbolic-icons": GLib.Variant("b", state["symbolic"]),
                     "/plugins/plugin-3/symbolic-icons": GLib.Variant("b", False)}
        invocation.return_value(GLib.Variant("(a{sv})", (props,)))

    bus.register_object("/org/xfce/Xfconf", interface, call, None, None)

    def change(symbolic):
        state["symbolic"] = symbolic
        bus.emit_signal(None, "/org/xfce/Xfconf", "org.xfce.Xfconf", "PropertyChanged",
                        GLib.Variant("(ssv)", ("xfce4-panel", PLUGIN + "/symbolic-icons", GLib.Variant("b", symbolic))))

    def read_commands():
        for line in sys.stdin:
            if line.startswith("symbolic "):
                GLib.idle_add(change, line.split()[1] == "1")
        GLib.idle_add(loop.quit)

    def owned(*_):
        print("ready", flush=True)
        threading.Thread(target=read_commands, daemon=True).start()

    Gio.bus_own_name_on_connection(bus, "org.xfce.Xfconf", Gio.BusNameOwnerFlags.NONE, owned, None)
    loop.run()


if __name__ == "__main__":
    main()
