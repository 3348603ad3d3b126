#include "AmbrixHelper/platform/atspi/AtspiMenus.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "AmbrixHelper/platform/atspi/AtspiShortcuts.hpp"

namespace ambrix {
namespace {

enum class Kind { application, bar, item, menu, appMenuItem, appMenu, appMenuEntry };
enum class Entry { none, hide, quit };

// An AT-SPI object with a reference held, or none.
struct Made {
  Kind kind;
  AtspiAccessible* object = nullptr;
  Entry entry = Entry::none;
};

constexpr const char* checkMark = "\u2713";

// Roles whose insides never hold a window's menu bar.
bool holdsNoMenuBar(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_LABEL:
      return true;
    default:
      return false;
  }
}

std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A call that failed: the app did not answer in time, or is gone.
struct CallFailed {};

void check(GError* error) {
  if (!error) return;
  g_error_free(error);
  throw CallFailed{};
}

}  // namespace

struct AtspiMenus::Core : std::enable_shared_from_this<AtspiMenus::Core> {
  explicit Core(AtspiMenuOptions o) : options(std::move(o)) {
    worker = std::thread([this] { work(); });
  }

  ~Core() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (std::this_thread::get_id() == worker.get_id()) worker.detach();
    else worker.join();
    std::lock_guard lock(busMutex);
    if (bus) g_object_unref(bus);
  }

  // Runs `task` on the AT-SPI thread and gives its result.
  template <class F>
  auto run(F&& task) -> decltype(task()) {
    if (std::this_thread::get_id() == worker.get_id()) return task();
    std::packaged_task<decltype(task())()> packaged(std::forward<F>(task));
    auto result = packaged.get_future();
    post([&packaged] { packaged(); });
    return result.get();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
  }

  void work() {
    atspi_init();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping || !tasks.empty(); });
        if (tasks.empty() && stopping) break;
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      // The library learns of apps and of changes to what it caches through messages that
      // wait on the default context.
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      if (task) task();
    }
    for (auto& [pid, app] : applications) g_object_unref(app);
    applications.clear();
    atspi_exit();
  }

  void setTimeout(float seconds) {
    const float chosen = seconds > 0 ? seconds : options.defaultTimeout;
    const int milliseconds = std::max(1, static_cast<int>(chosen * 1000.0f));
    atspi_set_timeout(milliseconds, milliseconds);
  }

  // --- On the AT-SPI thread ---

  // The application of `pid` (a reference owned by the cache), or null.
  AtspiAccessible* application(pid_t pid) {
    if (auto found = applications.find(pid); found != applications.end()) {
      GError* error = nullptr;
      const guint owner = atspi_accessible_get_process_id(found->second, &error);
      if (!error && owner == static_cast<guint>(pid)) return found->second;
      if (error) g_error_free(error);
      g_object_unref(found->second);
      applications.erase(found);
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    if (error) g_error_free(error);
    AtspiAccessible* result = nullptr;
    for (gint i = 0; i < count && !result; ++i) {
      error = nullptr;
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (error) g_error_free(error);
      if (!app) continue;
      error = nullptr;
      const guint owner = atspi_accessible_get_process_id(app, &error);
      if (error) g_error_free(error);
      if (!error && owner == static_cast<guint>(pid)) {
        result = app;
        applications[pid] = app;
      } else {
        g_object_unref(app);
      }
    }
    g_object_unref(desktop);
    return result;
  }

  AtspiStateSet* states(AtspiAccessible* object) {
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    if (!set) throw CallFailed{};
    return set;
  }

  bool hasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* set = states(object);
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
  }

  std::vector<AtspiAccessible*> childrenOf(AtspiAccessible* object) {
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(object, &error);
    check(error);
    std::vector<AtspiAccessible*> children;
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
      if (error) {
        for (auto* c : children) g_object_unref(c);
        check(error);
      }
      if (child) children.push_back(child);
    }
    return children;
  }

  AtspiRole roleOf(AtspiAccessible* object) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object, &error);
    check(error);
    return role;
  }

  // The menu bar in a window, searched breadth first not far below it.
  AtspiAccessible* menuBarIn(AtspiAccessible* window) {
    std::deque<std::pair<AtspiAccessible*, int>> queue;
    queue.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(window)), 0);
    AtspiAccessible* found = nullptr;
    int visited = 0;
    try {
      while (!queue.empty() && !found && visited < 100) {
        auto [object, depth] = queue.front();
        queue.pop_front();
        ++visited;
        const AtspiRole role = roleOf(object);
        if (role == ATSPI_ROLE_MENU_BAR) {
          found = object;
          break;
        }
        if (depth < 4 && !holdsNoMenuBar(role))
          for (AtspiAccessible* child : childrenOf(object)) queue.emplace_back(child, depth + 1);
        g_object_unref(object);
      }
    } catch (const CallFailed&) {
      for (auto& [object, depth] : queue) g_object_unref(object);
      throw;
    }
    for (auto& [object, depth] : queue) g_object_unref(object);
    return found;
  }

  // The menu bar of the app: the active frame's, else the first frame's that has one.
  AtspiAccessible* menuBar(AtspiAccessible* app) {
    std::vector<AtspiAccessible*> windows = childrenOf(app);
    AtspiAccessible* bar = nullptr;
    try {
      for (AtspiAccessible* window : windows)
        if (!bar && hasState(window, ATSPI_STATE_ACTIVE)) bar = menuBarIn(window);
      for (AtspiAccessible* window : windows)
        if (!bar) bar = menuBarIn(window);
    } catch (const CallFailed&) {
      for (auto* w : windows) g_object_unref(w);
      throw;
    }
    for (auto* w : windows) g_object_unref(w);
    return bar;
  }

  std::string nameOf(AtspiAccessible* object) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object, &error);
    check(error);
    std::string result = name ? name : "";
    g_free(name);
    return result;
  }

  // The first action's key binding, and whether there is an action.
  std::pair<std::string, bool> keyBinding(AtspiAccessible* object) {
    AtspiAction* action = atspi_accessible_get_action_iface(object);
    if (!action) return {"", false};
    GError* error = nullptr;
    const gint count = atspi_action_get_n_actions(action, &error);
    if (error || count < 1) {
      g_object_unref(action);
      check(error);
      return {"", false};
    }
    gchar* binding = atspi_action_get_key_binding(action, 0, &error);
    g_object_unref(action);
    check(error);
    std::string result = binding ? binding : "";
    g_free(binding);
    return {result, true};
  }

  // A menu's items: GTK keeps hidden items and tear-off handles in its menus.
  std::vector<Made> itemsOf(AtspiAccessible* menu) {
    const bool gtkMenu = roleOf(menu) == ATSPI_ROLE_MENU;
    std::vector<Made> items;
    for (AtspiAccessible* child : childrenOf(menu)) {
      bool keep = true;
      try {
        const AtspiRole role = roleOf(child);
        if (role == ATSPI_ROLE_TEAROFF_MENU_ITEM) keep = false;
        else if (gtkMenu && !hasState(child, ATSPI_STATE_VISIBLE)) keep = false;
      } catch (const CallFailed&) {
        g_object_unref(child);
        for (auto& made : items) g_object_unref(made.object);
        throw;
      }
      if (keep) items.push_back({Kind::item, child});
      else g_object_unref(child);
    }
    return items;
  }

  std::string appName(pid_t pid, AtspiAccessible* app) {
    if (options.appName)
      if (auto name = options.appName(pid); name && !name->empty()) return *name;
    if (app) {
      GError* error = nullptr;
      gchar* name = atspi_accessible_get_name(app, &error);
      if (error) g_error_free(error);
      std::string result = name ? name : "";
      g_free(name);
      if (!result.empty()) return result;
    }
    return processName(pid);
  }

  AtspiMenuOptions options;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::map<pid_t, AtspiAccessible*> applications;  // AT-SPI thread only

  std::mutex busMutex;
  GDBusConnection* bus = nullptr;  // for org.a11y.Status, a connection of our own
};

namespace {

class AtspiElement final : public AXElementObject {
 public:
  AtspiElement(std::shared_ptr<AtspiMenus::Core> core, pid_t pid, Made made)
      : core(std::move(core)), pid(pid), kind(made.kind), object(made.object), entry(made.entry) {}
  ~AtspiElement() override {
    // References go back on the thread that owns the library.
    if (object) core->post([object = object] { g_object_unref(object); });
  }
  bool sameElement(const AXElementObject& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element && element->kind == kind && element->pid == pid && element->object == object &&
           element->entry == entry;
  }

  std::shared_ptr<AtspiMenus::Core> core;
  const pid_t pid;
  const Kind kind;
  AtspiAccessible* const object;
  const Entry entry;
  std::atomic<float> timeout{0};
};

AXValue missing(AXError error = AXError::noValue) { return AXErrorValue{error}; }

}  // namespace

AtspiMenus::AtspiMenus(AtspiMenuOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

AtspiMenus::~AtspiMenus() = default;

bool AtspiMenus::isMenuElement(const AXUIElement& element) { return element.as<AtspiElement>() != nullptr; }

namespace {

// org.a11y.Status IsEnabled on the accessibility bus's launcher; none when it cannot be read.
std::optional<bool> accessibilityEnabled(GDBusConnection* bus, bool start) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
      start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> enabled;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return enabled;
}

GDBusConnection* sessionBus(GDBusConnection*& cached) {
  if (cached && !g_dbus_connection_is_closed(cached)) return cached;
  if (cached) g_object_unref(cached);
  cached = nullptr;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return nullptr;
  }
  cached = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (error) g_error_free(error);
  return cached;
}

}  // namespace

bool AtspiMenus::isProcessTrusted() { return isProcessTrustedWithOptions(false); }

bool AtspiMenus::isProcessTrustedWithOptions(bool prompt) {
  std::lock_guard lock(core_->busMutex);
  GDBusConnection* bus = sessionBus(core_->bus);
  if (!bus) return false;
  const auto enabled = accessibilityEnabled(bus, prompt);
  if (enabled.value_or(false) || !prompt) return enabled.value_or(false);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (error) g_error_free(error);
  if (reply) g_variant_unref(reply);
  return accessibilityEnabled(bus, false).value_or(false);
}

AXUIElement AtspiMenus::createApplication(pid_t pid) {
  return AXUIElement(std::make_shared<AtspiElement>(core_, pid, Made{Kind::application}));
}

AXError AtspiMenus::setMessagingTimeout(const AXUIElement& element, float seconds) {
  auto* e = element.as<AtspiElement>();
  if (!e || seconds < 0) return AXError::illegalArgument;
  e->timeout = seconds;
  return AXError::success;
}

AXAttributeResult AtspiMenus::copyAttributeValue(const AXUIElement& element, std::string_view attribute) {
  auto answer = copyMultipleAttributeValues(element, {std::string(attribute)});
  if (answer.error != AXError::success) return {answer.error, std::nullopt};
  if (auto* error = std::get_if<AXErrorValue>(&answer.values.front())) return {error->error, std::nullopt};
  return {AXError::success, std::move(answer.values.front())};
}

AXMultipleResult AtspiMenus::copyMultipleAttributeValues(const AXUIElement& element,
                                                         const std::vector<std::string>& attributes) {
  auto* e = element.as<AtspiElement>();
  if (!e) return {AXError::illegalArgument, {}};

  // The values, with element values as what they will be made of.
  struct Pending {
    std::optional<AXValue> value;
    std::optional<std::vector<Made>> elements;
    bool single = false;  // one element rather than a list
  };
  struct Batch {
    AXError error = AXError::success;
    std::vector<Pending> values;
  };

  Core& core = *core_;
  Batch batch = core.run([&]() -> Batch {
    core.setTimeout(e->timeout);
    Batch out;
    out.values.resize(attributes.size());
    try {
      AtspiAccessible* app = nullptr;
      if (e->kind == Kind::application || e->kind == Kind::appMenuItem || e->kind == Kind::appMenuEntry) {
        app = core.application(e->pid);
        if (!app && e->kind == Kind::application) return {AXError::invalidUIElement, {}};
      }
      // What several attributes share, read once.
      std::optional<std::string> binding;
      auto keyBinding = [&]() -> const std::string& {
        if (!binding) binding = core.keyBinding(e->object).first;
        return *binding;
      };
      std::optional<std::string> title;
      auto titleOf = [&]() -> const std::string& {
        if (!title) {
          switch (e->kind) {
            case Kind::item:
            case Kind::menu: title = core.nameOf(e->object); break;
            case Kind::application:
            case Kind::appMenuItem: title = core.appName(e->pid, app); break;
            case Kind::appMenuEntry:
              title = std::string(e->entry == Entry::hide ? "Hide " : "Quit ") + core.appName(e->pid, app);
              break;
            default: title = ""; break;
          }
        }
        return *title;
      };
      // Enabled and checked, from one read of the states.
      std::optional<std::pair<bool, bool>> flags;
      auto flagsOf = [&]() -> const std::pair<bool, bool>& {
        if (!flags) {
          AtspiStateSet* set = core.states(e->object);
          flags = std::pair(static_cast<bool>(atspi_state_set_contains(set, ATSPI_STATE_ENABLED)),
                            static_cast<bool>(atspi_state_set_contains(set, ATSPI_STATE_CHECKED)));
          g_object_unref(set);
        }
        return *flags;
      };
      std::optional<std::optional<AtspiShortcut>> shortcut;
      auto shortcutOf = [&]() -> const std::optional<AtspiShortcut>& {
        if (!shortcut) shortcut = e->kind == Kind::item ? shortcutFromKeyBinding(keyBinding(), titleOf()) : std::nullopt;
        return *shortcut;
      };

      for (std::size_t i = 0; i < attributes.size(); ++i) {
        const std::string& name = attributes[i];
        Pending& slot = out.values[i];
        if (e->kind == Kind::application) {
          if (name == AXAttribute::menuBar) {
            AtspiAccessible* bar = core.menuBar(app);
            if (bar) {
              slot.elements = std::vector<Made>{{Kind::bar, bar}};
              slot.single = true;
            } else {
              slot.value = missing();
            }
          } else if (name == AXAttribute::title) {
            slot.value = titleOf();
          } else {
            slot.value = missing(AXError::attributeUnsupported);
          }
          continue;
        }
        if (name == AXAttribute::title) {
          slot.value = titleOf();
        } else if (name == AXAttribute::enabled) {
          if (e->kind == Kind::item) slot.value = flagsOf().first;
          else if (e->kind == Kind::appMenuEntry)
            slot.value = static_cast<bool>(e->entry == Entry::hide ? core.options.hideApp : core.options.quitApp);
          else slot.value = true;
        } else if (name == AXAttribute::menuItemMarkChar) {
          if (e->kind == Kind::item && flagsOf().second)
            slot.value = std::string(checkMark);
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdChar) {
          const auto& s = shortcutOf();
          if (s && s->cmdChar) slot.value = *s->cmdChar;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdModifiers) {
          const auto& s = shortcutOf();
          if (s) slot.value = s->modifiers;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdGlyph) {
          const auto& s = shortcutOf();
          if (s && s->glyph) slot.value = *s->glyph;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdVirtualKey) {
          slot.value = missing();
        } else if (name == AXAttribute::children) {
          std::vector<Made> children;
          switch (e->kind) {
            case Kind::bar: {
              children.push_back({Kind::appMenuItem});
              for (AtspiAccessible* child : core.childrenOf(e->object)) children.push_back({Kind::item, child});
              break;
            }
            case Kind::item: {
              // GTK: the item is its menu; Qt: the menu is the item's child.
              if (core.roleOf(e->object) == ATSPI_ROLE_MENU) {
                children.push_back({Kind::menu, static_cast<AtspiAccessible*>(g_object_ref(e->object))});
              } else {
                auto below = core.childrenOf(e->object);
                for (std::size_t c = 0; c < below.size(); ++c) {
                  if (c == 0) children.push_back({Kind::menu, below[c]});
                  else g_object_unref(below[c]);
                }
              }
              break;
            }
            case Kind::menu: children = core.itemsOf(e->object); break;
            case Kind::appMenuItem: children.push_back({Kind::appMenu}); break;
            case Kind::appMenu:
              children.push_back({Kind::appMenuEntry, nullptr, Entry::hide});
              children.push_back({Kind::appMenuEntry, nullptr, Entry::quit});
              break;
            default: break;
          }
          slot.elements = std::move(children);
        } else if (name == AXAttribute::role) {
          switch (e->kind) {
            case Kind::bar: slot.value = std::string("AXMenuBar"); break;
            case Kind::menu:
            case Kind::appMenu: slot.value = std::string("AXMenu"); break;
            default: slot.value = std::string(e->kind == Kind::item || e->kind == Kind::appMenuEntry
                                                  ? "AXMenuItem" : "AXMenuBarItem");
          }
        } else {
          slot.value = missing(AXError::attributeUnsupported);
        }
      }
    } catch (const CallFailed&) {
      for (auto& slot : out.values)
        if (slot.elements)
          for (auto& made : *slot.elements)
            if (made.object) g_object_unref(made.object);
      return {AXError::cannotComplete, {}};
    }
    return out;
  });

  if (batch.error != AXError::success) return {batch.error, {}};
  AXMultipleResult result;
  result.values.reserve(batch.values.size());
  for (auto& slot : batch.values) {
    if (slot.elements) {
      std::vector<AXUIElement> elements;
      elements.reserve(slot.elements->size());
      for (const Made& made : *slot.elements)
        elements.emplace_back(std::make_shared<AtspiElement>(core_, e->pid, made));
      if (slot.single) result.values.emplace_back(elements.front());
      else result.values.emplace_back(std::move(elements));
    } else {
      result.values.push_back(std::move(*slot.value));
    }
  }
  return result;
}

AXError AtspiMenus::setAttributeValue(const AXUIElement& element, std::string_view, const AXValue&) {
  return element.as<AtspiElement>() ? AXError::attributeUnsupported : AXError::illegalArgument;
}

AXSettableResult AtspiMenus::isAttributeSettable(const AXUIElement& element, std::string_view) {
  return {element.as<AtspiElement>() ? AXError::success : AXError::illegalArgument, false};
}

AXError AtspiMenus::performAction(const AXUIElement& element, std::string_view action) {
  auto* e = element.as<AtspiElement>();
  if (!e) return AXError::illegalArgument;
  if (action != AXAction::press) return AXError::actionUnsupported;
  if (e->kind == Kind::appMenuEntry) {
    const auto& act = e->entry == Entry::hide ? core_->options.hideApp : core_->options.quitApp;
    if (!act) return AXError::actionUnsupported;
    return act(e->pid) ? AXError::success : AXError::failure;
  }
  if (e->kind != Kind::item) return AXError::actionUnsupported;
  Core& core = *core_;
  return core.run([&]() -> AXError {
    core.setTimeout(e->timeout);
    try {
      if (!core.hasState(e->object, ATSPI_STATE_ENABLED)) return AXError::actionUnsupported;
      AtspiAction* actions = atspi_accessible_get_action_iface(e->object);
      if (!actions) return AXError::actionUnsupported;
      GError* error = nullptr;
      const gint count = atspi_action_get_n_actions(actions, &error);
      if (error || count < 1) {
        g_object_unref(actions);
        check(error);
        return AXError::actionUnsupported;
      }
      const bool done = atspi_action_do_action(actions, 0, &error);
      g_object_unref(actions);
      check(error);
      return done ? AXError::success : AXError::failure;
    } catch (const CallFailed&) {
      return AXError::cannotComplete;
    }
  });
}

AXWindowNumberResult AtspiMenus::getWindow(const AXUIElement& element) {
  return {element.as<AtspiElement>() ? AXError::attributeUnsupported : AXError::illegalArgument, 0};
}

}  // namespace ambrix
