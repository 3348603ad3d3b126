#pragma once
// Writing a file whole and atomically: the bytes go to a temporary file in the same folder,
// are flushed to disk, and replace the target by rename, so a reader sees the old file or the
// new one and never a torn one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ambrix {

// Throws std::system_error (with the failing step in its description) on failure; the target
// is then unchanged. `mode` is the new file's permission bits (0600 for secrets).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The whole file, or none when it is missing or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace ambrix
