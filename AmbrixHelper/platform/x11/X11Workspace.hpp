#pragma once
// The running apps on X11: the processes that own the window manager's managed windows (the
// helper's own process left out), named and identified by their desktop entries. An app's
// bundle identifier is its desktop-file ID, found from _GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE, the entries' StartupWMClass or the window class, else it is the
// executable's name; its bundle path is the desktop file. Its icon is the largest _NET_WM_ICON
// of its windows, else the icon theme's PNG for the entry's Icon.
//
// Activating goes through _NET_ACTIVE_WINDOW, hiding iconifies every window of the app,
// terminating asks each window to close (_NET_CLOSE_WINDOW). Opening an app runs its entry's
// Exec line as an argument vector (never through a shell); opening a URL runs xdg-open.

#include "AmbrixHelper/platform/Workspace.hpp"
#include "AmbrixHelper/platform/x11/DesktopEntries.hpp"
#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace ambrix::x11 {

class X11Workspace final : public Workspace {
 public:
  struct Options {
    std::string bundleIdentifier = "org.ambrix.AmbrixHelper";
    std::string version = "0";
  };

  X11Workspace(std::shared_ptr<X11Session> session, Options options);
  ~X11Workspace() override;

  using Workspace::runningApplications;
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

  // The PRETTY_HOSTNAME of a machine-info file's text, unquoted; none when it has none.
  static std::optional<std::string> prettyHostName(std::string_view machineInfo);
  // Whether the text is a URL with a scheme that xdg-open may be given.
  static bool isOpenableURL(std::string_view url);

 private:
  struct Client;
  std::vector<Client> clients(Display* display);
  std::vector<RunningApplication> applications(Display* display);
  std::shared_ptr<const RGBAImage> iconOf(Display* display, pid_t pid, const std::vector<Window>& windows,
                                          const std::optional<DesktopEntry>& entry);

  std::shared_ptr<X11Session> session_;
  Options options_;
  DesktopEntryIndex entries_;
  std::mutex iconMutex_;
  std::map<pid_t, std::shared_ptr<const RGBAImage>> icons_;
};

// An image of a PNG file as RGBA pixels; none when it cannot be read.
std::shared_ptr<const RGBAImage> readPNG(const std::filesystem::path& file);

}  // namespace ambrix::x11
