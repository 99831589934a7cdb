#!/usr/bin/env python3
# Another program's window on the session, a native Wayland client: a small GTK window whose title is the
# first argument. It prints what it sees on its standard output, a line each ("mapped", "focus in",
# "focus out", "fullscreen", "windowed", "maximized", "key ctrl+b": the keys that reach it), and takes
# commands on its standard input, a line each: "fullscreen", "unfullscreen", "maximize", "hide", "show",
# "quit".
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

MODIFIERS = (
    (Gdk.ModifierType.CONTROL_MASK, "ctrl"),
    (Gdk.ModifierType.MOD1_MASK, "alt"),
    (Gdk.ModifierType.SHIFT_MASK, "shift"),
    (Gdk.ModifierType.SUPER_MASK, "super"),
)


def say(*words):
    print(*words, flush=True)


def on_key(_window, event):
    held = [name for mask, name in MODIFIERS if event.state & mask]
    say("key", "+".join(held + [(Gdk.keyval_name(Gdk.keyval_to_lower(event.keyval)) or "?").lower()]))
    return False


def on_state(_window, event):
    if event.changed_mask & Gdk.WindowState.FULLSCREEN:
        say("fullscreen" if event.new_window_state & Gdk.WindowState.FULLSCREEN else "windowed")
    elif event.changed_mask & Gdk.WindowState.MAXIMIZED and event.new_window_state & Gdk.WindowState.MAXIMIZED:
        say("maximized")
    return False


def on_command(source, _condition):
    line = source.readline()
    command = line.strip()
    if not line or command == "quit":
        Gtk.main_quit()
        return False
    if command == "fullscreen":
        window.fullscreen()
    elif command == "unfullscreen":
        window.unfullscreen()
    elif command == "maximize":
        window.maximize()
    elif command == "hide":
        window.hide()
    elif command == "show":
        window.show_all()
        window.present()
    return True


window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "wayland-window")
window.set_default_size(900, 520)
window.add(Gtk.Label(label="Another program's window, a Wayland client"))
window.connect("key-press-event", on_key)
window.connect("window-state-event", on_state)
window.connect("focus-in-event", lambda *_: say("focus in") or False)
window.connect("focus-out-event", lambda *_: say("focus out") or False)
window.connect("map-event", lambda *_: say("mapped") or False)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
window.show_all()
Gtk.main()
