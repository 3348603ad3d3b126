#pragma once
// Folders that hold the user's state and keys: only the user may look inside.

#include <filesystem>

namespace ambrix {

// Makes `folder` and every missing folder above it with mode 0700; a folder that exists already
// is left as it is. Throws std::system_error.
void createPrivateFolder(const std::filesystem::path& folder);

}  // namespace ambrix
