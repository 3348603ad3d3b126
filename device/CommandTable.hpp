#pragma once
// The program's one table of commands: for each its words, its usage line and help, and for the
// request commands the options and positional words it takes, how its request is built from
// them and what the program says when the helper answers `done`. Parsing, the usage lines, the
// help texts and the session's word list all read this table.

#include "device/CommandWords.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace ambrix::device {

struct DeviceCommand;

struct CommandEntry {
  std::string_view name{};     // "display create"
  std::string_view arguments{};  // "W H [SCALE]"
  std::string_view summary{};
  // How the request is built from the words after the name; none for the program's own
  // commands (pair, session, listen, help, --version), which send no request of their own.
  void (*build)(const CommandWords& words, DeviceCommand& into) = nullptr;
  std::span<const OptionSpec> options{};
  // How many positional words the command takes.
  std::size_t fewest = 0;
  std::size_t most = 0;
  // The line printed when the helper answers `done` (one is needed by every request answered so).
  std::string (*doneText)(const DeviceCommand& command) = nullptr;
  // Also a word of `ambrix session`.
  bool inSession = true;
};

inline constexpr std::size_t anyNumber = std::numeric_limits<std::size_t>::max();

std::span<const CommandEntry> commandTable();

// The entry named exactly `name`, or null.
const CommandEntry* findCommand(std::string_view name);

}  // namespace ambrix::device
