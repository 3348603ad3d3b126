/*
 * Finds, writes and reads the single file that holds the pairing. The code is stored as its URL
 * plus a line break, and `load` turns that text back into a code with PairingCode::parse. Failures
 * reach the caller as PairingFileError, with a text that can be shown as it stands.
 */
#include "device/PairingFile.hpp"

#include "common/AtomicFile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace ambrix::device {

std::filesystem::path PairingFile::defaultPath() {
  // A relative value is passed over: resolved against the working directory, it would name another
  // file for each folder the program is started from.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "ambrix" / "pairing";
  std::filesystem::path home;
  if (const char* variable = std::getenv("HOME"); variable && variable[0] != '\0') {
    // The user database is asked only when HOME is unset or empty.
    home = variable;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
    home = entry->pw_dir;
  } else {
    throw PairingFileError(
        "Cannot find your home folder to keep the pairing in: set HOME or XDG_CONFIG_HOME.");
  }
  return home / ".config" / "ambrix" / "pairing";
}

void PairingFile::store(const std::filesystem::path& path, const PairingCode& code) {
  const std::filesystem::path folder = path.parent_path();
  try {
    // Does nothing for a folder that exists already. The rights are set before the file is
    // written, so the key does not enter a folder that others can still open.
    std::filesystem::create_directories(folder);
    // An older folder may have been made with looser rights; this one holds a secret.
    if (::chmod(folder.c_str(), 0700) != 0)
      throw std::system_error(errno, std::generic_category(), "could not protect " + folder.string());
    writeFileAtomically(path, qrURL(code) + "\n", 0600);
  } catch (const std::system_error& error) {  // also the filesystem errors
    throw PairingFileError("Could not store the pairing: " + std::string(error.what()));
  }
}

PairingCode PairingFile::load(const std::filesystem::path& path) {
  removeLeftoverTemporaries(path);
  FileRead read = readFileChecked(path);
  switch (read.outcome) {
    case FileRead::Outcome::missing:
      throw PairingFileError(
          "This device is not paired yet: run “ambrix pair” with the pairing URL or key from "
          "Ambrix Helper’s pairing card.");
    case FileRead::Outcome::refused:
    case FileRead::Outcome::failed:
      throw PairingFileError("The pairing in " + path.string() + " cannot be used: it " + read.reason +
                             "; pair again with “ambrix pair”.");
    case FileRead::Outcome::read: break;
  }
  // The bytes still carry the line break added by `store`, so the parser has to accept it.
  auto code = PairingCode::parse(read.bytes);
  if (!code) {
    throw PairingFileError("The pairing in " + path.string() +
                           " does not read; pair again with “ambrix pair”.");
  }
  return *code;
}

}  // namespace ambrix::device
