#pragma once
// `ambrix session`: one connection kept open while requests are read from standard input, one
// per line, in the words of the program's request commands. Every reply (or error) is written
// and flushed before the next line is read, so a script can drive it through a pipe; with
// --json each reply, and each error as {"error": {...}}, is exactly one line.

#include "link/control/AmbrixLinkClient.hpp"

#include <iosfwd>

namespace ambrix::device {

struct SessionOptions {
  bool json = false;
  // Show a prompt before each line (when the input is a terminal).
  bool prompt = false;
};

// Runs until the end of `in` or an "exit" line (status 0), or until the connection is lost
// (status 1, after an error line). Blank lines and lines starting with "#" are skipped.
int runSession(AmbrixLinkClient& client, std::istream& in, std::ostream& out,
               const SessionOptions& options);

}  // namespace ambrix::device
