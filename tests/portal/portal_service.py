#!/usr/bin/python3
"""The desktop portal for tests: owns org.freedesktop.portal.Desktop on the
session bus named by DBUS_SESSION_BUS_ADDRESS and implements the documented
client side of org.freedesktop.portal.RemoteDesktop and
org.freedesktop.portal.GlobalShortcuts (Request/Response with handle_token,
Session objects, the version and AvailableDeviceTypes properties).

Every call that matters is appended to the record file (first argument) as
one JSON line: {"event": "select_devices", "types", "persist_mode",
"restore_token"}, {"event": "start", "issued"} (the restore token given
out), {"event": "key", "keysym", "state"}, {"event": "bind", "shortcuts"},
{"event": "session_closed", "kind"}.

Options: --refuse (the user cancels the Start dialog), --silent-start (the
Start dialog stays open; its Request records "request_closed" when the
caller closes it), --vanish-after N (the
portal leaves the bus right after the N-th key release), --no-shortcuts (no
GlobalShortcuts interface), --no-registry (no
org.freedesktop.host.portal.Registry), --require-app-id (GlobalShortcuts
sessions only for callers that registered an application id first, as newer
portals do; {"event": "register", "app_id"} is recorded). Standard input: "activate" emits Activated and
Deactivated for the bound shortcut, "close-shortcuts" closes the shortcut
session; the service ends at the end of its input. Prints "ready" once it
owns the name."""
import argparse
import json
import os
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
REQ = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPS = "org.freedesktop.DBus.Properties"
REGISTRY = "org.freedesktop.host.portal.Registry"
KEYBOARD = 1


class Request(dbus.service.Object):
    @dbus.service.signal(REQ, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQ, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class OpenRequest(dbus.service.Object):
    """A request whose dialog stays open until the caller closes it."""
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.portal = portal

    @dbus.service.method(REQ, in_signature="", out_signature="")
    def Close(self):
        self.portal.record({"event": "request_closed"})
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, kind, portal):
        super().__init__(bus, path)
        self.path, self.kind, self.portal = path, kind, portal
        self.started = False
        self.devices = 0
        self.closed = False

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.end()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    def end(self):
        if self.closed:
            return
        self.closed = True
        self.portal.record({"event": "session_closed", "kind": self.kind})
        self.remove_from_connection()


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


class ShortcutsPart(dbus.service.Object):
    """org.freedesktop.portal.GlobalShortcuts. A class of its own: dbus-python
    finds a method by its Python name, and CreateSession is on both
    interfaces."""

    def shortcuts_offered(self):
        if self.options.no_shortcuts:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method(GS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.shortcuts_offered()
        if self.options.require_app_id and not self.app_ids.get(sender):
            raise dbus.exceptions.DBusException("An app id is required", name="org.freedesktop.portal.Error.NotAllowed")
        s = self.new_session(sender, options, "global_shortcuts")
        self.shortcut_session = s
        return self.answer(sender, options, 0, {"session_handle": dbus.String(s.path)})

    @dbus.service.method(GS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, handle, shortcuts, parent_window, options, sender=None):
        self.shortcuts_offered()
        self.session(handle, "global_shortcuts")
        wanted = [{"id": str(i), "description": str(p.get("description", "")),
                   "preferred_trigger": str(p.get("preferred_trigger", ""))} for i, p in shortcuts]
        self.record({"event": "bind", "shortcuts": wanted})
        bound = dbus.Array([dbus.Struct((w["id"], dbus.Dictionary(
            {"description": dbus.String(w["description"]), "trigger_description": dbus.String("Shift+Ctrl+Space")},
            signature="sv"))) for w in wanted], signature="(sa{sv})")
        return self.answer(sender, options, 0, {"shortcuts": bound})

    @dbus.service.signal(GS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(GS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass


class Portal(ShortcutsPart):
    def __init__(self, bus, options, loop):
        super().__init__(bus, PATH)
        self.bus, self.options, self.loop = bus, options, loop
        self.sessions = {}
        self.releases = 0
        self.tokens = 0
        self.shortcut_session = None
        self.app_ids = {}  # sender -> registered application id
        self.callers = set()  # senders that made a portal call

    # org.freedesktop.host.portal.Registry
    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        if self.options.no_registry:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        if sender in self.app_ids or sender in self.callers:
            raise dbus.exceptions.DBusException("too late to register", name="org.freedesktop.portal.Error.Failed")
        self.app_ids[sender] = str(app_id)
        self.record({"event": "register", "app_id": str(app_id)})

    def record(self, entry):
        with open(self.options.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, sender, options, code, results):
        token = str(options.get("handle_token", "t%d" % id(options)))
        path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(20, send)
        return dbus.ObjectPath(path)

    def new_session(self, sender, options, kind):
        self.callers.add(sender)
        token = str(options.get("session_handle_token", "s%d" % len(self.sessions)))
        path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        session = Session(self.bus, path, kind, self)
        self.sessions[path] = session
        return session

    def session(self, handle, kind):
        s = self.sessions.get(str(handle))
        if s is None or s.closed or s.kind != kind:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.portal.Error.NotFound")
        return s

    # org.freedesktop.DBus.Properties
    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.GetAll(interface)
        if name not in props:
            raise dbus.exceptions.DBusException("no property " + name,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == RD:
            return {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(KEYBOARD | 2)}
        if interface == GS and not self.options.no_shortcuts:
            return {"version": dbus.UInt32(1)}
        raise dbus.exceptions.DBusException("no interface " + interface,
                                            name="org.freedesktop.DBus.Error.UnknownInterface")

    # org.freedesktop.portal.RemoteDesktop
    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        s = self.new_session(sender, options, "remote_desktop")
        return self.answer(sender, options, 0, {"session_handle": dbus.ObjectPath(s.path)})

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, handle, options, sender=None):
        s = self.session(handle, "remote_desktop")
        token = options.get("restore_token")
        self.record({"event": "select_devices", "types": int(options.get("types", 7)),
                     "persist_mode": int(options.get("persist_mode", 0)),
                     "restore_token": None if token is None else str(token)})
        s.devices = int(options.get("types", 7))
        return self.answer(sender, options, 0, {})

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, handle, parent_window, options, sender=None):
        s = self.session(handle, "remote_desktop")
        if self.options.silent_start:
            # The dialog stays open: the Request is made but never answered.
            self.record({"event": "start", "issued": None})
            token = str(options.get("handle_token"))
            path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)
            self.open_request = OpenRequest(self.bus, path, self)
            return dbus.ObjectPath(path)
        if self.options.refuse:
            self.record({"event": "start", "issued": None})
            return self.answer(sender, options, 1, {})
        s.started = True
        self.tokens += 1
        issued = "restore-%d-%s" % (self.tokens, sender_part(sender))
        self.record({"event": "start", "issued": issued})
        return self.answer(sender, options, 0, {"devices": dbus.UInt32(s.devices & KEYBOARD),
                                                "restore_token": dbus.String(issued)})

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="", async_callbacks=("reply", "fail"))
    def NotifyKeyboardKeysym(self, handle, options, keysym, state, reply=None, fail=None):
        try:
            s = self.session(handle, "remote_desktop")
        except dbus.exceptions.DBusException as e:
            fail(e)
            return
        if not s.started or not (s.devices & KEYBOARD):
            fail(dbus.exceptions.DBusException("no keyboard granted", name="org.freedesktop.portal.Error.Failed"))
            return
        self.record({"event": "key", "keysym": int(keysym), "state": int(state)})
        reply()
        if state == 0:
            self.releases += 1
            if self.options.vanish_after and self.releases >= self.options.vanish_after:
                # Gone at once after answering: no later call is handled.
                self.bus.flush()
                os._exit(0)

    def command(self, line):
        s = self.shortcut_session
        if s is None or s.closed:
            return False
        if line == "activate":
            empty = dbus.Dictionary({}, signature="sv")
            self.Activated(dbus.ObjectPath(s.path), "dictate", dbus.UInt64(1000), empty)
            self.Deactivated(dbus.ObjectPath(s.path), "dictate", dbus.UInt64(1100), empty)
        elif line == "close-shortcuts":
            s.Closed(dbus.Dictionary({}, signature="sv"))
            s.end()
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--silent-start", action="store_true")
    parser.add_argument("--vanish-after", type=int, default=0)
    parser.add_argument("--no-shortcuts", action="store_true")
    parser.add_argument("--no-registry", action="store_true")
    parser.add_argument("--require-app-id", action="store_true")
    options = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    portal = Portal(bus, options, loop)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(portal.command, line.strip())
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
