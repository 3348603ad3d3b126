#pragma once
// The terminal's way into a running helper, over its control socket:
//
//   ambrix-helper status [--json]           the panel's picture as text (or the state as JSON)
//   ambrix-helper pairing [--show-key|--url]  the running helper's pairing card
//   ambrix-helper reset-pairing [--yes]     a new key (asks first unless --yes)
//   ambrix-helper restore-windows           every moved window goes back
//   ambrix-helper lift-curtain              the curtain comes down
//   ambrix-helper start-at-login on|off
//   ambrix-helper quit
//   ambrix-helper show [pairing|accessibility|sound|panel]   opens a window of its interface
//
// With no helper running each says so and exits 1 (except "pairing", which then prints the
// stored key's card). Starting a second helper exits 0 and has the running one show its
// pairing card when a display is present.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"

namespace ambrix {

struct CommandStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool interactive = false;  // standard input is a terminal
};

// Runs `arguments` when they are one of the commands above, or a helper start while a helper
// runs, and gives the exit status; none when the program should go on as usual.
std::optional<int> runControlCommand(const std::vector<std::string>& arguments);
std::optional<int> runControlCommand(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& socketPath, CommandStreams streams);

// The helper's state as the panel would show it, in lines of text.
std::string statusText(const control::InterfaceState& state);

}  // namespace ambrix
