#pragma once
// A Keychain kept in one file in the helper's state folder, for systems without a keyring
// service. The file is readable and writable by its user only (0600, in a folder made 0700)
// and is replaced whole and atomically on every change. A missing or damaged file holds no
// items; the next change writes a sound one.

#include <filesystem>
#include <mutex>

#include "AmbrixHelper/platform/Keychain.hpp"

namespace ambrix {

class FileKeychain final : public Keychain {
 public:
  static constexpr const char* fileName = "keychain.json";

  // Keeps its items in `folder`/keychain.json; the folder is made when the first item is added.
  explicit FileKeychain(std::filesystem::path folder);

  KeychainLookup copyData(const std::string& service, const std::string& account) override;
  // A failed write answers KeychainStatus::io and leaves the file as it was.
  int deleteItems(const std::string& service, const std::string& account) override;
  int add(const KeychainItem& item) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::vector<KeychainItem> readItems() const;
  int writeItems(const std::vector<KeychainItem>& items) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace ambrix
