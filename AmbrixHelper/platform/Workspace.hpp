#pragma once
// The workspace: the running applications and what can be done to them, the front application,
// opening applications, files' icons and URLs, the host's name, and the helper's own bundle.
//
// A `RunningApplication` is a snapshot taken when it was asked for; the operations take the
// process ID and act on the app as it is then. All operations are safe to call from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix {

// An image as 8-bit RGBA pixels, row by row from the top, not premultiplied.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  bool isValid() const {
    return width > 0 && height > 0 &&
           pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
  friend bool operator==(const RGBAImage&, const RGBAImage&) = default;
};

enum class ActivationPolicy : int {
  regular = 0,     // an ordinary app with a Dock icon
  accessory = 1,   // no Dock icon, may show windows (menu-bar apps)
  prohibited = 2,  // background only
};

struct RunningApplication {
  pid_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool isHidden = false;
  bool isTerminated = false;
  std::optional<std::filesystem::path> bundleURL;
  std::optional<std::filesystem::path> executableURL;
  // The app's own icon; empty when it has none.
  std::shared_ptr<const RGBAImage> icon;
};

// Options of `activate`, as a bit set.
namespace ApplicationActivationOptions {
inline constexpr unsigned activateAllWindows = 1;
inline constexpr unsigned activateIgnoringOtherApps = 2;
}  // namespace ApplicationActivationOptions

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Every running application, in the system's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> runningApplication(pid_t pid) = 0;
  // The application that has the keyboard focus; none when no app is in front.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;

  // The helper's own process and bundle.
  virtual pid_t currentProcessIdentifier() = 0;
  virtual std::optional<std::string> mainBundleIdentifier() = 0;
  virtual std::filesystem::path mainBundlePath() = 0;
  // A value of the bundle's information dictionary; none when it is missing or is not text.
  virtual std::optional<std::string> mainBundleInfoString(std::string_view key) = 0;

  // Requests to one app; false when the request was refused or could not be delivered. For
  // `terminate`, true means only that the app was asked (it may still ask the user first).
  virtual bool activate(pid_t pid, unsigned options) = 0;
  virtual bool hide(pid_t pid) = 0;
  virtual bool unhide(pid_t pid) = 0;
  virtual bool terminate(pid_t pid) = 0;

  // Opens (launches or brings forward) the application at `bundlePath`. `completion` receives
  // an error description on failure, none on success; it may run on any thread, and may run
  // before `openApplication` returns.
  using OpenCompletion = std::function<void(std::optional<std::string> error)>;
  virtual void openApplication(const std::filesystem::path& bundlePath, bool activates,
                               OpenCompletion completion) = 0;

  // The icon the file browser shows for the file; none when there is no such file.
  virtual std::shared_ptr<const RGBAImage> iconForFile(const std::filesystem::path& path) = 0;

  // Opens a URL with its default handler (for the helper: the settings panes). False when the
  // text is not a URL or nothing handles it.
  virtual bool openURL(const std::string& url) = 0;

  // The computer's name as the user set it; none when the system gives none.
  virtual std::optional<std::string> localizedHostName() = 0;

  // Every running application with this bundle identifier, in the system's order.
  std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> result;
    for (auto& app : runningApplications())
      if (app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) result.push_back(std::move(app));
    return result;
  }
};

}  // namespace ambrix
