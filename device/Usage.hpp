#pragma once
// The program's help, from the command table: one line per command, and the whole --help text.

#include <string>
#include <string_view>

namespace ambrix::device {

// "usage: ambrix display create W H [SCALE]"; for an unknown name, the program's synopsis.
std::string usageLine(std::string_view command);

// The commands `ambrix session` reads, one per line, for its "help" word.
std::string sessionHelpText();

// The whole --help text.
std::string helpText();

}  // namespace ambrix::device
