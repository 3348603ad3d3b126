#pragma once
// The simulated Mac's running applications, behind two ports: the workspace and the
// Accessibility interface (each app's element tree: the app, its windows, its menu bar with
// menus and items). One lock guards the state; Accessibility calls wait out an app's call delay
// without holding it, so slow apps can be read from other threads while the main thread goes on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/platform/Accessibility.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedApplication.hpp"

namespace ambrix {

// The helper's own process as the simulated Mac sees it.
struct SimulatedHelperProcess {
  pid_t pid = 90;
  std::optional<std::string> bundleIdentifier = std::string("com.ambrix.helper");
  std::filesystem::path bundlePath = "/Applications/Ambrix Helper.app";
  std::map<std::string, std::string> info{{"CFBundleShortVersionString", "1.0"}};
  // Whether it is listed among the running applications (as an accessory app).
  bool listed = true;
};

// One write the helper made through Accessibility, for tests.
struct AXWriteRecord {
  pid_t pid = 0;
  std::uint32_t windowNumber = 0;  // 0: the app element or a menu element
  std::string attribute;
  AXValue value;
  bool applied = false;  // false: refused or ignored by the app
};

struct WorkspaceRequestRecord {
  std::string request;  // "activate", "hide", "unhide", "terminate", "open"
  pid_t pid = 0;        // 0 for "open"
  unsigned options = 0;
  std::filesystem::path path;
};

class SimulatedApps final : public Workspace, public Accessibility {
 public:
  explicit SimulatedApps(std::vector<SimulatedApplication> apps = {}, SimulatedHelperProcess helper = {});
  ~SimulatedApps() override;
  SimulatedApps(const SimulatedApps&) = delete;
  SimulatedApps& operator=(const SimulatedApps&) = delete;

  // Workspace
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> runningApplication(pid_t pid) override;
  std::optional<RunningApplication> frontmostApplication() override;
  pid_t currentProcessIdentifier() override;
  std::optional<std::string> mainBundleIdentifier() override;
  std::filesystem::path mainBundlePath() override;
  std::optional<std::string> mainBundleInfoString(std::string_view key) override;
  bool activate(pid_t pid, unsigned options) override;
  bool hide(pid_t pid) override;
  bool unhide(pid_t pid) override;
  bool terminate(pid_t pid) override;
  void openApplication(const std::filesystem::path& bundlePath, bool activates, OpenCompletion completion) override;
  std::shared_ptr<const RGBAImage> iconForFile(const std::filesystem::path& path) override;
  bool openURL(const std::string& url) override;
  std::optional<std::string> localizedHostName() override;

  // Accessibility
  bool isProcessTrusted() override;
  bool isProcessTrustedWithOptions(bool prompt) override;
  AXUIElement createApplication(pid_t pid) override;
  AXError setMessagingTimeout(const AXUIElement& element, float seconds) override;
  AXAttributeResult copyAttributeValue(const AXUIElement& element, std::string_view attribute) override;
  AXMultipleResult copyMultipleAttributeValues(const AXUIElement& element,
                                               const std::vector<std::string>& attributes) override;
  AXError setAttributeValue(const AXUIElement& element, std::string_view attribute, const AXValue& value) override;
  AXSettableResult isAttributeSettable(const AXUIElement& element, std::string_view attribute) override;
  AXError performAction(const AXUIElement& element, std::string_view action) override;
  AXWindowNumberResult getWindow(const AXUIElement& element) override;

  // The system's default messaging timeout, used until an element's own is set.
  static constexpr float defaultMessagingTimeout = 6.0f;

  // --- Changing the simulated Mac ---
  // Adds an app (at the end of the system's order); replaces one with the same pid.
  void launch(SimulatedApplication app);
  // The app quits on its own: it is marked terminated and its elements become invalid.
  void quit(pid_t pid);
  void setFrontmost(std::optional<pid_t> pid);
  void setTrusted(bool trusted);
  // Whether the permission prompt grants the permission (the user clicks Allow).
  void setPromptGrants(bool grants);
  void setCallDelay(pid_t pid, double seconds);
  void setHidden(pid_t pid, bool hidden);
  // Adds a window to an app (at the end of its windows).
  void openWindow(pid_t pid, SimulatedWindow window);
  // Closes a window: it leaves the app's list and its elements become invalid.
  void closeWindow(pid_t pid, std::uint32_t number);
  // The user moves or resizes a window.
  void setWindowFrame(pid_t pid, std::uint32_t number, Rect frame);
  void setFocusedWindow(pid_t pid, std::optional<std::uint32_t> number);
  // Replaces an app's menu bar; elements of the old one become invalid.
  void setMenuBar(pid_t pid, std::optional<std::vector<SimulatedMenuItem>> menus);
  void setHostName(std::optional<std::string> name);
  void setFileIcon(const std::filesystem::path& path, std::shared_ptr<const RGBAImage> icon);
  // The icon iconForFile gives for apps' bundle and executable paths without their own entry.
  void setGenericAppIcon(std::shared_ptr<const RGBAImage> icon);

  // --- Inspection (free of delays) ---
  std::optional<SimulatedApplication> app(pid_t pid) const;
  std::optional<SimulatedWindow> window(pid_t pid, std::uint32_t number) const;
  std::optional<pid_t> frontmost() const;
  int promptCount() const;
  std::vector<AXWriteRecord> writes() const;
  std::vector<WorkspaceRequestRecord> workspaceRequests() const;
  std::vector<std::string> openedURLs() const;
  // The title paths of the items pressed successfully, top-level title first.
  std::vector<std::vector<std::string>> pressedItems() const;
  // Accessibility calls answered so far (one per call, a batch read counts once).
  int accessibilityCalls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambrix
