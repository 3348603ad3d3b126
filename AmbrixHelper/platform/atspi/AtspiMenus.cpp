#include "AmbrixHelper/platform/atspi/AtspiMenus.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "AmbrixHelper/platform/atspi/AtspiShortcuts.hpp"

namespace ambrix {
namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { application, bar, item, menu, appMenuItem, appMenu, appMenuEntry };
enum class Entry { none, hide, quit };

// An accessible object: its owner's bus name and its object path.
struct Ref {
  std::string bus;
  std::string path;
  friend auto operator<=>(const Ref&, const Ref&) = default;
};

// What an element is made of.
struct Made {
  Kind kind;
  Ref ref;
  Entry entry = Entry::none;
};

constexpr const char* checkMark = "\u2713";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* actionInterface = "org.a11y.atspi.Action";
constexpr const char* registryBus = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

// A snapshot keeps an app's tree no longer than this without a new read starting.
constexpr auto snapshotLife = std::chrono::seconds(2);
// Snapshots of apps not read for this long are dropped.
constexpr auto snapshotKept = std::chrono::minutes(1);

// Roles whose insides never hold a window's menu bar.
bool holdsNoMenuBar(std::uint32_t role) {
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

bool hasState(std::uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A read that could not be answered: the app did not answer in time, or is gone, and nothing
// read earlier stands in.
struct CallFailed {};

// Whether an error is the object's own (it lacks the method or is gone) rather than the app's
// not answering at all.
bool objectError(const GError* error) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const std::string_view text = name ? name : "";
  const bool own = text.starts_with("org.freedesktop.DBus.Error.Unknown") ||
                   text == "org.freedesktop.DBus.Error.InvalidArgs" || text == "org.freedesktop.DBus.Error.NotSupported" ||
                   text == "org.freedesktop.DBus.Error.Failed";
  g_free(name);
  return own;
}

// The fields of an object a read may need, as bits.
enum Field : unsigned {
  fieldName = 1,
  fieldRole = 2,
  fieldStates = 4,
  fieldChildren = 8,
  fieldBinding = 16,
};

// What was learned of one object.
struct Node {
  std::optional<std::string> name;
  std::optional<std::uint32_t> role;
  std::optional<std::uint64_t> states;
  std::optional<std::vector<Ref>> children;
  // The first action's key binding ("" without one), made of what the two calls that tell it
  // answered.
  std::optional<std::string> binding;
  std::optional<gsize> actionCount;
  std::optional<std::string> actionBinding;
  std::optional<std::string> keyBinding;

  // Takes what `newer` learned, keeping the rest.
  void update(Node&& newer) {
    if (newer.name) name = std::move(newer.name);
    if (newer.role) role = newer.role;
    if (newer.states) states = newer.states;
    if (newer.children) children = std::move(newer.children);
    if (newer.binding) binding = std::move(newer.binding);
  }

  unsigned known() const {
    return (name ? fieldName : 0u) | (role ? fieldRole : 0u) | (states ? fieldStates : 0u) |
           (children ? fieldChildren : 0u) | (binding ? fieldBinding : 0u);
  }
};

// One app's tree as far as it was read: what this read learned (`fresh`), and what earlier reads
// learned (`earlier`), which answers only once the app stops answering.
struct Snapshot {
  std::map<Ref, Node> fresh;
  std::map<Ref, Node> earlier;
  Clock::time_point started = Clock::now();
  Clock::time_point used = Clock::now();
  bool answering = true;

  // A new read: what is known becomes earlier knowledge, and the app gets its chance again.
  void restart() {
    for (auto& [ref, node] : fresh) earlier[ref].update(std::move(node));
    fresh.clear();
    answering = true;
    started = Clock::now();
  }
};

std::vector<Ref> refsOf(GVariant* list) {
  std::vector<Ref> refs;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus, &path)) refs.push_back({bus, path});
  return refs;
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

  // Runs `task` on the worker and gives its result.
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
    // Replies come to this thread's own context, which only the rounds below iterate.
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty() && stopping) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
      // Late replies of calls given up on are let go.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    snapshots.clear();
    if (a11y) {
      g_dbus_connection_close_sync(a11y, nullptr, nullptr);
      g_object_unref(a11y);
      a11y = nullptr;
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // --- On the worker ---

  int timeoutMs(float seconds) const {
    const float chosen = seconds > 0 ? seconds : options.defaultTimeout;
    return std::max(1, static_cast<int>(chosen * 1000.0f));
  }

  // The accessibility bus, connected on first use and again after it closes.
  GDBusConnection* connection() {
    if (a11y && !g_dbus_connection_is_closed(a11y)) return a11y;
    if (a11y) g_object_unref(a11y);
    a11y = nullptr;
    std::string address;
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) address = given;
    if (address.empty()) address = busAddress();
    if (address.empty()) return nullptr;
    GError* error = nullptr;
    a11y = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return a11y;
  }

  std::string busAddress();

  // Calls made together and answered in any order; wait() returns once each has its reply or
  // its timeout, so a round costs one timeout at most however many calls it holds.
  struct Round {
    explicit Round(Core& core) : core(core) {}
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;
    ~Round() { wait(); }

    using Done = std::function<void(GVariant* reply, const GError* error)>;
    struct Call {
      Round* round;
      Done done;
    };

    void call(const Ref& ref, const char* interface, const char* method, GVariant* parameters,
              const GVariantType* replyType, int timeout, Done done) {
      GDBusConnection* bus = core.connection();
      if (!bus) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "no accessibility bus");
        done(nullptr, error);
        g_error_free(error);
        return;
      }
      ++pending;
      g_dbus_connection_call(bus, ref.bus.c_str(), ref.path.c_str(), interface, method, parameters, replyType,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &Round::finished,
                             new Call{this, std::move(done)});
    }

    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
      auto* call = static_cast<Call*>(data);
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
      call->done(reply, error);
      if (reply) g_variant_unref(reply);
      if (error) g_error_free(error);
      --call->round->pending;
      delete call;
    }

    void wait() {
      while (pending > 0) g_main_context_iteration(core.context, TRUE);
    }

    Core& core;
    int pending = 0;
  };

  // One call on its own; null (and `failed` set) when it fails.
  GVariant* callNow(const Ref& ref, const char* interface, const char* method, GVariant* parameters,
                    const GVariantType* replyType, int timeout, bool* objectFailed = nullptr) {
    GVariant* answer = nullptr;
    Round round(*this);
    round.call(ref, interface, method, parameters, replyType, timeout, [&](GVariant* reply, const GError* error) {
      if (reply) answer = g_variant_ref(reply);
      if (error && objectFailed) *objectFailed = objectError(error);
    });
    round.wait();
    return answer;
  }

  // The snapshot of a pid's app, begun anew when it is older than a read.
  Snapshot& snapshotOf(pid_t pid) {
    const auto now = Clock::now();
    for (auto it = snapshots.begin(); it != snapshots.end();)
      if (it->first != pid && now - it->second.used > snapshotKept) {
        applications.erase(it->first);
        it = snapshots.erase(it);
      } else {
        ++it;
      }
    // Bus names are never reused; those of apps gone long ago are let go now and then.
    if (bindingSources.size() > 256) bindingSources.clear();
    Snapshot& snapshot = snapshots[pid];
    if (now - snapshot.started > snapshotLife) snapshot.restart();
    snapshot.used = now;
    return snapshot;
  }

  // Makes sure the snapshot holds `fields` of each object, asking in one round for whatever
  // this read has not learned yet. An app that lets a call time out is not asked again in this
  // read: what earlier reads learned stands in.
  void need(Snapshot& snapshot, const std::vector<Ref>& refs, unsigned fields, int timeout) {
    if (!snapshot.answering) return;
    Round round(*this);
    auto failed = [&snapshot](const GError* error) {
      if (!objectError(error)) snapshot.answering = false;
    };
    for (const Ref& ref : refs) {
      const unsigned missing = fields & ~snapshot.fresh[ref].known();
      // Replies land in the map by key: nodes stay put while others are added.
      if (missing & fieldName)
        round.call(ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", accessibleInterface, "Name"),
                   G_VARIANT_TYPE("(v)"), timeout, [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     if (!reply) return failed(error);
                     GVariant* value = nullptr;
                     g_variant_get(reply, "(v)", &value);
                     snapshot.fresh[ref].name =
                         g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
                     g_variant_unref(value);
                   });
      if (missing & fieldRole)
        round.call(ref, accessibleInterface, "GetRole", nullptr, G_VARIANT_TYPE("(u)"), timeout,
                   [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     if (!reply) return failed(error);
                     guint32 role = 0;
                     g_variant_get(reply, "(u)", &role);
                     snapshot.fresh[ref].role = role;
                   });
      if (missing & fieldStates)
        round.call(ref, accessibleInterface, "GetState", nullptr, G_VARIANT_TYPE("(au)"), timeout,
                   [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     if (!reply) return failed(error);
                     GVariantIter* iter = nullptr;
                     g_variant_get(reply, "(au)", &iter);
                     std::uint64_t states = 0;
                     guint32 word = 0;
                     for (unsigned i = 0; i < 2 && g_variant_iter_next(iter, "u", &word); ++i)
                       states |= static_cast<std::uint64_t>(word) << (32 * i);
                     g_variant_iter_free(iter);
                     snapshot.fresh[ref].states = states;
                   });
      if (missing & fieldChildren)
        round.call(ref, accessibleInterface, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), timeout,
                   [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     if (!reply) return failed(error);
                     GVariant* list = g_variant_get_child_value(reply, 0);
                     snapshot.fresh[ref].children = refsOf(list);
                     g_variant_unref(list);
                   });
      // The action count says whether there is a binding at all (GTK keeps the binding of an
      // item it took the actions from); Qt leaves the bindings out of GetActions but answers
      // GetKeyBinding. Both are asked until the app shows which of them carries its bindings.
      const BindingSource source = missing & fieldBinding ? bindingSourceOf(ref.bus) : BindingSource::unknown;
      if ((missing & fieldBinding) && source != BindingSource::keyBinding)
        round.call(ref, actionInterface, "GetActions", nullptr, G_VARIANT_TYPE("(a(sss))"), timeout,
                   [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     Node& node = snapshot.fresh[ref];
                     if (!reply) {
                       // An object without the Action interface has no action.
                       if (objectError(error)) node.actionCount = 0;
                       return failed(error);
                     }
                     GVariant* list = g_variant_get_child_value(reply, 0);
                     node.actionCount = g_variant_n_children(list);
                     if (*node.actionCount > 0) {
                       const gchar* binding = nullptr;
                       g_variant_get_child(list, 0, "(&s&s&s)", nullptr, nullptr, &binding);
                       node.actionBinding = binding ? binding : "";
                     }
                     g_variant_unref(list);
                   });
      if ((missing & fieldBinding) && source != BindingSource::actions)
        round.call(ref, actionInterface, "GetKeyBinding", g_variant_new("(i)", 0), G_VARIANT_TYPE("(s)"), timeout,
                   [&snapshot, ref, failed](GVariant* reply, const GError* error) {
                     if (!reply) {
                       if (objectError(error)) snapshot.fresh[ref].keyBinding = "";
                       return failed(error);
                     }
                     const gchar* binding = nullptr;
                     g_variant_get(reply, "(&s)", &binding);
                     snapshot.fresh[ref].keyBinding = binding ? binding : "";
                   });
    }
    round.wait();
    if (fields & fieldBinding)
      for (const Ref& ref : refs) {
        Node& node = snapshot.fresh[ref];
        if (node.binding) continue;
        switch (bindingSourceOf(ref.bus)) {
          case BindingSource::actions:
            if (node.actionCount) node.binding = *node.actionCount ? node.actionBinding.value_or("") : "";
            break;
          case BindingSource::keyBinding:
            node.binding = node.keyBinding;
            break;
          case BindingSource::unknown:
            if (!node.actionCount) break;
            if (*node.actionCount == 0) {
              node.binding = "";
            } else if (!node.actionBinding->empty()) {
              node.binding = node.actionBinding;
              bindingSources[ref.bus] = BindingSource::actions;
            } else if (node.keyBinding) {
              node.binding = node.keyBinding;
              if (!node.keyBinding->empty()) bindingSources[ref.bus] = BindingSource::keyBinding;
            }
            break;
        }
      }
  }

  // Where an app (by its bus name) keeps its items' key bindings, once it has shown it.
  enum class BindingSource { unknown, actions, keyBinding };
  BindingSource bindingSourceOf(const std::string& bus) {
    auto found = bindingSources.find(bus);
    return found == bindingSources.end() ? BindingSource::unknown : found->second;
  }

  // One field of an object, from this read or, once the app stopped answering, an earlier one
  // (an object that is gone from an app that answers is gone).
  template <class T>
  const T& field(Snapshot& snapshot, const Ref& ref, std::optional<T> Node::*member) {
    if (auto found = snapshot.fresh.find(ref); found != snapshot.fresh.end() && found->second.*member)
      return *(found->second.*member);
    if (!snapshot.answering)
      if (auto found = snapshot.earlier.find(ref); found != snapshot.earlier.end() && found->second.*member)
        return *(found->second.*member);
    throw CallFailed{};
  }

  std::string nameOf(Snapshot& s, const Ref& ref, int timeout) {
    need(s, {ref}, fieldName, timeout);
    return field(s, ref, &Node::name);
  }
  std::uint32_t roleOf(Snapshot& s, const Ref& ref, int timeout) {
    need(s, {ref}, fieldRole, timeout);
    return field(s, ref, &Node::role);
  }
  std::uint64_t statesOf(Snapshot& s, const Ref& ref, int timeout) {
    need(s, {ref}, fieldStates, timeout);
    return field(s, ref, &Node::states);
  }
  const std::vector<Ref>& childrenOf(Snapshot& s, const Ref& ref, int timeout) {
    need(s, {ref}, fieldChildren, timeout);
    return field(s, ref, &Node::children);
  }
  const std::string& bindingOf(Snapshot& s, const Ref& ref, int timeout) {
    need(s, {ref}, fieldBinding, timeout);
    return field(s, ref, &Node::binding);
  }

  // The root of the pid's AT-SPI application, or none. The bus daemon tells a name's pid, so
  // this works for an app that does not answer.
  std::optional<Ref> application(pid_t pid, int timeout) {
    auto pidOf = [&](Round& round, const std::string& name, std::function<void(guint32)> done) {
      round.call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), timeout,
                 [done](GVariant* reply, const GError*) {
                   if (!reply) return;
                   guint32 owner = 0;
                   g_variant_get(reply, "(u)", &owner);
                   done(owner);
                 });
    };
    if (auto found = applications.find(pid); found != applications.end()) {
      bool same = false;
      {
        Round round(*this);
        pidOf(round, found->second.bus, [&](guint32 owner) { same = owner == static_cast<guint32>(pid); });
      }
      if (same) return found->second;
      applications.erase(found);
    }
    GVariant* reply = callNow({registryBus, rootPath}, accessibleInterface, "GetChildren", nullptr,
                              G_VARIANT_TYPE("(a(so))"), timeout);
    if (!reply) return std::nullopt;
    GVariant* list = g_variant_get_child_value(reply, 0);
    const std::vector<Ref> apps = refsOf(list);
    g_variant_unref(list);
    g_variant_unref(reply);
    std::optional<Ref> result;
    {
      Round round(*this);
      for (const Ref& app : apps)
        pidOf(round, app.bus, [&, app](guint32 owner) {
          if (owner == static_cast<guint32>(pid) && !result) result = app;
        });
    }
    if (result) applications[pid] = *result;
    return result;
  }

  // The menu bar in a window, searched breadth first not far below it, a level at a time.
  std::optional<Ref> menuBarIn(Snapshot& s, const Ref& window, int timeout) {
    std::vector<Ref> level{window};
    int visited = 0;
    for (int depth = 0; depth <= 4 && !level.empty() && visited < 100; ++depth) {
      need(s, level, fieldRole, timeout);
      std::vector<Ref> inside;
      for (const Ref& ref : level) {
        if (++visited > 100) break;
        const std::uint32_t role = field(s, ref, &Node::role);
        if (role == ATSPI_ROLE_MENU_BAR) return ref;
        if (depth < 4 && !holdsNoMenuBar(role)) inside.push_back(ref);
      }
      need(s, inside, fieldChildren, timeout);
      level.clear();
      for (const Ref& ref : inside)
        for (const Ref& child : field(s, ref, &Node::children)) level.push_back(child);
    }
    return std::nullopt;
  }

  // The menu bar of the app: the active frame's, else the first frame's that has one.
  std::optional<Ref> menuBar(Snapshot& s, const Ref& app, int timeout) {
    const std::vector<Ref> windows = childrenOf(s, app, timeout);
    need(s, windows, fieldStates, timeout);
    for (const Ref& window : windows)
      if (hasState(field(s, window, &Node::states), ATSPI_STATE_ACTIVE))
        if (auto bar = menuBarIn(s, window, timeout)) return bar;
    for (const Ref& window : windows)
      if (auto bar = menuBarIn(s, window, timeout)) return bar;
    return std::nullopt;
  }

  // What each item of a list shows, asked for all of them in one round; the app itself answers
  // one call at a time, so each field left out saves as much as it costs. The role tells only
  // an item with a submenu (GTK's menu item is its menu) or without a title (a tear-off handle)
  // from others, so only those are asked for it, in a second round.
  void prefetchItems(Snapshot& s, const std::vector<Ref>& items, int timeout) {
    need(s, items, fieldName | fieldStates | fieldChildren | fieldBinding, timeout);
    std::vector<Ref> special;
    for (const Ref& ref : items) {
      const Node& node = s.fresh[ref];
      if ((node.children && !node.children->empty()) || (node.name && node.name->empty())) special.push_back(ref);
    }
    need(s, special, fieldRole, timeout);
  }

  // Whether an item is a tear-off handle; only untitled items are asked.
  bool tearOff(Snapshot& s, const Ref& item, int timeout) {
    if (!field(s, item, &Node::name).empty()) return false;
    return roleOf(s, item, timeout) == ATSPI_ROLE_TEAROFF_MENU_ITEM;
  }

  // A menu's items: GTK keeps hidden items and tear-off handles in its menus.
  std::vector<Made> itemsOf(Snapshot& s, const Ref& menu, int timeout) {
    const bool gtkMenu = roleOf(s, menu, timeout) == ATSPI_ROLE_MENU;
    const std::vector<Ref> children = childrenOf(s, menu, timeout);
    prefetchItems(s, children, timeout);
    std::vector<Made> items;
    for (const Ref& child : children) {
      if (tearOff(s, child, timeout)) continue;
      if (gtkMenu && !hasState(field(s, child, &Node::states), ATSPI_STATE_VISIBLE)) continue;
      items.push_back({Kind::item, child});
    }
    return items;
  }

  std::string appName(pid_t pid, Snapshot* s, const std::optional<Ref>& app, int timeout) {
    if (options.appName)
      if (auto name = options.appName(pid); name && !name->empty()) return *name;
    if (app && s) {
      try {
        std::string name = nameOf(*s, *app, timeout);
        if (!name.empty()) return name;
      } catch (const CallFailed&) {
      }
    }
    return processName(pid);
  }

  AtspiMenuOptions options;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  // Worker only.
  GMainContext* context = nullptr;
  GDBusConnection* a11y = nullptr;
  std::map<pid_t, Ref> applications;
  std::map<pid_t, Snapshot> snapshots;
  std::map<std::string, BindingSource> bindingSources;

  std::mutex busMutex;
  GDBusConnection* bus = nullptr;  // the session bus, a connection of our own
};

namespace {

class AtspiElement final : public AXElementObject {
 public:
  AtspiElement(std::shared_ptr<AtspiMenus::Core> core, pid_t pid, Made made)
      : core(std::move(core)), pid(pid), kind(made.kind), ref(std::move(made.ref)), entry(made.entry) {}
  bool sameElement(const AXElementObject& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element && element->kind == kind && element->pid == pid && element->ref == ref && element->entry == entry;
  }

  std::shared_ptr<AtspiMenus::Core> core;
  const pid_t pid;
  const Kind kind;
  const Ref ref;
  const Entry entry;
  std::atomic<float> timeout{0};
};

AXValue missing(AXError error = AXError::noValue) { return AXErrorValue{error}; }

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

// The accessibility bus's address, from its launcher on the session bus.
std::string AtspiMenus::Core::busAddress() {
  std::lock_guard lock(busMutex);
  GDBusConnection* session = sessionBus(bus);
  if (!session) return "";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (error) {
    g_error_free(error);
    return "";
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string result = address ? address : "";
  g_variant_unref(reply);
  return result;
}

AtspiMenus::AtspiMenus(AtspiMenuOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

AtspiMenus::~AtspiMenus() = default;

bool AtspiMenus::isMenuElement(const AXUIElement& element) { return element.as<AtspiElement>() != nullptr; }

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
  return AXUIElement(std::make_shared<AtspiElement>(core_, pid, Made{Kind::application, {}}));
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
    const int timeout = core.timeoutMs(e->timeout);
    Snapshot& s = core.snapshotOf(e->pid);
    Batch out;
    out.values.resize(attributes.size());
    try {
      std::optional<Ref> app;
      if (e->kind == Kind::application || e->kind == Kind::appMenuItem || e->kind == Kind::appMenuEntry) {
        app = core.application(e->pid, timeout);
        if (!app && e->kind == Kind::application) return {AXError::invalidUIElement, {}};
      }
      const bool item = e->kind == Kind::item;
      if (item) core.prefetchItems(s, {e->ref}, timeout);
      // What several attributes share, read once.
      std::optional<std::string> title;
      auto titleOf = [&]() -> const std::string& {
        if (!title) {
          switch (e->kind) {
            case Kind::item:
            case Kind::menu: title = core.nameOf(s, e->ref, timeout); break;
            case Kind::application:
            case Kind::appMenuItem: title = core.appName(e->pid, &s, app, timeout); break;
            case Kind::appMenuEntry:
              title = std::string(e->entry == Entry::hide ? "Hide " : "Quit ") + core.appName(e->pid, &s, app, timeout);
              break;
            default: title = ""; break;
          }
        }
        return *title;
      };
      auto stateOf = [&](AtspiStateType state) { return hasState(core.statesOf(s, e->ref, timeout), state); };
      std::optional<std::optional<AtspiShortcut>> shortcut;
      auto shortcutOf = [&]() -> const std::optional<AtspiShortcut>& {
        if (!shortcut) {
          if (item) shortcut = shortcutFromKeyBinding(core.bindingOf(s, e->ref, timeout), titleOf());
          else shortcut.emplace();
        }
        return *shortcut;
      };

      for (std::size_t i = 0; i < attributes.size(); ++i) {
        const std::string& name = attributes[i];
        Pending& slot = out.values[i];
        if (e->kind == Kind::application) {
          if (name == AXAttribute::menuBar) {
            // Reading the bar starts a read of the app's menus.
            s.restart();
            if (auto bar = core.menuBar(s, *app, timeout)) {
              slot.elements = std::vector<Made>{{Kind::bar, *bar}};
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
          if (item) slot.value = stateOf(ATSPI_STATE_ENABLED);
          else if (e->kind == Kind::appMenuEntry)
            slot.value = static_cast<bool>(e->entry == Entry::hide ? core.options.hideApp : core.options.quitApp);
          else slot.value = true;
        } else if (name == AXAttribute::menuItemMarkChar) {
          if (item && stateOf(ATSPI_STATE_CHECKED)) slot.value = std::string(checkMark);
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdChar) {
          const auto& sc = shortcutOf();
          if (sc && sc->cmdChar) slot.value = *sc->cmdChar;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdModifiers) {
          const auto& sc = shortcutOf();
          if (sc) slot.value = sc->modifiers;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdGlyph) {
          const auto& sc = shortcutOf();
          if (sc && sc->glyph) slot.value = *sc->glyph;
          else slot.value = missing();
        } else if (name == AXAttribute::menuItemCmdVirtualKey) {
          slot.value = missing();
        } else if (name == AXAttribute::children) {
          std::vector<Made> children;
          switch (e->kind) {
            case Kind::bar: {
              const std::vector<Ref> tops = core.childrenOf(s, e->ref, timeout);
              core.prefetchItems(s, tops, timeout);
              children.push_back({Kind::appMenuItem, {}});
              for (const Ref& child : tops) children.push_back({Kind::item, child});
              break;
            }
            case Kind::item: {
              // GTK: the item is its menu; Qt: the menu is the item's child.
              const std::vector<Ref> below = core.childrenOf(s, e->ref, timeout);
              if (below.empty()) break;
              if (core.roleOf(s, e->ref, timeout) == ATSPI_ROLE_MENU) children.push_back({Kind::menu, e->ref});
              else children.push_back({Kind::menu, below.front()});
              break;
            }
            case Kind::menu: children = core.itemsOf(s, e->ref, timeout); break;
            case Kind::appMenuItem: children.push_back({Kind::appMenu, {}}); break;
            case Kind::appMenu:
              children.push_back({Kind::appMenuEntry, {}, Entry::hide});
              children.push_back({Kind::appMenuEntry, {}, Entry::quit});
              break;
            default: break;
          }
          slot.elements = std::move(children);
        } else if (name == AXAttribute::role) {
          switch (e->kind) {
            case Kind::bar: slot.value = std::string("AXMenuBar"); break;
            case Kind::menu:
            case Kind::appMenu: slot.value = std::string("AXMenu"); break;
            default: slot.value = std::string(item || e->kind == Kind::appMenuEntry ? "AXMenuItem" : "AXMenuBarItem");
          }
        } else {
          slot.value = missing(AXError::attributeUnsupported);
        }
      }
    } catch (const CallFailed&) {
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
      for (Made& made : *slot.elements) elements.emplace_back(std::make_shared<AtspiElement>(core_, e->pid, std::move(made)));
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
    const int timeout = core.timeoutMs(e->timeout);
    // A press is decided on what the item is now, never on a snapshot, and what it changes
    // makes the next read start over.
    Snapshot& s = core.snapshotOf(e->pid);
    s.restart();
    Snapshot now;
    try {
      if (!hasState(core.statesOf(now, e->ref, timeout), ATSPI_STATE_ENABLED)) return AXError::actionUnsupported;
    } catch (const CallFailed&) {
      return AXError::cannotComplete;
    }
    bool objectFailed = false;
    GVariant* actions = core.callNow(e->ref, actionInterface, "GetActions", nullptr, G_VARIANT_TYPE("(a(sss))"),
                                     timeout, &objectFailed);
    if (!actions) return objectFailed ? AXError::actionUnsupported : AXError::cannotComplete;
    GVariant* list = g_variant_get_child_value(actions, 0);
    const gsize count = g_variant_n_children(list);
    g_variant_unref(list);
    g_variant_unref(actions);
    if (count < 1) return AXError::actionUnsupported;
    GVariant* reply = core.callNow(e->ref, actionInterface, "DoAction", g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"),
                                   timeout);
    if (!reply) return AXError::cannotComplete;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done ? AXError::success : AXError::failure;
  });
}

AXWindowNumberResult AtspiMenus::getWindow(const AXUIElement& element) {
  return {element.as<AtspiElement>() ? AXError::attributeUnsupported : AXError::illegalArgument, 0};
}

}  // namespace ambrix
