#pragma once
// The folder where the helper keeps its state files ("Ambrix Helper" in the user's data
// directory on Linux: $XDG_DATA_HOME, else ~/.local/share).

#include <filesystem>

namespace ambrix {

class ApplicationSupport {
 public:
  virtual ~ApplicationSupport() = default;
  // The state folder; it may not exist yet (writers create it).
  virtual std::filesystem::path stateFolder() const = 0;
};

// A fixed folder: for tests and the simulated Mac.
class FixedApplicationSupport final : public ApplicationSupport {
 public:
  explicit FixedApplicationSupport(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path stateFolder() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace ambrix
