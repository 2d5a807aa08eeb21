#!/usr/bin/python3
"""Stand-ins for the desktop's D-Bus services, for tests on a private session bus.

Owns, as asked on the command line: a tray watcher (org.kde.StatusNotifierWatcher), a
notification daemon (org.freedesktop.Notifications) and the portal's settings
(org.freedesktop.portal.Desktop). It records launcher-badge signals, and answers the tests through
org.kolvane.Fakes at /org/kolvane/Fakes. Prints "ready" once every name is owned, and ends when
its standard input closes (so it never outlives the test that started it).
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFY = "org.freedesktop.Notifications"
PORTAL = "org.freedesktop.portal.Desktop"
SETTINGS = "org.freedesktop.portal.Settings"
FAKES = "org.kolvane.Fakes"

# What the tests read back.
items = []          # registered tray items: "service path"
notifications = []  # (id, replaces_id, app_name, app_icon, summary, body)
badges = []         # (app_uri, count, count-visible)


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.host = host

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        items.append(service + " " + path)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
        }


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next = 0

    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        if replaces:
            nid = replaces
        else:
            self.next += 1
            nid = self.next
        notifications.append((dbus.UInt32(nid), dbus.UInt32(replaces), app, icon, summary, body))
        return dbus.UInt32(nid)

    @dbus.service.method(NOTIFY, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFY, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.method(NOTIFY, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "kolvane tests", "1", "1.2")

    @dbus.service.signal(NOTIFY, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.values = {}

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, ns, key):
        if (ns, key) not in self.values:
            raise dbus.exceptions.DBusException("not found", name="org.freedesktop.portal.Error.NotFound")
        # The older portals' answer: the value inside one more variant.
        value = self.values[(ns, key)]
        return type(value)(value, variant_level=2)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, ns, key, value):
        pass


class Fakes(dbus.service.Object):
    def __init__(self, bus, portal, notify):
        super().__init__(bus, "/org/kolvane/Fakes")
        self.portal = portal
        self.notify = notify

    @dbus.service.method(FAKES, in_signature="", out_signature="as")
    def Items(self):
        return items

    @dbus.service.method(FAKES, in_signature="", out_signature="a(uussss)")
    def Notifications(self):
        return notifications

    @dbus.service.method(FAKES, in_signature="u", out_signature="")
    def Close(self, nid):
        self.notify.NotificationClosed(nid, 2)

    @dbus.service.method(FAKES, in_signature="", out_signature="a(sxb)")
    def Badges(self):
        return badges

    @dbus.service.method(FAKES, in_signature="ssv", out_signature="")
    def SetSetting(self, ns, key, value):
        self.portal.values[(ns, key)] = value
        self.portal.SettingChanged(ns, key, value)


def on_badge(uri, props):
    badges.append((uri, dbus.Int64(props.get("count", 0)), dbus.Boolean(props.get("count-visible", False))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--watcher", action="store_true")
    ap.add_argument("--no-host", action="store_true", help="the watcher says no tray host is showing items")
    ap.add_argument("--notifications", action="store_true")
    ap.add_argument("--portal", action="store_true")
    ap.add_argument("--setting", action="append", default=[], help="ns/key=u:1, b:true or s:text")
    args = ap.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    portal = Portal(bus) if args.portal else None
    notify = Notifications(bus) if args.notifications else None
    if args.watcher:
        keep.append(dbus.service.BusName(WATCHER, bus))
        keep.append(Watcher(bus, not args.no_host))
    if notify:
        keep.append(dbus.service.BusName(NOTIFY, bus))
    if portal:
        for s in args.setting:
            name, value = s.split("=", 1)
            ns, key = name.rsplit("/", 1)
            kind, text = value.split(":", 1)
            portal.values[(ns, key)] = {"u": lambda t: dbus.UInt32(int(t)), "b": lambda t: dbus.Boolean(t == "true"),
                                        "s": dbus.String}[kind](text)
        keep.append(dbus.service.BusName(PORTAL, bus))
    keep.append(dbus.service.BusName(FAKES, bus))
    keep.append(Fakes(bus, portal, notify))
    bus.add_signal_receiver(on_badge, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry")

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, lambda *a: loop.quit() or False)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
