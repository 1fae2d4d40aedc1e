#!/usr/bin/python3
"""What a screen reader learns of a running program over AT-SPI.

    atspi-probe.py tree PID
        prints one JSON object per line for every showing object of the
        program's windows: its window's name, role, name and description.
    atspi-probe.py watch PID SECONDS
        follows the program's progress bar and text boxes: prints "ready" at
        the first description change of a progress bar (the suite sends such
        changes until it reads "ready"), then "description: TEXT" for each
        later one and "inserted: TEXT" for each text inserted into a text box.
        It ends after a description that starts with "Done" or "Failed", or
        after SECONDS.

Debian's python3-pyatspi, through the accessibility bus of the session bus
in DBUS_SESSION_BUS_ADDRESS.
"""

import json
import sys

import pyatspi
from gi.repository import GLib

END_PREFIXES = ("Done", "Failed")


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def walk(accessible, window, out):
    if not showing(accessible):
        return
    out.append({"window": window, "role": accessible.getRoleName(),
                "name": accessible.name, "description": accessible.description})
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            walk(child, window, out)


def tree(pid):
    app = application(pid)
    if app is None:
        print("atspi-probe: no application with pid %d" % pid, file=sys.stderr)
        return 1
    out = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None:
            walk(window, window.name, out)
    for entry in out:
        print(json.dumps(entry))
    return 0


def watch(pid, seconds):
    loop = GLib.MainLoop()
    ready = [False]
    last = [None]

    def say(line):
        print(line, flush=True)

    def on_event(event):
        source = event.source
        try:
            if source.get_process_id() != pid:
                return
            role = source.getRole()
        except Exception:
            return
        if event.type.startswith("object:property-change:accessible-description"):
            if role != pyatspi.ROLE_PROGRESS_BAR:
                return
            if not ready[0]:
                ready[0] = True
                say("ready")
                return
            # Qt's event names the object only: its description is read now,
            # and a stage that passed before may not be seen.
            description = source.description
            if description == last[0]:
                return
            last[0] = description
            say("description: " + description)
            if description.startswith(END_PREFIXES):
                loop.quit()
        elif event.type.startswith("object:text-changed:insert") and role == pyatspi.ROLE_TEXT:
            if ready[0]:
                say("inserted: " + json.dumps(event.any_data))

    pyatspi.Registry.registerEventListener(
        on_event, "object:property-change:accessible-description", "object:text-changed:insert")
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    return 0


def main():
    mode, pid = sys.argv[1], int(sys.argv[2])
    if mode == "tree":
        return tree(pid)
    return watch(pid, int(sys.argv[3]))


if __name__ == "__main__":
    sys.exit(main())
