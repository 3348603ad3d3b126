#pragma once
// A Keychain kept in one file in the helper's state folder, for systems without a keyring
// service. The file is readable and writable by its user only (0600, in a folder made 0700)
// and is replaced whole and atomically on every change.
//
// Whoever can write the file can put their own key into it and pair with the helper, so a file
// that is not this user's own regular file, or that others may write, is refused: nothing is
// read from it and it is never written (KeychainStatus::refused). One that others may only read
// is narrowed to 0600, with a log line, since its key may have been copied. A file that is this
// user's own but cannot be read or does not decode holds no items (KeychainStatus::io); the next
// add replaces it, with a log line naming the file and the reason.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/Keychain.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"

namespace ambrix {

class FileKeychain final : public Keychain {
 public:
  static constexpr const char* fileName = "keychain.json";

  // Keeps its items in `folder`/keychain.json; the folder is made when the first item is added.
  // `log` (optional) takes the lines about a file narrowed to 0600 or replaced unread.
  explicit FileKeychain(std::filesystem::path folder, std::shared_ptr<SystemLog> log = nullptr);

  KeychainLookup copyData(const std::string& service, const std::string& account) override;
  // A failed write answers KeychainStatus::io and leaves the file as it was.
  int deleteItems(const std::string& service, const std::string& account) override;
  int add(const KeychainItem& item) override;
  std::string problem() const override;

  // Why the file must not be used ("the key file … can be written by other users (mode 0666)"),
  // or none when it may (also when there is none yet). Looks as copyData does, so a file that
  // others may read is narrowed here.
  std::optional<std::string> refusal();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Contents {
    int status = 0;  // success, itemNotFound (no file), io or refused
    std::vector<KeychainItem> items;
  };
  Contents readItems();
  int writeItems(const std::vector<KeychainItem>& items);
  int failed(int status, std::string problem);
  void note(const std::string& line) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::shared_ptr<SystemLog> log_;
  mutable std::mutex mutex_;
  std::string problem_;
};

}  // namespace ambrix
