#!/usr/bin/python3
"""Test helper: draws one StatusNotifierItem the way a panel's tray does, for screenshots.

    tray_host.py BUS_NAME ITEM_PATH

A small panel strip at the top right of the screen shows the item's icon (from its
IconThemePath and IconName) and its title; below it the item's menu, built from its exported
dbusmenu by libdbusmenu-gtk3 (as panels build it), is popped up. Prints "shown" once both are
drawn, then runs until it is ended. Debian's own Python: it needs python3-gi and
gir1.2-dbusmenu-gtk3-0.4.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("DbusmenuGtk3", "0.4")
from gi.repository import DbusmenuGtk3, Gdk, GdkPixbuf, Gio, GLib, Gtk  # noqa: E402

SCREEN_WIDTH = 1280


def item_properties(bus, name, path):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                          Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def main():
    name, path = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    props = item_properties(bus, name, path)

    panel = Gtk.Window(type=Gtk.WindowType.POPUP)
    box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
    box.set_border_width(4)
    icon = GdkPixbuf.Pixbuf.new_from_file_at_size(f"{props['IconThemePath']}/{props['IconName']}.svg", 22, 22)
    box.pack_end(Gtk.Image.new_from_pixbuf(icon), False, False, 0)
    # Panels show the title as the icon's tooltip; here it stands beside the icon.
    title = Gtk.Label(label=props["Title"])
    title.set_ellipsize(3)  # Pango.EllipsizeMode.END
    title.set_max_width_chars(70)
    box.pack_end(title, False, False, 0)
    panel.add(box)
    box.show_all()
    width = min(panel.get_preferred_width()[1], SCREEN_WIDTH)
    panel.move(SCREEN_WIDTH - width, 0)
    panel.show()

    menu = DbusmenuGtk3.Menu.new(name, props["Menu"])
    anchor = Gdk.Rectangle()
    anchor.x, anchor.y, anchor.width, anchor.height = 0, 0, width, 30

    def mapped(*_):
        # An idle callback runs after GTK's redraw (which has the higher priority): the menu has
        # been drawn when it runs.
        GLib.idle_add(lambda: print("shown", flush=True) and False)
        return False

    popped = []

    def all_items_there(*_):
        # The items arrive over D-Bus one by one; the menu is popped up once it holds every
        # item of the layout.
        root = menu.get_client().get_root()
        if root is not None and 0 < len(root.get_children()) == len(menu.get_children()) and not popped:
            popped.append(True)
            menu.popup_at_rect(panel.get_window(), anchor, Gdk.Gravity.SOUTH_EAST, Gdk.Gravity.NORTH_EAST, None)
        return False

    menu.get_toplevel().connect_after("map-event", mapped)
    menu.connect("insert", lambda *_: GLib.idle_add(all_items_there))
    Gtk.main()


if __name__ == "__main__":
    main()
