#!/usr/bin/python3
# A Qt 6 app with a menu bar for the desktop tests, the same menus as gtk_menus.py: shortcuts,
# a disabled item, checked and unchecked items, a submenu, mnemonics, and (with --many N) a
# menu of N more items. Choosing an item appends its title to the --output file. Qt joins the
# accessibility bus only when accessibility is on as it starts.
import argparse
import sys

from PyQt6.QtGui import QAction, QKeySequence
from PyQt6.QtWidgets import QApplication, QLabel, QMainWindow

parser = argparse.ArgumentParser()
parser.add_argument("--output", required=True)
parser.add_argument("--many", type=int, default=0)
args, rest = parser.parse_known_args()

app = QApplication([sys.argv[0]] + rest)
app.setApplicationName("qt_menus")
window = QMainWindow()
window.setWindowTitle("Ambrix Qt Menus")
window.setCentralWidget(QLabel("Ambrix"))


def chosen(title):
    with open(args.output, "a") as out:
        out.write(title + "\n")


def add(menu, title, shortcut=None, enabled=True, check=None):
    action = QAction(title, window)
    if shortcut:
        action.setShortcut(QKeySequence(shortcut))
    if check is not None:
        action.setCheckable(True)
        action.setChecked(check)
    action.setEnabled(enabled)
    plain = title.replace("&", "")
    action.triggered.connect(lambda checked=False, plain=plain: chosen(plain))
    menu.addAction(action)
    return action


bar = window.menuBar()
bar.setNativeMenuBar(False)
file_menu = bar.addMenu("&File")
add(file_menu, "&New", "Ctrl+N")
add(file_menu, "&Open…", "Ctrl+O")
file_menu.addSeparator()
recent = file_menu.addMenu("Open &Recent")
add(recent, "notes.txt")
add(recent, "plan.txt")
add(file_menu, "&Export", "Ctrl+Shift+E", enabled=False)
add(file_menu, "&Close", "Ctrl+W")

edit_menu = bar.addMenu("&Edit")
add(edit_menu, "&Undo", "Ctrl+Z")
add(edit_menu, "&Redo", "Ctrl+Shift+Z")
add(edit_menu, "&Delete", "Del")
add(edit_menu, "&Find Next", "F3")
add(edit_menu, "Select &All", "Ctrl+Alt+A")
add(edit_menu, "Zoom In", "Ctrl++")
add(edit_menu, "Go Back", "Alt+Left")

view_menu = bar.addMenu("&View")
add(view_menu, "Show &Toolbar", check=True)
add(view_menu, "Word &Wrap", check=False)

if args.many:
    many_menu = bar.addMenu("&Many")
    for i in range(args.many):
        add(many_menu, "Item %d" % i)

window.resize(400, 200)
window.show()
sys.exit(app.exec())
