#pragma once
// The program's help: one line per command, and the whole --help text.

#include <span>
#include <string>
#include <string_view>

namespace ambrix::device {

struct CommandHelp {
  std::string_view name;       // "display create"
  std::string_view arguments;  // "W H [SCALE]"
  std::string_view summary;
  bool inSession = true;       // also a word of `ambrix session`
};

std::span<const CommandHelp> commandHelp();

// "usage: ambrix display create W H [SCALE]"; for an unknown name, the program's synopsis.
std::string usageLine(std::string_view command);

// The commands `ambrix session` reads, one per line, for its "help" word.
std::string sessionHelpText();

// The whole --help text.
std::string helpText();

}  // namespace ambrix::device
