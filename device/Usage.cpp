/*
 * Builds the help texts from the command table, so a new table entry shows up in them without a
 * change here. `helpText` lists all entries between fixed paragraphs, `sessionHelpText` keeps
 * those marked for sessions, and both lay out their entries with `line`. `usageLine` looks up a
 * single entry by its exact name.
 */
#include "device/Usage.hpp"

#include "device/CommandTable.hpp"

namespace ambrix::device {
namespace {

std::span<const CommandEntry> listed() { return commandTable(); }

// The command and its arguments in a column, the summary wrapped beside it.
std::string line(const CommandEntry& help) {
  // Summaries start at `column` and wrap at `width`, which leaves 56 characters for each piece.
  constexpr std::size_t column = 44;
  constexpr std::size_t width = 100;
  std::string text = "  " + std::string(help.name);
  if (!help.arguments.empty()) text += " " + std::string(help.arguments);
  // A left part of 43 characters still gets one space before the summary; from 44 on, the summary
  // starts on a line of its own, so the two never touch.
  if (text.size() >= column) {
    text += "\n" + std::string(column, ' ');
  } else {
    text.append(column - text.size(), ' ');
  }
  // Counts the current output line only. Being equal to `column` means that no word stands on it
  // yet, so the next word needs no space before it.
  std::size_t lineLength = column;
  std::string_view rest = help.summary;
  while (!rest.empty()) {
    auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // The 1 is the joining space: at length 95 a word of 4 reaches 100 and stays, a word of 5
    // wraps. The first word of a line is exempt, so one longer than 56 characters overruns the
    // width instead of producing empty lines.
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

std::string usageLine(std::string_view command) {
  for (const CommandEntry& help : listed()) {
    if (help.name == command) {
      std::string text = "usage: ambrix " + std::string(help.name);
      if (!help.arguments.empty()) text += " " + std::string(help.arguments);
      return text;
    }
  }
  // Also reached with an empty name, which is how errors that belong to no command get the general
  // synopsis.
  return "usage: ambrix [--json] [--host HOST] COMMAND [ARGUMENTS]  (ambrix --help lists them)";
}

std::string sessionHelpText() {
  std::string text = "One request per line:\n";
  for (const CommandEntry& help : listed())
    if (help.inSession) text += line(help);
  // `runSession` handles this word itself, before any command is parsed. The line is padded by
  // hand, so it has to follow a change of `column`.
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
  for (const CommandEntry& help : listed()) text += line(help);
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
