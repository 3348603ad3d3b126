"""A minimal StatusNotifierWatcher for the status-area test: it answers as a status area that
has a host, and for the first item that registers writes its title, tooltip and menu labels as
JSON lines to standard output, then activates it (a left click) and writes "activated".

With --click LABEL it clicks that entry of the item's menu instead (found by its label in the
menu's layout, as a status area's menu does), writes "clicked" with the entry's id, and a
second later the entry's check mark as "toggle_state"."""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"

parser = argparse.ArgumentParser()
parser.add_argument("--click", metavar="LABEL")
arguments = parser.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


def say(**fields):
    print(json.dumps(fields), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self):
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((sender, path))
        if len(self.items) == 1:
            GLib.timeout_add(200, self.inspect)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    def properties(self):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": 0,
                "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s")}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    # Qt looks for the properties in the introspection data, which dbus-python leaves out.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface><interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

    def inspect(self):
        sender, path = self.items[0]
        item = bus.get_object(sender, path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        tooltip = props.Get(ITEM, "ToolTip")
        menu_path = props.Get(ITEM, "Menu")
        menu = dbus.Interface(bus.get_object(sender, menu_path), "com.canonical.dbusmenu")
        layout = menu.GetLayout(0, -1, ["label"])
        entries = [(int(child[0]), str(child[1].get("label", ""))) for child in layout[1][2]]
        say(title=str(props.Get(ITEM, "Title")), tooltip=str(tooltip[2]), menu=[label for _, label in entries])
        if arguments.click is None:
            dbus.Interface(item, ITEM).Activate(0, 0)
            say(activated=True)
            return False
        ids = [id for id, label in entries if label == arguments.click]
        if not ids:
            say(missing=arguments.click)
            return False
        # A status area opens the menu before a click on one of its entries.
        menu.AboutToShow(0)
        menu.Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        say(clicked=ids[0])
        GLib.timeout_add(1000, self.entry_after_click, menu, ids[0])
        return False

    def entry_after_click(self, menu, id):
        """Writes the clicked entry's check mark a second later, as the menu now shows it."""
        properties = menu.GetGroupProperties([id], ["toggle-state"])
        state = properties[0][1].get("toggle-state", -1) if properties else -1
        say(toggle_state=int(state))
        return False


watcher = Watcher()
say(ready=True)
GLib.MainLoop().run()
