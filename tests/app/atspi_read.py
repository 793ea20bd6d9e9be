#!/usr/bin/python3
"""Reads the real program's window over AT-SPI, as a screen reader does.

Run inside a session bus of its own (dbus-run-session) on an X display:
    atspi_read.py PROGRAM FOLDER PORT
FOLDER holds a quillan.ini with Connect=1 on PORT. The program is started
here with accessibility on, and what a screen reader meets is written to
standard output as one JSON object:
  start_focus  the control with the focus when the window first shows
  nodes        every object of the window: name, role, states, the names of
               the objects it is labelled by, and its key binding
  tab_cycle    the names the focus visits on Tab, once round the window
  alt_p        the focused control after Alt+P
  client_menu  the items of the menu that Shift+F10 opens on the client list,
               as Down moves the focus through them
or {"skip": reason} when the accessibility bus cannot start. Keys are typed
with xdotool. The program is ended by its own process handle.
"""

import json
import os
import socket
import subprocess
import sys
import time

DEADLINE_S = 20


def out(result):
    print(json.dumps(result))
    sys.stdout.flush()


def pump():
    """Delivers the AT-SPI events that have arrived to their listeners."""
    try:
        from gi.repository import GLib
    except ImportError:
        return
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_for(what, timeout=DEADLINE_S):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump()
        found = what()
        if found:
            return found
        time.sleep(0.1)
    return None


def main():
    program, folder, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        import pyatspi
    except (ImportError, ValueError) as error:
        out({"skip": "pyatspi cannot be loaded: %s" % error})
        return 0
    try:
        import dbus
        bus = dbus.SessionBus().get_object("org.a11y.Bus", "/org/a11y/bus")
        address = bus.GetAddress(dbus_interface="org.a11y.Bus")
    except Exception as error:  # no session bus, or no bus launcher to start
        out({"skip": "the accessibility bus does not start: %s" % error})
        return 0
    if not address or Atspi.get_desktop(0) is None:
        out({"skip": "the accessibility bus does not start"})
        return 0

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    env.pop("WAYLAND_DISPLAY", None)
    quillan = subprocess.Popen([program, "--folder", folder], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        return read_window(pyatspi, quillan, port)
    finally:
        if quillan.poll() is None:
            quillan.terminate()
            try:
                quillan.wait(10)
            except subprocess.TimeoutExpired:
                quillan.kill()
                quillan.wait()


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=15)


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for index in range(node.getChildCount()):
        try:
            child = node.getChildAtIndex(index)
        except Exception:  # an object that went away while being read
            continue
        yield from walk(child, depth + 1)


def read_window(pyatspi, quillan, port):
    desktop = pyatspi.Registry.getDesktop(0)

    def window():
        for app in desktop:
            if app is None:
                continue
            for top in app:
                if top is not None and top.name.startswith("Quillan") and top.getRoleName() in ("frame", "window", "filler", "dialog"):
                    return top
        return None

    frame = wait_for(window)
    if frame is None:
        out({"error": "the window never appeared over AT-SPI", "exit": quillan.poll()})
        return 1
    # The X input focus on the window, as a click on it would give (there is
    # no window manager to give it).
    wid = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Quillan").stdout.split())
    if not wid:
        out({"error": "xdotool does not find the window"})
        return 1
    xdotool("windowfocus", "--sync", wid[0])

    def focused_name():
        for node in walk(frame):
            states = node.getState()
            if states.contains(pyatspi.STATE_FOCUSED) and node.getRoleName() != "frame":
                return node.name or "<unnamed %s>" % node.getRoleName()
        return None

    result = {"start_focus": wait_for(focused_name, 10)}
    result["nodes"] = [describe(pyatspi, node) for node in walk(frame)]

    # Stop the session, so that every setting takes the focus again, then go
    # round the window with Tab.
    xdotool("key", "alt+s")
    wait_for(lambda: enabled(pyatspi, frame, "Run!"), 10)
    cycle = []
    before = focused_name()
    for _ in range(30):
        xdotool("key", "Tab")
        now = wait_for(lambda: (lambda name: name if name and name != before else None)(focused_name()), 5)
        if now is None:
            break
        cycle.append(now)
        before = now
    result["tab_cycle"] = cycle

    xdotool("key", "alt+p")
    result["alt_p"] = wait_for(lambda: (lambda name: name if name == "Parity" else None)(focused_name()), 5) or focused_name()

    # A client in the list, then its menu from the keyboard.
    xdotool("key", "alt+r")
    client = None
    if wait_for(lambda: not enabled(pyatspi, frame, "Run!"), 10):
        client = wait_for(lambda: connect(port), 10)
    if wait_for(lambda: rows(pyatspi, frame) > 0, 10):
        xdotool("key", "alt+n")
        wait_for(lambda: focused_name() == "Clients connected", 5)
        # A menu is no child of the application's tree: a screen reader
        # follows it through the focus events of its items, as Down moves
        # from one to the next.
        items = []

        def on_focus(event):
            if event.detail1 == 1 and event.source is not None and event.source.getRoleName() == "menu item":
                items.append(event.source.name)

        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        xdotool("key", "shift+F10")
        for count in (1, 2, 3):
            time.sleep(0.3)
            xdotool("key", "Down")
            wait_for(lambda: len(set(items)) >= count or None, 3)
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
        seen = []
        for name in items:
            if name not in seen:
                seen.append(name)
        result["client_menu"] = seen
        xdotool("key", "Escape")
    if client:
        client.close()
    out(result)
    return 0


def describe(pyatspi, node):
    labelled_by = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labelled_by += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    binding = ""
    try:
        action = node.queryAction()
        binding = ";".join(action.getKeyBinding(i) for i in range(action.nActions) if action.getKeyBinding(i))
    except NotImplementedError:
        pass
    states = node.getState()
    return {
        "name": node.name,
        "role": node.getRoleName(),
        "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
        "enabled": states.contains(pyatspi.STATE_ENABLED),
        "labelled_by": labelled_by,
        "key": binding,
    }


def enabled(pyatspi, frame, name):
    for node in walk(frame):
        if node.name == name and node.getRoleName() == "push button":
            return node.getState().contains(pyatspi.STATE_ENABLED)
    return False


def rows(pyatspi, frame):
    for node in walk(frame):
        if node.name == "Clients connected" and node.getRoleName() == "list":
            return node.getChildCount()
    return 0


def connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
