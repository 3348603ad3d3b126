#pragma once
// The store for secrets: generic-password items found by service and account, with the
// operations the helper needs (copy one item's data, delete, add). Every operation answers with
// a status code; the codes are the Keychain's own numbers so that log lines read the same on
// every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

enum class KeychainAccessibility {
  // Readable once the user has logged in, never moved to another machine.
  afterFirstUnlockThisDeviceOnly,
  whenUnlocked,
};

struct KeychainItem {
  std::string service;
  std::string account;
  std::vector<std::uint8_t> data;
  std::string label;
  KeychainAccessibility accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;

  friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
};

namespace KeychainStatus {
inline constexpr int success = 0;
inline constexpr int io = -36;                // the store could not be read or written
inline constexpr int param = -50;             // a malformed request
inline constexpr int duplicateItem = -25299;  // an item with that service and account exists
inline constexpr int itemNotFound = -25300;
// The store is there but must not be used (not this user's own, open to others, not a file):
// nothing was read and nothing may be written until the user puts it right.
inline constexpr int refused = -25295;
}  // namespace KeychainStatus

struct KeychainLookup {
  int status = KeychainStatus::itemNotFound;
  // The item's data; present exactly when status is success.
  std::optional<std::vector<std::uint8_t>> data;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The data of the one item with this service and account.
  virtual KeychainLookup copyData(const std::string& service, const std::string& account) = 0;
  // Removes every item with this service and account; itemNotFound when there was none.
  virtual int deleteItems(const std::string& service, const std::string& account) = 0;
  // Adds the item; duplicateItem when one with its service and account already exists.
  virtual int add(const KeychainItem& item) = 0;
  // What went wrong in the last operation that failed, naming the store and the reason
  // ("/…/keychain.json could not be read: Permission denied"); empty when the store has nothing
  // to add to the status. Never holds item data.
  virtual std::string problem() const { return {}; }
};

}  // namespace ambrix
