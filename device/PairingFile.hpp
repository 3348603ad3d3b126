#pragma once
// The device user's pairing with one helper, kept as its pairing URL in a file only that user
// can read: $XDG_CONFIG_HOME/ambrix/pairing, else ~/.config/ambrix/pairing. The file holds the
// key, so it is written whole and atomically with mode 0600 in a folder of mode 0700.

#include "link/pairing/PairingCode.hpp"

#include <filesystem>
#include <stdexcept>

namespace ambrix::device {

// A pairing that cannot be stored or read; the text is the sentence for the user.
class PairingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PairingFile {
 public:
  // $XDG_CONFIG_HOME/ambrix/pairing when that variable holds an absolute path (as the XDG
  // rules ask), else ~/.config/ambrix/pairing with the home folder from $HOME or the user
  // database. Throws PairingFileError when no home folder is known.
  static std::filesystem::path defaultPath();

  // Replaces the stored pairing. Creates the folder (mode 0700) if needed and tightens an
  // existing one to 0700. Throws PairingFileError.
  static void store(const std::filesystem::path& path, const PairingCode& code);

  // The stored pairing. Throws PairingFileError when there is none yet, when something other
  // than a regular file of ours stands in its place (a link, a FIFO, a huge file) or it does not
  // read.
  static PairingCode load(const std::filesystem::path& path);
};

}  // namespace ambrix::device
