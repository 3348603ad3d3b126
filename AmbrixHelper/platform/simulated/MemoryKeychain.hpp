#pragma once
// A Keychain held in memory, for tests and the simulated Mac. A test can make the next
// operations fail with a chosen status.

#include <algorithm>
#include <mutex>
#include <optional>

#include "AmbrixHelper/platform/Keychain.hpp"

namespace ambrix {

class MemoryKeychain final : public Keychain {
 public:
  KeychainLookup copyData(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (copyStatus_) return {*copyStatus_, std::nullopt};
    for (const auto& item : items_)
      if (item.service == service && item.account == account) return {KeychainStatus::success, item.data};
    return {KeychainStatus::itemNotFound, std::nullopt};
  }

  int deleteItems(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto removed = std::remove_if(items_.begin(), items_.end(), [&](const KeychainItem& item) {
      return item.service == service && item.account == account;
    });
    if (removed == items_.end()) return KeychainStatus::itemNotFound;
    items_.erase(removed, items_.end());
    return KeychainStatus::success;
  }

  int add(const KeychainItem& item) override {
    std::lock_guard lock(mutex_);
    if (addStatus_) return *addStatus_;
    for (const auto& known : items_)
      if (known.service == item.service && known.account == item.account) return KeychainStatus::duplicateItem;
    items_.push_back(item);
    return KeychainStatus::success;
  }

  // Every later add (or copy) answers this status until cleared with none.
  void failAdds(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    addStatus_ = status;
  }
  void failCopies(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    copyStatus_ = status;
  }

  std::vector<KeychainItem> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<KeychainItem> items_;
  std::optional<int> addStatus_;
  std::optional<int> copyStatus_;
};

}  // namespace ambrix
