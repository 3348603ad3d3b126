#include "device/Usage.hpp"

namespace ambrix::device {
namespace {

constexpr CommandHelp commands[] = {
    {"pair", "[CODE]",
     "store the pairing URL or key text from Ambrix Helper’s pairing card (read from standard "
     "input when CODE is left out) and print its check code",
     false},
    {"session", "", "keep one connection open and read one request per line from standard input",
     false},
    {"listen", "[--seconds N] [--wav FILE]",
     "receive the Mac’s sound for N seconds (until interrupted without --seconds), optionally "
     "recording it as a 16-bit WAV file",
     false},
    {"hello", "", "introduce this device; show the helper, the Mac and its displays"},
    {"ping", "", "check that the helper answers"},
    {"windows", "", "list the Mac’s windows"},
    {"display create", "W H [SCALE]",
     "make a display of W × H points (SCALE pixels per point, default 2)"},
    {"display resize", "ID W H [SCALE]", "give display ID a new size; windows on it move along"},
    {"display remove", "ID", "remove display ID; its windows go back"},
    {"move", "WINDOW DISPLAY [--fit]", "move a window onto a display, fitted to it with --fit"},
    {"front", "DISPLAY [--fit]", "bring the front window onto a display"},
    {"usual", "DISPLAY", "bring the windows that usually sit on a display of this shape"},
    {"restore", "", "put back the windows moved in this session"},
    {"layouts", "[DISPLAY]", "list remembered window layouts (and whether they fit DISPLAY)"},
    {"forget", "BUNDLE", "forget the remembered layout of an app"},
    {"curtain", "on|off", "cover the Mac’s own screens, or uncover them"},
    {"apps", "", "list the running apps"},
    {"icons", "KEY... [--out DIR]", "save the icons of apps as KEY.png files in DIR (default .)"},
    {"activate", "PID [BUNDLE] [--display ID] [--only-remembered]",
     "bring an app to the front, and its main window onto display ID; without BUNDLE the app "
     "list gives the bundle ID (as for hide and quit)"},
    {"hide", "PID [BUNDLE]", "hide an app"},
    {"quit", "PID [BUNDLE]", "ask an app to quit"},
    {"menus", "[--top N] [--pid PID]",
     "read the front app’s menu bar (menu N in depth with --top)"},
    {"choose", "PID INDEX:TITLE...",
     "choose a menu item of the front app by its path, e.g. 2:File 0:\"New Window\""},
    {"help", "", "show this text", false},
    {"--version", "", "show the program’s version", false},
};

std::span<const CommandHelp> listed() { return commands; }

// The command and its arguments in a column, the summary wrapped beside it.
std::string line(const CommandHelp& help) {
  constexpr std::size_t column = 44;
  constexpr std::size_t width = 100;
  std::string text = "  " + std::string(help.name);
  if (!help.arguments.empty()) text += " " + std::string(help.arguments);
  if (text.size() >= column) {
    text += "\n" + std::string(column, ' ');
  } else {
    text.append(column - text.size(), ' ');
  }
  std::size_t lineLength = column;
  std::string_view rest = help.summary;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (lineLength > column && lineLength + 1 + word.size() > width) {
      text += "\n" + std::string(column, ' ');
      lineLength = column;
    } else if (lineLength > column) {
      text += ' ';
      ++lineLength;
    }
    text += word;
    lineLength += word.size();
  }
  return text + "\n";
}

}  // namespace

std::span<const CommandHelp> commandHelp() { return listed(); }

std::string usageLine(std::string_view command) {
  for (const CommandHelp& help : listed()) {
    if (help.name == command) {
      std::string text = "usage: ambrix " + std::string(help.name);
      if (!help.arguments.empty()) text += " " + std::string(help.arguments);
      return text;
    }
  }
  return "usage: ambrix [--json] [--host HOST] COMMAND [ARGUMENTS]  (ambrix --help lists them)";
}

std::string sessionHelpText() {
  std::string text = "One request per line:\n";
  for (const CommandHelp& help : listed())
    if (help.inSession) text += line(help);
  text += "  exit                                      end the session (so does the end of input)\n";
  return text;
}

std::string helpText() {
  std::string text =
      "ambrix: a command-line device for Ambrix Helper.\n"
      "\n"
      "usage: ambrix [--json] [--host HOST] COMMAND [ARGUMENTS]\n"
      "\n"
      "Pair once with `ambrix pair`, then send requests to the paired helper. Replies are shown\n"
      "readably, or as one line of JSON each with --json. The helper is reached at the host of\n"
      "the pairing code (127.0.0.1 when it names none) unless --host names another.\n"
      "\n"
      "Displays made and windows moved last only as long as their connection: a single command\n"
      "ends it at once, so use `ambrix session` to keep them, for example\n"
      "  printf 'display create 1194 834\\nwindows\\n' | ambrix session\n"
      "\n"
      "Commands:\n";
  for (const CommandHelp& help : listed()) text += line(help);
  text +=
      "\n"
      "Exit status: 0 on success, 1 when the helper refused a request or could not be reached,\n"
      "2 for a command line that cannot be read.\n"
      "\n"
      "The pairing is kept in $XDG_CONFIG_HOME/ambrix/pairing (else ~/.config/ambrix/pairing),\n"
      "readable only by you; it holds the key, so keep it private.\n";
  return text;
}

}  // namespace ambrix::device
