#!/usr/bin/python3
# A GTK 3 app with a menu bar for the desktop tests: shortcuts, a disabled item, checked and
# unchecked items, a submenu, mnemonics, and (with --many N) a menu of N more items. Choosing an
# item appends its title to the --output file.
import argparse
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--output", required=True)
parser.add_argument("--many", type=int, default=0)
parser.add_argument("--no-menu-bar", action="store_true")
args = parser.parse_args()


def chosen(item, title):
    with open(args.output, "a") as out:
        out.write(title + "\n")


window = Gtk.Window(title="Ambrix GTK Menus")
window.set_default_size(400, 200)
window.connect("destroy", Gtk.main_quit)
accelerators = Gtk.AccelGroup()
window.add_accel_group(accelerators)


def add(menu, title, accelerator=None, sensitive=True, check=None):
    item = Gtk.CheckMenuItem.new_with_mnemonic(title) if check is not None else Gtk.MenuItem.new_with_mnemonic(title)
    if check is not None:
        item.set_active(check)
    if accelerator:
        key, modifiers = Gtk.accelerator_parse(accelerator)
        item.add_accelerator("activate", accelerators, key, modifiers, Gtk.AccelFlags.VISIBLE)
    item.set_sensitive(sensitive)
    item.connect("activate", chosen, title.replace("_", ""))
    menu.append(item)
    return item


def top(bar, title):
    item = Gtk.MenuItem.new_with_mnemonic(title)
    menu = Gtk.Menu()
    item.set_submenu(menu)
    bar.append(item)
    return menu


bar = Gtk.MenuBar()
file_menu = top(bar, "_File")
add(file_menu, "_New", "<Primary>n")
add(file_menu, "_Open…", "<Primary>o")
file_menu.append(Gtk.SeparatorMenuItem())
recent = Gtk.MenuItem.new_with_mnemonic("Open _Recent")
recent_menu = Gtk.Menu()
recent.set_submenu(recent_menu)
add(recent_menu, "notes.txt")
add(recent_menu, "plan.txt")
file_menu.append(recent)
add(file_menu, "_Export", "<Primary><Shift>e", sensitive=False)
add(file_menu, "_Close", "<Primary>w")

edit_menu = top(bar, "_Edit")
add(edit_menu, "_Undo", "<Primary>z")
add(edit_menu, "_Redo", "<Primary><Shift>z")
add(edit_menu, "_Delete", "Delete")
add(edit_menu, "_Find Next", "F3")
add(edit_menu, "Select _All", "<Primary><Alt>a")
add(edit_menu, "Zoom In", "<Primary>plus")
add(edit_menu, "Go Back", "<Alt>Left")

view_menu = top(bar, "_View")
add(view_menu, "Show _Toolbar", check=True)
add(view_menu, "Word _Wrap", check=False)

if args.many:
    many_menu = top(bar, "_Many")
    for i in range(args.many):
        add(many_menu, "Item %d" % i)

box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
if not args.no_menu_bar:
    box.pack_start(bar, False, False, 0)
box.pack_start(Gtk.Label(label="Ambrix"), True, True, 0)
window.add(box)
window.show_all()
Gtk.main()
