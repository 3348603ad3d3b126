#pragma once
// The helper's state folder on Linux and other XDG systems: "Ambrix Helper" in the user's data
// directory, $XDG_DATA_HOME when it is set and absolute, else ~/.local/share.

#include <filesystem>
#include <optional>
#include <string>

#include "AmbrixHelper/platform/ApplicationSupport.hpp"

namespace ambrix {

class XdgApplicationSupport final : public ApplicationSupport {
 public:
  static constexpr const char* folderName = "Ambrix Helper";

  // Reads the environment now ($XDG_DATA_HOME, $HOME, else the password database).
  XdgApplicationSupport();
  // From given values, for tests: `dataHome` as $XDG_DATA_HOME would be, `home` as $HOME.
  XdgApplicationSupport(std::optional<std::string> dataHome, std::filesystem::path home);

  std::filesystem::path stateFolder() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace ambrix
