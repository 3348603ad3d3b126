/*
 * Lists the regular apps, serves their icons from a cache that lasts as long as the object, and
 * brings one app forward, hides it or quits it. Listing and icon serving start from the same
 * filtered apps and build the same icon key, so a key taken from the list can be sent back to
 * fetch its icon. An icon is drawn when it is first asked for, and a failed drawing is not
 * remembered after the request. The actions take an app as findApp returns it, which ties a
 * process ID to the bundle identifier the caller expects.
 */
#include "AmbrixHelper/applications/RunningApps.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "AmbrixHelper/applications/IconDrawing.hpp"
#include "link/records/LinkError.hpp"
#include "link/concurrency/Pause.hpp"

namespace ambrix {
namespace {

constexpr std::string_view finderBundleID = "com.apple.finder";
// How long activate waits before it looks at which app is in front; a check made at once could
// still see the old one.
constexpr auto activationSettle = std::chrono::milliseconds(150);

std::string nameInMessages(const RunningApplication& app) { return app.localizedName.value_or("The app"); }

bool isFinder(const RunningApplication& app) { return app.bundleIdentifier && *app.bundleIdentifier == finderBundleID; }

}  // namespace

RunningApps::RunningApps(Workspace& workspace, AccessibilityAccess& accessibility, IconDrawer drawer)
    : workspace_(workspace), accessibility_(accessibility), drawer_(std::move(drawer)) {}

std::optional<std::vector<std::uint8_t>> RunningApps::drawIcon(const RGBAImage& image) {
  // The namespace has to be spelled out: a plain drawIcon would find this member, which does not
  // take a size.
  return ambrix::drawIcon(image, iconPixels);
}

std::vector<RunningApplication> RunningApps::userApps() {
  const pid_t self = workspace_.currentProcessIdentifier();
  std::vector<RunningApplication> apps;
  for (auto& app : workspace_.runningApplications())
    if (app.activationPolicy == ActivationPolicy::regular && app.processIdentifier != self && !app.isTerminated)
      apps.push_back(std::move(app));
  return apps;
}

// Processes with the same bundle identifier share one key and so one cached drawing. The prefixes
// keep the fallback keys apart from bundle identifiers: an app with no identifier and no URLs,
// running as process 812, gets "pid:812".
std::string RunningApps::iconKeyOf(const RunningApplication& app) {
  if (app.bundleIdentifier) return *app.bundleIdentifier;
  if (app.bundleURL) return "path:" + app.bundleURL->string();
  if (app.executableURL) return "path:" + app.executableURL->string();
  return "pid:" + std::to_string(app.processIdentifier);
}

std::vector<MacApp> RunningApps::listApps() {
  std::optional<pid_t> front;
  if (auto app = workspace_.frontmostApplication()) front = app->processIdentifier;

  std::vector<RunningApplication> apps = userApps();
  std::vector<RunningApplication> ordered;
  ordered.reserve(apps.size());
  // Two passes, so that Finder leads and both groups keep the order the workspace gave.
  for (const auto& app : apps)
    if (isFinder(app)) ordered.push_back(app);
  for (const auto& app : apps)
    if (!isFinder(app)) ordered.push_back(app);

  std::vector<MacApp> result;
  result.reserve(ordered.size());
  for (const auto& app : ordered) {
    MacApp entry;
    entry.pid = app.processIdentifier;
    entry.name = app.localizedName ? *app.localizedName : app.bundleIdentifier.value_or("App");
    entry.bundleID = app.bundleIdentifier;
    entry.iconKey = iconKeyOf(app);
    entry.isFrontmost = front && *front == app.processIdentifier;
    entry.isHidden = app.isHidden;
    result.push_back(std::move(entry));
  }
  return result;
}

// Tries the app's own icon, then the icon of its bundle, then that of its executable. Null means
// there is nothing to draw, which iconsFor treats like a failed drawing.
std::shared_ptr<const RGBAImage> RunningApps::imageOf(const RunningApplication& app) {
  if (app.icon) return app.icon;
  if (app.bundleURL)
    if (auto image = workspace_.iconForFile(*app.bundleURL)) return image;
  if (app.executableURL)
    if (auto image = workspace_.iconForFile(*app.executableURL)) return image;
  return nullptr;
}

std::vector<AppIcon> RunningApps::iconsFor(const std::vector<std::string>& keys) {
  // The cut comes before duplicates collapse, so of 30 keys the last six are ignored even when the
  // first 24 repeat themselves. The min keeps the end iterator inside a shorter list.
  const std::set<std::string> wanted(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), maxIconKeys)));
  std::set<std::string> served;
  std::set<std::string> failed;  // drawn in vain during this request; not tried twice
  std::size_t total = 0;
  std::vector<AppIcon> result;

  for (const auto& app : userApps()) {
    std::string key = iconKeyOf(app);
    // A second process with the same key is skipped once the icon is in the result, so a key
    // appears there at most once.
    if (!wanted.contains(key) || served.contains(key)) continue;

    auto cached = icons_.find(key);
    if (cached == icons_.end() && !failed.contains(key)) {
      std::optional<std::vector<std::uint8_t>> png;
      if (auto image = imageOf(app)) png = drawer_(*image);
      if (png)
        cached = icons_.emplace(key, std::move(*png)).first;
      else
        failed.insert(key);
    }
    if (cached == icons_.end()) continue;

    const std::size_t size = cached->second.size();
    // The limit itself is excluded: after 300,000 bytes an icon of 211,999 still fits and one of
    // 212,000 does not. An icon left out here stays cached, so a later request need not draw it
    // again.
    if (total + size >= maxIconBytes) continue;  // a later, smaller icon may still fit
    total += size;
    served.insert(key);
    result.push_back(AppIcon{std::move(key), cached->second});
  }
  return result;
}

RunningApplication RunningApps::findApp(std::int32_t pid, const std::optional<std::string>& bundleID) {
  // Both bundle identifiers are optional, and two empty ones compare equal: an app without an
  // identifier is found only when the caller passes none.
  auto app = workspace_.runningApplication(static_cast<pid_t>(pid));
  // The bundle check keeps a reused process ID from reaching another app.
  if (!app || app->isTerminated || app->bundleIdentifier != bundleID)
    throw LinkError(LinkError::Code::noSuchApp, "That app is no longer open on the Mac.");
  return std::move(*app);
}

asio::awaitable<void> RunningApps::activate(const RunningApplication& app) {
  // Copied before the first suspension, so nothing after the pause reads the caller's app. It must
  // still be alive when the coroutine starts, which happens only once it is awaited or spawned.
  const pid_t pid = app.processIdentifier;
  const std::optional<std::filesystem::path> bundleURL = app.bundleURL;

  if (app.isHidden) workspace_.unhide(pid);
  workspace_.activate(pid, ApplicationActivationOptions::activateAllWindows);
  if (accessibility_.isProcessTrusted())
    accessibility_.setBool(accessibility_.applicationElement(pid, AccessibilityAccess::applicationTimeout),
                           AXAttribute::frontmost, true);

  co_await pause(activationSettle);  // a cancelled pause counts as done

  // Some apps do not come forward when asked; opening them again through the workspace does.
  auto front = workspace_.frontmostApplication();
  // Without a bundle URL there is nothing to reopen, and the app stays where the first attempt
  // left it. The outcome of reopening is discarded, so the caller hears of no failure.
  if ((!front || front->processIdentifier != pid) && bundleURL) {
    Workspace& workspace = workspace_;
    (void)co_await awaitCallback<std::optional<std::string>>([&workspace, &bundleURL](auto done) {
      workspace.openApplication(*bundleURL, true, std::move(done));
    });
  }
}

void RunningApps::hide(const RunningApplication& app) {
  if (workspace_.hide(app.processIdentifier)) return;
  // The workspace is asked again because `app` is a snapshot: a refused call is no failure when
  // the app is hidden by now.
  auto now = workspace_.runningApplication(app.processIdentifier);
  if (now && now->isHidden) return;
  throw LinkError(LinkError::Code::internalError, nameInMessages(app) + " didn\u2019t hide. Try it on the Mac.");
}

void RunningApps::quit(const RunningApplication& app) {
  if (isFinder(app)) throw LinkError(LinkError::Code::badRequest, "Finder stays open on the Mac.");
  if (!workspace_.terminate(app.processIdentifier))
    throw LinkError(LinkError::Code::internalError,
                    nameInMessages(app) + " didn\u2019t quit. Check the Mac for a question it asked.");
}

}  // namespace ambrix
