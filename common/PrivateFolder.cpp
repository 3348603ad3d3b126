/*
 * Builds a chain of folders from the top down: each call first makes sure of its parent by
 * recursion and then makes its own folder, stopping at the first one that exists.
 */
#include "common/PrivateFolder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace ambrix {

void createPrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path path = folder.lexically_normal();
  // Without this, "a/b/" would have "a/b" as its parent and the same folder would be handled
  // twice.
  if (!path.empty() && !path.has_filename()) path = path.parent_path();  // a trailing "/"
  if (path.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return;
  if (path.has_parent_path() && path.parent_path() != path) createPrivateFolder(path.parent_path());
  // EEXIST is let through because another process may have made the folder since the test above;
  // the check below tells whether it really is a folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "could not create the folder " + path.string());
  if (!std::filesystem::is_directory(path, error))
    throw std::system_error(ENOTDIR, std::generic_category(), "could not create the folder " + path.string());
}

}  // namespace ambrix
