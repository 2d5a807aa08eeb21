#!/usr/bin/python3
"""Stand-ins for the desktop's D-Bus services, for tests on a private session bus.

Owns, as asked on the command line: a tray watcher (org.kde.StatusNotifierWatcher), a
notification daemon (org.freedesktop.Notifications), the portal (org.freedesktop.portal.Desktop)
with its settings and, when asked, its file chooser, and a file manager
(org.freedesktop.FileManager1). It records launcher-badge signals, file-chooser requests and
ShowItems calls, and answers the tests through org.kolvane.Fakes at /org/kolvane/Fakes. The file
chooser answers a request only when a test calls AnswerChooser, as a user would in their own time. Prints "ready" once every name is owned, and ends when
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
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
FILE_MANAGER = "org.freedesktop.FileManager1"
FAKES = "org.kolvane.Fakes"

# What the tests read back.
items = []          # registered tray items: "service path"
notifications = []  # (id, replaces_id, app_name, app_icon, summary, body)
badges = []         # (app_uri, count, count-visible)
chooser_calls = []  # (parent_window, title, options)
shown_items = []    # (uris, startup_id)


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


class Request(dbus.service.Object):
    """One open file-chooser request, at the path its handle names."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False     # answered or closed
        self.withdrawn = False  # closed by the caller

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        self.withdrawn = True
        self.remove_from_connection()

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, chooser):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.values = {}
        self.chooser = chooser
        self.requests = []  # Request objects, oldest first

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

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        if not self.chooser:
            raise dbus.exceptions.DBusException("no file chooser", name="org.freedesktop.DBus.Error.UnknownMethod")
        chooser_calls.append((parent, title, options))
        token = str(options.get("handle_token", "t%d" % len(chooser_calls)))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        self.requests.append(Request(self.bus, path))
        return dbus.ObjectPath(path)


class Fakes(dbus.service.Object):
    def __init__(self, bus, portal, notify):
        super().__init__(bus, "/org/kolvane/Fakes")
        self.portal = portal
        self.notify = notify

    @dbus.service.method(FAKES, in_signature="", out_signature="a(ssa{sv})")
    def ChooserCalls(self):
        return chooser_calls

    @dbus.service.method(FAKES, in_signature="", out_signature="i")
    def ClosedRequests(self):
        return sum(1 for r in self.portal.requests if r.withdrawn) if self.portal else 0

    @dbus.service.method(FAKES, in_signature="uas", out_signature="b")
    def AnswerChooser(self, code, uris):
        """Answers the oldest open request as the user would: 0 chose uris, 1 cancelled, 2 failed."""
        open_requests = [r for r in self.portal.requests if not r.closed] if self.portal else []
        if not open_requests:
            return False
        r = open_requests[0]
        r.closed = True
        results = {"uris": dbus.Array(uris, signature="s")} if code == 0 else {}
        r.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
        r.remove_from_connection()
        return True

    @dbus.service.method(FAKES, in_signature="", out_signature="a(ass)")
    def ShownItems(self):
        return shown_items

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


class FileManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/FileManager1")

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        shown_items.append((uris, startup_id))


def on_badge(uri, props):
    badges.append((uri, dbus.Int64(props.get("count", 0)), dbus.Boolean(props.get("count-visible", False))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--watcher", action="store_true")
    ap.add_argument("--no-host", action="store_true", help="the watcher says no tray host is showing items")
    ap.add_argument("--notifications", action="store_true")
    ap.add_argument("--portal", action="store_true")
    ap.add_argument("--file-chooser", action="store_true", help="the portal also has a file chooser")
    ap.add_argument("--file-manager", action="store_true")
    ap.add_argument("--setting", action="append", default=[], help="ns/key=u:1, b:true or s:text")
    args = ap.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    portal = Portal(bus, args.file_chooser) if args.portal else None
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
    if args.file_manager:
        keep.append(dbus.service.BusName(FILE_MANAGER, bus))
        keep.append(FileManager(bus))
    keep.append(dbus.service.BusName(FAKES, bus))
    keep.append(Fakes(bus, portal, notify))
    bus.add_signal_receiver(on_badge, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry")

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, lambda *a: loop.quit() or False)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
