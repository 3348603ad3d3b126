/*
 * Plays the Mac's workspace and Accessibility services over apps held in memory. Each description
 * is split into a record and a tree of shared nodes for its windows and menus. Accessibility
 * elements point at those nodes, so an element still held by a caller can tell that its window or
 * menu is gone. Reads, writes and presses through an element pass one common gate, which checks
 * trust and liveness and plays the app's delay. One mutex guards the records, the nodes and the
 * logs of what was asked, and the inspection methods hand out copies.
 */
#include "AmbrixHelper/platform/simulated/SimulatedApps.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace ambrix {

std::shared_ptr<const RGBAImage> solidIcon(int size, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                           std::uint8_t alpha) {
  auto image = std::make_shared<RGBAImage>();
  image->width = size;
  image->height = size;
  // Four bytes per pixel, in the order red, green, blue, alpha: a size of 32 gives 4096 bytes. The
  // factors are widened first so that the product is not computed as int.
  image->pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    image->pixels[i] = red;
    image->pixels[i + 1] = green;
    image->pixels[i + 2] = blue;
    image->pixels[i + 3] = alpha;
  }
  return image;
}

namespace {

// One element of an app's tree. The kind decides which fields count: `window` for a window, `item`
// and `path` for a menu item. An application node carries just its pid and is not part of an app's
// record.
struct Node {
  enum class Kind { application, window, menuBar, menu, menuItem };
  Kind kind = Kind::application;
  pid_t pid = 0;
  // Cleared by killTree when the element leaves its app and not set again; accessibilityCall
  // answers invalidUIElement from then on.
  bool alive = true;
  bool inMenuBar = false;  // a top-level menu-bar item
  SimulatedWindow window;
  SimulatedMenuItem item;  // its submenu lives in `children`
  std::vector<std::shared_ptr<Node>> children;
  std::vector<std::string> path;  // titles from the top-level menu down to this item
};

using NodePtr = std::shared_ptr<Node>;

// A caller's handle on a node. Reading an attribute makes new handles each time, so sameness goes
// by the node they share and not by the handle.
class ElementRef final : public AXElementObject {
 public:
  explicit ElementRef(NodePtr node) : node(std::move(node)) {}
  bool sameElement(const AXElementObject& other) const override {
    auto* ref = dynamic_cast<const ElementRef*>(&other);
    return ref && ref->node == node;
  }
  NodePtr node;
  // Belongs to this handle, not to the node: another handle on the same window starts at 0 again,
  // which stands for the default limit. Atomic because it is set and read without the state's
  // mutex.
  std::atomic<float> timeout{0};
};

AXUIElement elementFor(const NodePtr& node) { return AXUIElement(std::make_shared<ElementRef>(node)); }

// Marks a node and everything below it as gone. The nodes themselves live on while a handle holds
// them, so the flag is what tells. Null is accepted, for an app without a menu bar.
void killTree(const NodePtr& node) {
  if (!node) return;
  node->alive = false;
  for (auto& child : node->children) killTree(child);
}

// Declared ahead because makeMenu and makeMenuItem call each other, one level of the menu at a
// time.
NodePtr makeMenuItem(pid_t pid, SimulatedMenuItem item, std::vector<std::string> parentPath, bool inMenuBar);

NodePtr makeMenu(pid_t pid, std::vector<SimulatedMenuItem> items, const std::vector<std::string>& path) {
  auto menu = std::make_shared<Node>();
  menu->kind = Node::Kind::menu;
  menu->pid = pid;
  for (auto& item : items) menu->children.push_back(makeMenuItem(pid, std::move(item), path, false));
  return menu;
}

// Builds the node of one item and, below it, its submenu. An item with a submenu gets exactly one
// child, the menu node, and the submenu's items are that node's children. The menu node adds
// nothing to the path: "Open" in the menu "File" gets the path "File", "Open".
NodePtr makeMenuItem(pid_t pid, SimulatedMenuItem item, std::vector<std::string> parentPath, bool inMenuBar) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::menuItem;
  node->pid = pid;
  node->inMenuBar = inMenuBar;
  node->path = std::move(parentPath);
  // The title is copied here because the item is moved into the node further down; the path must
  // also be complete before makeMenu hands it to the submenu's items.
  node->path.push_back(item.title);
  if (item.submenu) {
    node->children.push_back(makeMenu(pid, std::move(*item.submenu), node->path));
    // Moving the list out leaves the optional set, so it is cleared by hand. From here on the
    // nodes are the one place that holds the submenu.
    item.submenu.reset();
  }
  node->item = std::move(item);
  return node;
}

NodePtr makeMenuBar(pid_t pid, std::vector<SimulatedMenuItem> menus) {
  auto bar = std::make_shared<Node>();
  bar->kind = Node::Kind::menuBar;
  bar->pid = pid;
  // The empty parent path makes a top-level menu's path start with its own title.
  for (auto& menu : menus) bar->children.push_back(makeMenuItem(pid, std::move(menu), {}, true));
  return bar;
}

NodePtr makeWindow(pid_t pid, SimulatedWindow window) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::window;
  node->pid = pid;
  node->window = std::move(window);
  return node;
}

// Rebuilds the described items from the nodes (for inspection).
std::vector<SimulatedMenuItem> describeItems(const Node& menu) {
  std::vector<SimulatedMenuItem> items;
  for (const auto& child : menu.children) {
    SimulatedMenuItem item = child->item;
    // Undoes the split made by makeMenuItem, stepping over the menu node in between. An empty
    // submenu still has its menu node, so it comes back as an empty list and not as none.
    if (!child->children.empty()) item.submenu = describeItems(*child->children.front());
    items.push_back(std::move(item));
  }
  return items;
}

// Applies the limits first and the steps last. With a minimum width of 80, a maximum of 200 and
// steps of 50, a wanted 300 becomes 200 and then 80 + 2 * 50 = 180. Where the two limits
// contradict each other the maximum wins, as it is applied second.
Size clampSize(const SimulatedWindow& w, Size wanted) {
  Size s = wanted;
  if (w.minSize) {
    s.width = std::max(s.width, w.minSize->width);
    s.height = std::max(s.height, w.minSize->height);
  }
  if (w.maxSize) {
    s.width = std::min(s.width, w.maxSize->width);
    s.height = std::min(s.height, w.maxSize->height);
  }
  const Size base = w.minSize.value_or(Size{0, 0});
  // Steps count from the minimum, or from zero without one. Rounding down keeps the result between
  // the limits; an increment of 0 leaves that axis unstepped and avoids a division by zero.
  if (w.sizeIncrement.width > 0 && s.width > base.width)
    s.width = base.width + std::floor((s.width - base.width) / w.sizeIncrement.width) * w.sizeIncrement.width;
  if (w.sizeIncrement.height > 0 && s.height > base.height)
    s.height = base.height + std::floor((s.height - base.height) / w.sizeIncrement.height) * w.sizeIncrement.height;
  return s;
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct AppRecord {
  SimulatedApplication definition;  // windows and menu bar live in the nodes
  std::vector<NodePtr> windows;
  NodePtr menuBar;
};

}  // namespace

// All that the object knows. The methods here take no lock themselves: the caller must hold the
// mutex, which is not recursive, so locking it again inside would deadlock. The constructor goes
// without it, since nobody else has the object yet.
struct SimulatedApps::State {
  mutable std::mutex mutex;
  std::vector<AppRecord> apps;
  SimulatedHelperProcess helper;
  // Not checked when it is set, so it can name an app that has terminated or is not listed;
  // frontmostApplication filters such a pid out, frontmost gives it as it is.
  std::optional<pid_t> front;
  bool trusted = true;
  bool promptGrants = false;
  int prompts = 0;
  // Counts the calls that came with a usable element, including those then refused for missing
  // trust or a dead element.
  int calls = 0;
  std::optional<std::string> hostName = std::string("Simulated Mac");
  std::map<std::filesystem::path, std::shared_ptr<const RGBAImage>> fileIcons;
  std::shared_ptr<const RGBAImage> genericAppIcon = solidIcon(32, 128, 128, 128);
  std::vector<AXWriteRecord> writes;
  std::vector<WorkspaceRequestRecord> requests;
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> pressed;

  // Also finds terminated apps, which stay in the list, so callers that care must check for that.
  // If two records share a pid, the first in the list answers. The pointer holds until the list of
  // apps grows.
  AppRecord* find(pid_t pid) {
    for (auto& app : apps)
      if (app.definition.pid == pid) return &app;
    return nullptr;
  }
  // Reuses the loop above; the const result keeps the caller from changing the record through it.
  const AppRecord* find(pid_t pid) const { return const_cast<State*>(this)->find(pid); }

  // Moves the windows and the menu bar out of the description into nodes and empties both there,
  // so that their state exists once. The pid is read from the description before that is moved
  // into the record.
  AppRecord makeRecord(SimulatedApplication definition) {
    AppRecord record;
    for (auto& window : definition.windows) record.windows.push_back(makeWindow(definition.pid, std::move(window)));
    definition.windows.clear();
    if (definition.menuBar) record.menuBar = makeMenuBar(definition.pid, std::move(*definition.menuBar));
    definition.menuBar.reset();
    record.definition = std::move(definition);
    return record;
  }

  // Nodes are marked dead before they are dropped, since callers may still hold elements on them.
  // The rest of the record stays, so a terminated app can still be listed and found.
  static void retire(AppRecord& app) {
    for (auto& window : app.windows) killTree(window);
    app.windows.clear();
    killTree(app.menuBar);
    app.menuBar.reset();
  }

  NodePtr window(AppRecord& app, std::uint32_t number) {
    for (auto& w : app.windows)
      if (w->window.number == number) return w;
    return nullptr;
  }

  // A chosen number that no window has gives none, without falling back to the first open window.
  // So after window 5 is closed while it is the chosen one, the app has no focused window. A
  // chosen window is returned even if it is minimized.
  NodePtr focusedWindow(const AppRecord& app) const {
    if (app.definition.focusedWindow) {
      for (auto& w : app.windows)
        if (w->window.number == *app.definition.focusedWindow) return w;
      return nullptr;
    }
    for (auto& w : app.windows)
      if (!w->window.minimized) return w;
    return nullptr;
  }

  // The next app to come forward when the front one hides or quits.
  std::optional<pid_t> nextFront(pid_t leaving) const {
    // The order of the list decides, not which app was in front before. Accessory apps are passed
    // over; with no visible regular app left, nothing is in front.
    for (const auto& app : apps)
      if (app.definition.pid != leaving && !app.definition.terminated && !app.definition.hidden &&
          app.definition.activationPolicy == ActivationPolicy::regular)
        return app.definition.pid;
    return std::nullopt;
  }

  RunningApplication snapshot(const AppRecord& app) const {
    RunningApplication r;
    r.processIdentifier = app.definition.pid;
    r.bundleIdentifier = app.definition.bundleIdentifier;
    r.localizedName = app.definition.localizedName;
    r.activationPolicy = app.definition.activationPolicy;
    r.isHidden = app.definition.hidden;
    r.isTerminated = app.definition.terminated;
    r.bundleURL = app.definition.bundlePath;
    r.executableURL = app.definition.executablePath;
    r.icon = app.definition.icon;
    return r;
  }

  // --- Accessibility attributes ---

  std::optional<AXValue> attribute(const AppRecord& app, const Node& node, std::string_view name, AXError& error) {
    // With no value returned, `error` says why: attributeUnsupported for a name this kind of
    // element lacks, noValue for one that is there but empty, cannotComplete for one that cannot
    // be read. With a value it can still hold attributeUnsupported, so callers must look at the
    // value first.
    error = AXError::attributeUnsupported;
    switch (node.kind) {
      case Node::Kind::application:
        if (name == AXAttribute::role) return AXValue(std::string("AXApplication"));
        if (name == AXAttribute::title) {
          if (app.definition.localizedName) return AXValue(*app.definition.localizedName);
          error = AXError::noValue;
          return std::nullopt;
        }
        if (name == AXAttribute::windows) {
          std::vector<AXUIElement> list;
          for (auto& w : app.windows) list.push_back(elementFor(w));
          return AXValue(std::move(list));
        }
        if (name == AXAttribute::focusedWindow) {
          if (auto w = focusedWindow(app)) return AXValue(elementFor(w));
          error = AXError::noValue;
          return std::nullopt;
        }
        if (name == AXAttribute::menuBar) {
          if (app.menuBar) return AXValue(elementFor(app.menuBar));
          error = AXError::noValue;
          return std::nullopt;
        }
        if (name == AXAttribute::enhancedUserInterface) {
          // An app without this attribute leaves the error at attributeUnsupported, so settable
          // refuses a write too: writing cannot give the app the attribute.
          if (app.definition.enhancedUserInterface) return AXValue(*app.definition.enhancedUserInterface);
          return std::nullopt;
        }
        // With no app in front, the comparison with the empty optional is false.
        if (name == AXAttribute::frontmost) return AXValue(front == app.definition.pid);
        if (name == "AXHidden") return AXValue(app.definition.hidden);
        return std::nullopt;
      case Node::Kind::window: {
        const SimulatedWindow& w = node.window;
        if (name == AXAttribute::role) return AXValue(std::string("AXWindow"));
        if (name == AXAttribute::subrole) {
          // A missing subrole counts as an unsupported attribute, while a missing title below is
          // one without a value.
          if (w.subrole) return AXValue(*w.subrole);
          return std::nullopt;
        }
        if (name == AXAttribute::minimized) return AXValue(w.minimized);
        if (name == AXAttribute::title) {
          if (w.title) return AXValue(*w.title);
          error = AXError::noValue;
          return std::nullopt;
        }
        if (name == AXAttribute::position) {
          if (w.positionReadable) return AXValue(w.frame.origin);
          // This error, unlike attributeUnsupported, keeps the position known to settable: a
          // window can refuse to tell its position and still accept a new one.
          error = AXError::cannotComplete;
          return std::nullopt;
        }
        if (name == AXAttribute::size) {
          if (w.sizeReadable) return AXValue(w.frame.size);
          error = AXError::cannotComplete;
          return std::nullopt;
        }
        return std::nullopt;
      }
      case Node::Kind::menuBar:
      case Node::Kind::menu:
        if (name == AXAttribute::role)
          return AXValue(std::string(node.kind == Node::Kind::menuBar ? "AXMenuBar" : "AXMenu"));
        if (name == AXAttribute::children) {
          std::vector<AXUIElement> list;
          for (auto& child : node.children) list.push_back(elementFor(child));
          return AXValue(std::move(list));
        }
        return std::nullopt;
      case Node::Kind::menuItem: {
        const SimulatedMenuItem& item = node.item;
        // Looked up before the names below, so an override can replace any of them, even the role
        // or the children, or answer a name that the item would not support.
        if (auto found = item.overrides.find(std::string(name)); found != item.overrides.end()) return found->second;
        if (name == AXAttribute::role)
          return AXValue(std::string(node.inMenuBar ? "AXMenuBarItem" : "AXMenuItem"));
        if (name == AXAttribute::title) return AXValue(item.title);
        if (name == AXAttribute::enabled) return AXValue(item.enabled);
        // The names from here to the children exist on every menu item, so an empty one answers
        // noValue. The error is put back below for names that are not known.
        error = AXError::noValue;
        if (name == AXAttribute::menuItemMarkChar) return item.mark ? std::optional<AXValue>(*item.mark) : std::nullopt;
        if (name == AXAttribute::menuItemCmdChar)
          return item.cmdChar ? std::optional<AXValue>(*item.cmdChar) : std::nullopt;
        if (name == AXAttribute::menuItemCmdModifiers)
          return item.cmdModifiers ? std::optional<AXValue>(*item.cmdModifiers) : std::nullopt;
        if (name == AXAttribute::menuItemCmdGlyph)
          return item.cmdGlyph ? std::optional<AXValue>(*item.cmdGlyph) : std::nullopt;
        if (name == AXAttribute::menuItemCmdVirtualKey)
          return item.cmdVirtualKey ? std::optional<AXValue>(*item.cmdVirtualKey) : std::nullopt;
        if (name == AXAttribute::children) {
          // Holds the one menu node, or nothing: an item without a submenu answers an empty list
          // and no error.
          std::vector<AXUIElement> list;
          for (auto& child : node.children) list.push_back(elementFor(child));
          return AXValue(std::move(list));
        }
        error = AXError::attributeUnsupported;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Whether the attribute exists on the node, and whether it can be written.
  AXSettableResult settable(const AppRecord& app, const Node& node, std::string_view name) {
    AXError error;
    // An attribute exists if it has a value or fails for another reason than being unsupported, as
    // an empty title does. `error` has no value until attribute has run, so the call must stay on
    // the left of the "or".
    bool exists = attribute(app, node, name, error).has_value() || error != AXError::attributeUnsupported;
    if (!exists) return {AXError::attributeUnsupported, false};
    // Every other attribute of an app is read-only here, "AXHidden" among them.
    if (node.kind == Node::Kind::application)
      return {AXError::success, name == AXAttribute::frontmost || name == AXAttribute::enhancedUserInterface};
    if (node.kind == Node::Kind::window) {
      if (name == AXAttribute::position) return {AXError::success, node.window.positionSettable};
      if (name == AXAttribute::size) return {AXError::success, node.window.sizeSettable};
      if (name == AXAttribute::minimized) return {AXError::success, true};
    }
    return {AXError::success, false};
  }

  // Logs the write whether or not it is accepted. `applied` starts as false and is filled in by
  // applySet, so the record can be stored only afterwards. Writes stopped earlier, by missing
  // trust or a timeout, do not get here and are not logged.
  AXError set(AppRecord& app, Node& node, std::string_view name, const AXValue& value) {
    AXWriteRecord record{app.definition.pid, node.kind == Node::Kind::window ? node.window.number : 0u,
                         std::string(name), value, false};
    AXError result = applySet(app, node, name, value, record.applied);
    writes.push_back(std::move(record));
    return result;
  }

  AXError applySet(AppRecord& app, Node& node, std::string_view name, const AXValue& value, bool& applied) {
    AXSettableResult can = settable(app, node, name);
    if (can.error != AXError::success) return can.error;
    // A read-only attribute gets the same answer as one that does not exist.
    if (!can.settable) return AXError::attributeUnsupported;
    if (node.kind == Node::Kind::application) {
      auto* flag = std::get_if<bool>(&value);
      if (!flag) return AXError::illegalArgument;
      // settable lets just two names through for an app, so the other branch is "frontmost".
      // Writing true there brings the app forward and shows it if it was hidden; writing false is
      // accepted and leaves the front app as it is.
      if (name == AXAttribute::enhancedUserInterface) {
        app.definition.enhancedUserInterface = *flag;
      } else if (*flag) {
        front = app.definition.pid;
        app.definition.hidden = false;
      }
      applied = true;
      return AXError::success;
    }
    SimulatedWindow& w = node.window;
    if (name == AXAttribute::minimized) {
      auto* flag = std::get_if<bool>(&value);
      if (!flag) return AXError::illegalArgument;
      w.minimized = *flag;
      applied = true;
      return AXError::success;
    }
    // An app with the enhanced interface on animates frame changes and loses them.
    const bool ignores = app.definition.enhancedUserInterface.value_or(false);
    if (name == AXAttribute::position) {
      auto* p = std::get_if<Point>(&value);
      if (!p) return AXError::illegalArgument;
      // The answer is success even when the write is lost, so the caller has to read the frame
      // back to notice. The record's `applied` keeps the difference.
      if (!ignores) w.frame.origin = *p;
      applied = !ignores;
      return AXError::success;
    }
    // Position and minimized are dealt with above and settable lets nothing else through for a
    // window, so this is the size.
    auto* s = std::get_if<Size>(&value);
    if (!s) return AXError::illegalArgument;
    // The stored size may differ from the wanted one and the answer is still success, so a caller
    // that needs the real size must read it again.
    if (!ignores) w.frame.size = clampSize(w, *s);
    applied = !ignores;
    return AXError::success;
  }
};

SimulatedApps::SimulatedApps(std::vector<SimulatedApplication> apps, SimulatedHelperProcess helper)
    : state_(std::make_shared<State>()) {
  // Set before the loop, which compares each app with the helper's pid.
  state_->helper = std::move(helper);
  bool helperListed = false;
  for (auto& app : apps) {
    if (app.pid == state_->helper.pid) helperListed = true;
    state_->apps.push_back(state_->makeRecord(std::move(app)));
  }
  // The helper gets an entry of its own only if no given app already has its pid; otherwise the
  // given description stands for it.
  if (state_->helper.listed && !helperListed) {
    SimulatedApplication self;
    self.pid = state_->helper.pid;
    self.bundleIdentifier = state_->helper.bundleIdentifier;
    self.localizedName = "Ambrix Helper";
    self.activationPolicy = ActivationPolicy::accessory;
    self.bundlePath = state_->helper.bundlePath;
    self.executablePath = state_->helper.bundlePath / "Contents/MacOS/Ambrix Helper";
    // Put first in the list; as an accessory app it is still passed over by nextFront.
    state_->apps.insert(state_->apps.begin(), state_->makeRecord(std::move(self)));
  }
}

SimulatedApps::~SimulatedApps() = default;

// --- Workspace ---

std::vector<RunningApplication> SimulatedApps::runningApplications() {
  std::lock_guard lock(state_->mutex);
  std::vector<RunningApplication> result;
  for (const auto& app : state_->apps) result.push_back(state_->snapshot(app));
  return result;
}

std::optional<RunningApplication> SimulatedApps::runningApplication(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  if (auto* app = state_->find(pid)) return state_->snapshot(*app);
  return std::nullopt;
}

std::optional<RunningApplication> SimulatedApps::frontmostApplication() {
  std::lock_guard lock(state_->mutex);
  if (!state_->front) return std::nullopt;
  auto* app = state_->find(*state_->front);
  if (!app || app->definition.terminated) return std::nullopt;
  return state_->snapshot(*app);
}

pid_t SimulatedApps::currentProcessIdentifier() {
  std::lock_guard lock(state_->mutex);
  return state_->helper.pid;
}

std::optional<std::string> SimulatedApps::mainBundleIdentifier() {
  std::lock_guard lock(state_->mutex);
  return state_->helper.bundleIdentifier;
}

std::filesystem::path SimulatedApps::mainBundlePath() {
  std::lock_guard lock(state_->mutex);
  return state_->helper.bundlePath;
}

std::optional<std::string> SimulatedApps::mainBundleInfoString(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->helper.info.find(std::string(key));
  if (found == state_->helper.info.end()) return std::nullopt;
  return found->second;
}

bool SimulatedApps::activate(pid_t pid, unsigned options) {
  std::lock_guard lock(state_->mutex);
  // Requests are logged before they are judged, here and in the methods below, so refused ones and
  // those for unknown apps show up as well.
  state_->requests.push_back({"activate", pid, options, {}});
  auto* app = state_->find(pid);
  if (!app || app->definition.terminated || app->definition.refusesActivation) return false;
  // An app that ignores activation answers true while the front app stays, so the result alone
  // does not prove a change. A hidden app is not shown by this.
  if (!app->definition.ignoresActivation) state_->front = pid;
  return true;
}

bool SimulatedApps::hide(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->requests.push_back({"hide", pid, 0, {}});
  auto* app = state_->find(pid);
  if (!app || app->definition.terminated || app->definition.refusesHide) return false;
  app->definition.hidden = true;
  // If no other app qualifies, nothing is in front afterwards.
  if (state_->front == pid) state_->front = state_->nextFront(pid);
  return true;
}

bool SimulatedApps::unhide(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->requests.push_back({"unhide", pid, 0, {}});
  auto* app = state_->find(pid);
  if (!app || app->definition.terminated) return false;
  app->definition.hidden = false;
  return true;
}

bool SimulatedApps::terminate(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  state_->requests.push_back({"terminate", pid, 0, {}});
  auto* app = state_->find(pid);
  if (!app || app->definition.terminated || app->definition.refusesTerminate) return false;
  // The request counts as delivered, but the app keeps running with its windows and elements
  // intact.
  if (app->definition.asksBeforeQuitting) return true;
  app->definition.terminated = true;
  // Elements of the app's windows and menus that callers still hold are dead from here on; the
  // record itself stays in the list as terminated.
  State::retire(*app);
  if (state_->front == pid) state_->front = state_->nextFront(pid);
  return true;
}

void SimulatedApps::openApplication(const std::filesystem::path& bundlePath, bool activates,
                                    OpenCompletion completion) {
  // Kept outside the locked block so that the completion can run after the mutex is released. The
  // completion may then call back into this object, which would deadlock under the lock.
  std::optional<std::string> error;
  {
    std::lock_guard lock(state_->mutex);
    // The log entry has no pid, as the app is known by its path; the options field carries the
    // activation flag as 1 or 0.
    state_->requests.push_back({"open", 0, activates ? 1u : 0u, bundlePath});
    AppRecord* found = nullptr;
    for (auto& app : state_->apps)
      if (app.definition.bundlePath && *app.definition.bundlePath == bundlePath) found = &app;
    if (!found) {
      error = "The application “" + bundlePath.stem().string() + "” can’t be opened.";
    } else {
      if (found->definition.terminated) {
        // Launching again gives a new process.
        pid_t next = state_->helper.pid;
        // Takes one more than the highest pid in use, terminated apps and the helper included:
        // with the helper at 100 and apps at 200 and 350 the new one is 351. Elements made for the
        // old pid do not reach the relaunched app.
        for (const auto& app : state_->apps) next = std::max(next, app.definition.pid);
        found->definition.pid = next + 1;
        found->definition.terminated = false;
      }
      found->definition.hidden = false;
      // The app's refusesActivation and ignoresActivation are not asked here, so opening works
      // where activate does not.
      if (activates) state_->front = found->definition.pid;
    }
  }
  if (completion) completion(std::move(error));
}

std::shared_ptr<const RGBAImage> SimulatedApps::iconForFile(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mutex);
  // An icon set for the exact path goes first. Otherwise the bundle or executable of a listed app
  // gets the generic icon, and other paths get null.
  if (auto found = state_->fileIcons.find(path); found != state_->fileIcons.end()) return found->second;
  for (const auto& app : state_->apps)
    if ((app.definition.bundlePath && *app.definition.bundlePath == path) ||
        (app.definition.executablePath && *app.definition.executablePath == path))
      return state_->genericAppIcon;
  return nullptr;
}

bool SimulatedApps::openURL(const std::string& url) {
  // A URL has a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  auto colon = url.find(':');
  // So "a+b:c" passes and "1a:c" fails on its first character. The cast matters because isalpha is
  // undefined for negative char values.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // Whitespace is refused anywhere in the text, not just in the scheme. A refused URL is not
  // logged.
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  std::lock_guard lock(state_->mutex);
  state_->urls.push_back(url);
  return true;
}

std::optional<std::string> SimulatedApps::localizedHostName() {
  std::lock_guard lock(state_->mutex);
  return state_->hostName;
}

// --- Accessibility ---

bool SimulatedApps::isProcessTrusted() {
  std::lock_guard lock(state_->mutex);
  return state_->trusted;
}

bool SimulatedApps::isProcessTrustedWithOptions(bool prompt) {
  std::lock_guard lock(state_->mutex);
  // A prompt is counted only while trust is missing. If prompts grant it, the same call already
  // answers true.
  if (prompt && !state_->trusted) {
    ++state_->prompts;
    if (state_->promptGrants) state_->trusted = true;
  }
  return state_->trusted;
}

// Does not check the pid: an element for an unknown app is made as well and fails with
// invalidUIElement when it is used. The node belongs to no record, so the app's state alone
// decides whether the element works.
AXUIElement SimulatedApps::createApplication(pid_t pid) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::application;
  node->pid = pid;
  return elementFor(node);
}

AXError SimulatedApps::setMessagingTimeout(const AXUIElement& element, float seconds) {
  auto* ref = element.as<ElementRef>();
  // Written as a negated comparison so that NaN is refused along with negative values. 0 brings
  // back the default limit.
  if (!ref || !(seconds >= 0)) return AXError::illegalArgument;
  ref->timeout.store(seconds);
  return AXError::success;
}

namespace {

// Runs one Accessibility call: checks the element, waits out the app's delay without the
// lock (failing when the element's timeout is shorter), then answers under the lock.
template <class Result, class Op>
Result accessibilityCall(SimulatedApps::State& state, const AXUIElement& element, Result failed, Op op) {
  auto* ref = element.as<ElementRef>();
  if (!ref) {
    failed.error = AXError::illegalArgument;
    return failed;
  }
  double delay = 0;
  // Run before and after the wait, because meanwhile the app may quit, the window close or trust
  // be withdrawn. The record is looked up again each time, as a launch may have moved the list in
  // memory. Missing trust is reported ahead of a dead element.
  auto check = [&](AppRecord*& app) -> AXError {
    if (!state.trusted) return AXError::apiDisabled;
    app = state.find(ref->node->pid);
    if (!app || app->definition.terminated || !ref->node->alive) return AXError::invalidUIElement;
    return AXError::success;
  };
  {
    std::lock_guard lock(state.mutex);
    ++state.calls;
    AppRecord* app = nullptr;
    if (AXError error = check(app); error != AXError::success) {
      failed.error = error;
      return failed;
    }
    delay = app->definition.callDelay;
  }
  if (delay > 0) {
    float timeout = ref->timeout.load();
    // With a delay of 2 seconds, a timeout of 0.5 waits half a second and fails without running
    // the operation, so a write that times out changes nothing. A timeout of 2 or 3 waits the 2
    // seconds and goes on.
    double limit = timeout > 0 ? timeout : SimulatedApps::defaultMessagingTimeout;
    if (delay > limit) {
      sleepSeconds(limit);
      failed.error = AXError::cannotComplete;
      return failed;
    }
    sleepSeconds(delay);
  }
  std::lock_guard lock(state.mutex);
  AppRecord* app = nullptr;
  if (AXError error = check(app); error != AXError::success) {
    failed.error = error;
    return failed;
  }
  // Runs under the lock, so the operation must work on the state directly and not call this
  // class's locking methods.
  return op(*app, *ref->node);
}

// Gives calls that answer with a bare AXError the `error` member that accessibilityCall fills in.
struct ErrorOnly {
  AXError error = AXError::success;
};

}  // namespace

AXAttributeResult SimulatedApps::copyAttributeValue(const AXUIElement& element, std::string_view attribute) {
  return accessibilityCall(*state_, element, AXAttributeResult{}, [&](AppRecord& app, Node& node) {
    AXError error;
    auto value = state_->attribute(app, node, attribute, error);
    if (!value) return AXAttributeResult{error, std::nullopt};
    return AXAttributeResult{AXError::success, std::move(value)};
  });
}

AXMultipleResult SimulatedApps::copyMultipleAttributeValues(const AXUIElement& element,
                                                            const std::vector<std::string>& attributes) {
  return accessibilityCall(*state_, element, AXMultipleResult{}, [&](AppRecord& app, Node& node) {
    // Fails the batch as a whole, though the same attributes can still be read one at a time.
    if (node.kind == Node::Kind::menuItem && node.item.batchReadFails) return AXMultipleResult{AXError::failure, {}};
    AXMultipleResult result;
    for (const auto& name : attributes) {
      AXError error;
      auto value = state_->attribute(app, node, name, error);
      // An attribute that fails does not fail the batch: its place holds the error, so the values
      // match the names asked for in number and order.
      result.values.push_back(value ? std::move(*value) : AXValue(AXErrorValue{error}));
    }
    return result;
  });
}

AXError SimulatedApps::setAttributeValue(const AXUIElement& element, std::string_view attribute,
                                         const AXValue& value) {
  return accessibilityCall(*state_, element, ErrorOnly{}, [&](AppRecord& app, Node& node) {
           return ErrorOnly{state_->set(app, node, attribute, value)};
         }).error;
}

AXSettableResult SimulatedApps::isAttributeSettable(const AXUIElement& element, std::string_view attribute) {
  return accessibilityCall(*state_, element, AXSettableResult{}, [&](AppRecord& app, Node& node) {
    return state_->settable(app, node, attribute);
  });
}

AXError SimulatedApps::performAction(const AXUIElement& element, std::string_view action) {
  return accessibilityCall(*state_, element, ErrorOnly{}, [&](AppRecord&, Node& node) {
           if (node.kind != Node::Kind::menuItem || action != AXAction::press)
             return ErrorOnly{AXError::actionUnsupported};
           // Logs the path of titles, and only for a press that succeeds; with another answer the
           // press leaves no trace.
           if (node.item.pressResult == AXError::success) state_->pressed.push_back(node.path);
           return ErrorOnly{node.item.pressResult};
         }).error;
}

AXWindowNumberResult SimulatedApps::getWindow(const AXUIElement& element) {
  return accessibilityCall(*state_, element, AXWindowNumberResult{}, [&](AppRecord&, Node& node) {
    if (node.kind != Node::Kind::window) return AXWindowNumberResult{AXError::illegalArgument, 0};
    if (node.window.windowNumberFails) return AXWindowNumberResult{AXError::failure, 0};
    return AXWindowNumberResult{AXError::success, node.window.number};
  });
}

// --- Changing the simulated Mac ---

void SimulatedApps::launch(SimulatedApplication app) {
  std::lock_guard lock(state_->mutex);
  AppRecord record = state_->makeRecord(std::move(app));
  if (auto* existing = state_->find(record.definition.pid)) {
    // The old process's elements must die before its record is overwritten. The new one takes over
    // its place in the list, and the front app does not change.
    State::retire(*existing);
    *existing = std::move(record);
  } else {
    state_->apps.push_back(std::move(record));
  }
}

// Ends the app from outside: its refusal flags are not asked and no request is logged, unlike with
// terminate.
void SimulatedApps::quit(pid_t pid) {
  std::lock_guard lock(state_->mutex);
  if (auto* app = state_->find(pid)) {
    app->definition.terminated = true;
    State::retire(*app);
    if (state_->front == pid) state_->front = state_->nextFront(pid);
  }
}

void SimulatedApps::setFrontmost(std::optional<pid_t> pid) {
  std::lock_guard lock(state_->mutex);
  state_->front = pid;
}

void SimulatedApps::setTrusted(bool trusted) {
  std::lock_guard lock(state_->mutex);
  state_->trusted = trusted;
}

void SimulatedApps::setPromptGrants(bool grants) {
  std::lock_guard lock(state_->mutex);
  state_->promptGrants = grants;
}

void SimulatedApps::setCallDelay(pid_t pid, double seconds) {
  std::lock_guard lock(state_->mutex);
  // A call that is already waiting keeps the delay it read at its start.
  if (auto* app = state_->find(pid)) app->definition.callDelay = seconds;
}

void SimulatedApps::setHidden(pid_t pid, bool hidden) {
  std::lock_guard lock(state_->mutex);
  // Sets just the flag: unlike hide, it logs no request and does not pass the front on to another
  // app.
  if (auto* app = state_->find(pid)) app->definition.hidden = hidden;
}

void SimulatedApps::openWindow(pid_t pid, SimulatedWindow window) {
  std::lock_guard lock(state_->mutex);
  // Added at the end, so without a chosen focus an earlier window that is not minimized keeps the
  // focus.
  if (auto* app = state_->find(pid)) app->windows.push_back(makeWindow(pid, std::move(window)));
}

void SimulatedApps::closeWindow(pid_t pid, std::uint32_t number) {
  std::lock_guard lock(state_->mutex);
  auto* app = state_->find(pid);
  if (!app) return;
  auto& windows = app->windows;
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if ((*it)->window.number == number) {
      killTree(*it);
      // Erasing makes the iterator invalid, so the loop must end here; if windows share a number,
      // only the first is closed. A chosen focus on this number is left in place.
      windows.erase(it);
      return;
    }
  }
}

void SimulatedApps::setWindowFrame(pid_t pid, std::uint32_t number, Rect frame) {
  std::lock_guard lock(state_->mutex);
  if (auto* app = state_->find(pid))
    if (auto w = state_->window(*app, number)) w->window.frame = frame;
}

void SimulatedApps::setFocusedWindow(pid_t pid, std::optional<std::uint32_t> number) {
  std::lock_guard lock(state_->mutex);
  if (auto* app = state_->find(pid)) app->definition.focusedWindow = number;
}

void SimulatedApps::setMenuBar(pid_t pid, std::optional<std::vector<SimulatedMenuItem>> menus) {
  std::lock_guard lock(state_->mutex);
  auto* app = state_->find(pid);
  if (!app) return;
  // Elements of the old menu bar stop working even if the new one has the same items, since those
  // are new nodes.
  killTree(app->menuBar);
  app->menuBar = menus ? makeMenuBar(pid, std::move(*menus)) : nullptr;
}

void SimulatedApps::setHostName(std::optional<std::string> name) {
  std::lock_guard lock(state_->mutex);
  state_->hostName = std::move(name);
}

void SimulatedApps::setFileIcon(const std::filesystem::path& path, std::shared_ptr<const RGBAImage> icon) {
  std::lock_guard lock(state_->mutex);
  state_->fileIcons[path] = std::move(icon);
}

void SimulatedApps::setGenericAppIcon(std::shared_ptr<const RGBAImage> icon) {
  std::lock_guard lock(state_->mutex);
  state_->genericAppIcon = std::move(icon);
}

// --- Inspection ---

std::optional<SimulatedApplication> SimulatedApps::app(pid_t pid) const {
  std::lock_guard lock(state_->mutex);
  const AppRecord* app = state_->find(pid);
  if (!app) return std::nullopt;
  // The stored description has no windows or menu bar of its own; both are rebuilt from the nodes,
  // so the copy shows the changes made since.
  SimulatedApplication copy = app->definition;
  for (const auto& w : app->windows) copy.windows.push_back(w->window);
  if (app->menuBar) copy.menuBar = describeItems(*app->menuBar);
  return copy;
}

std::optional<SimulatedWindow> SimulatedApps::window(pid_t pid, std::uint32_t number) const {
  std::lock_guard lock(state_->mutex);
  auto* app = state_->find(pid);
  if (!app) return std::nullopt;
  if (auto w = state_->window(*app, number)) return w->window;
  return std::nullopt;
}

std::optional<pid_t> SimulatedApps::frontmost() const {
  std::lock_guard lock(state_->mutex);
  return state_->front;
}

int SimulatedApps::promptCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->prompts;
}

std::vector<AXWriteRecord> SimulatedApps::writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

std::vector<WorkspaceRequestRecord> SimulatedApps::workspaceRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> SimulatedApps::openedURLs() const {
  std::lock_guard lock(state_->mutex);
  return state_->urls;
}

std::vector<std::vector<std::string>> SimulatedApps::pressedItems() const {
  std::lock_guard lock(state_->mutex);
  return state_->pressed;
}

int SimulatedApps::accessibilityCalls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace ambrix
