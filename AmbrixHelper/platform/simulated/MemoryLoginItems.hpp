#pragma once
// The login item held in memory, for the simulated Mac and tests. Registering can be made to
// fail (the user has not approved it, the service is missing) with a chosen description.

#include <mutex>
#include <optional>
#include <string>

#include "AmbrixHelper/platform/LoginItems.hpp"

namespace ambrix {

class MemoryLoginItems final : public LoginItems {
 public:
  explicit MemoryLoginItems(LoginItemStatus status = LoginItemStatus::notRegistered) : status_(status) {}

  std::optional<std::string> registerMainApp() override {
    std::lock_guard lock(mutex_);
    ++registerCalls_;
    if (failure_) return failure_;
    status_ = LoginItemStatus::enabled;
    return std::nullopt;
  }
  std::optional<std::string> unregisterMainApp() override {
    std::lock_guard lock(mutex_);
    ++unregisterCalls_;
    if (failure_) return failure_;
    status_ = LoginItemStatus::notRegistered;
    return std::nullopt;
  }
  LoginItemStatus status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // From now on, registering and unregistering fail with this description (none: they work).
  void setFailure(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(description);
  }
  void setStatus(LoginItemStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  int registerCalls() const {
    std::lock_guard lock(mutex_);
    return registerCalls_;
  }
  int unregisterCalls() const {
    std::lock_guard lock(mutex_);
    return unregisterCalls_;
  }

 private:
  mutable std::mutex mutex_;
  LoginItemStatus status_;
  std::optional<std::string> failure_;
  int registerCalls_ = 0;
  int unregisterCalls_ = 0;
};

}  // namespace ambrix
