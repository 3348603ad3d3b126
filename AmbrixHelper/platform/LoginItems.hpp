#pragma once
// The helper's own login item: whether it starts when the user logs in.

#include <optional>
#include <string>

namespace ambrix {

// The login item's status, with the service-management numbers.
enum class LoginItemStatus : int {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

class LoginItems {
 public:
  virtual ~LoginItems() = default;

  // Each gives the description of the failure, or none when it worked.
  virtual std::optional<std::string> registerMainApp() = 0;
  virtual std::optional<std::string> unregisterMainApp() = 0;
  virtual LoginItemStatus status() = 0;
};

}  // namespace ambrix
