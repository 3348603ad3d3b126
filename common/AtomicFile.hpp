#pragma once
// Writing a file whole and atomically: the bytes go to a temporary file in the same folder,
// are flushed to disk, and replace the target by rename, so a reader sees the old file or the
// new one and never a torn one. Reading one of our own files back: whatever stands in its place
// (a link, a FIFO, a device, a file of gigabytes) reads as damaged instead of hanging the reader
// or filling its memory.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrix {

// Throws std::system_error (with the failing step in its description) on failure; the target
// is then unchanged. `mode` is the new file's permission bits (0600 for secrets). The temporary
// file is named "." + the target's name + "." + six letters or digits.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Our state, preference and key files are small; one larger than this is damaged.
inline constexpr std::size_t stateFileLimit = 4 * 1024 * 1024;

struct ReadRules {
  // Files longer than this are not read (FileRead::Outcome::refused).
  std::size_t maxBytes = stateFileLimit;
  // Our own files are never reached through a link: a link in their place is refused. Files the
  // user names (a scenario, a sound) may be links.
  bool followLinks = false;
  // The file holds a secret: it must be owned by this user and writable by nobody else, or it is
  // refused; one that others may read is narrowed to 0600 (FileRead::tightened).
  bool secret = false;
};

struct FileRead {
  enum class Outcome {
    read,     // bytes holds the whole file
    missing,  // there is no file
    refused,  // something stands there that must not be used (see reason)
    failed,   // the file is there but could not be read (see reason, error)
  };
  Outcome outcome = Outcome::missing;
  std::string bytes;
  // Why it was refused or failed, as a phrase that follows the file's path: "is a symbolic link",
  // "can be written by other users (mode 0666)", "could not be read: Permission denied".
  std::string reason;
  // The errno of a failed open or read; 0 otherwise.
  int error = 0;
  // A secret file that others could read was narrowed to 0600 before it was read.
  bool tightened = false;

  bool ok() const { return outcome == Outcome::read; }
};

// Reads `path` by the rules: opened without blocking (a FIFO does not wait for a writer) and,
// unless `followLinks`, without following a link; anything but a regular file is refused.
FileRead readFileChecked(const std::filesystem::path& path, const ReadRules& rules = {});

// The whole file, or none when it is missing, refused or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path, const ReadRules& rules = {});

// Removes what interrupted atomic writes of `path` left in its folder: regular files named as
// writeFileAtomically names its temporaries for that path, last changed at least `minimumAge`
// ago (younger ones may belong to a write under way in another process). Nothing else in the
// folder is touched; failures are ignored. Answers how many were removed.
int removeLeftoverTemporaries(const std::filesystem::path& path,
                              std::chrono::seconds minimumAge = std::chrono::seconds(10));

}  // namespace ambrix
