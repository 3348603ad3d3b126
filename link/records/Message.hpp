#pragma once
// What one control-link frame carries: a request from a device or a reply from the helper.
// `Request` and `Reply` are closed sets of cases; each case is a small struct named after it
// (`Request::MoveWindow`, `Reply::Pong`) and held in a variant, so that equality compares the
// case and its payload. A case converts implicitly to its enumeration:
//   Message{AmbrixLink::protocolVersion, 7, Request::Ping{}}

#include "link/records/Records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ambrix {

namespace detail {
template <typename T, typename Variant>
struct IsAlternative;
template <typename T, typename... Cases>
struct IsAlternative<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};
}  // namespace detail

struct Request {
  struct Hello { ambrix::Hello hello{}; friend bool operator==(const Hello&, const Hello&) = default; };
  struct CreateDisplay { DisplayRequest size{}; friend bool operator==(const CreateDisplay&, const CreateDisplay&) = default; };
  struct ResizeDisplay {
    std::uint32_t displayID = 0;
    DisplayRequest size{};
    friend bool operator==(const ResizeDisplay&, const ResizeDisplay&) = default;
  };
  struct RemoveDisplay { std::uint32_t displayID = 0; friend bool operator==(const RemoveDisplay&, const RemoveDisplay&) = default; };
  struct MoveWindow { ambrix::MoveWindow move{}; friend bool operator==(const MoveWindow&, const MoveWindow&) = default; };
  struct BringFrontmostHere {
    std::uint32_t displayID = 0;
    bool fit = false;
    friend bool operator==(const BringFrontmostHere&, const BringFrontmostHere&) = default;
  };
  struct BringUsualWindows {
    std::uint32_t displayID = 0;
    friend bool operator==(const BringUsualWindows&, const BringUsualWindows&) = default;
  };
  struct ListLayouts {
    std::optional<std::uint32_t> displayID{};
    friend bool operator==(const ListLayouts&, const ListLayouts&) = default;
  };
  struct ForgetLayout { std::string bundleID{}; friend bool operator==(const ForgetLayout&, const ForgetLayout&) = default; };
  struct SetCurtain { bool on = false; friend bool operator==(const SetCurtain&, const SetCurtain&) = default; };
  struct GetAppIcons { std::vector<std::string> keys{}; friend bool operator==(const GetAppIcons&, const GetAppIcons&) = default; };
  struct ActivateApp { ambrix::ActivateApp activate{}; friend bool operator==(const ActivateApp&, const ActivateApp&) = default; };
  struct HideApp { AppTarget app{}; friend bool operator==(const HideApp&, const HideApp&) = default; };
  struct QuitApp { AppTarget app{}; friend bool operator==(const QuitApp&, const QuitApp&) = default; };
  struct ReadMenuBar { MenuBarRequest request{}; friend bool operator==(const ReadMenuBar&, const ReadMenuBar&) = default; };
  struct PerformMenuItem { MenuItemPath path{}; friend bool operator==(const PerformMenuItem&, const PerformMenuItem&) = default; };
  struct ListWindows { friend bool operator==(const ListWindows&, const ListWindows&) = default; };
  struct RestoreWindows { friend bool operator==(const RestoreWindows&, const RestoreWindows&) = default; };
  struct Ping { friend bool operator==(const Ping&, const Ping&) = default; };
  struct ListApps { friend bool operator==(const ListApps&, const ListApps&) = default; };

  // The cases, in the order of `Value`'s alternatives.
  enum class Kind : std::uint8_t {
    hello, createDisplay, resizeDisplay, removeDisplay, moveWindow, bringFrontmostHere, bringUsualWindows,
    listLayouts, forgetLayout, setCurtain, getAppIcons, activateApp, hideApp, quitApp, readMenuBar,
    performMenuItem, listWindows, restoreWindows, ping, listApps,
  };

  using Value = std::variant<Hello, CreateDisplay, ResizeDisplay, RemoveDisplay, MoveWindow, BringFrontmostHere,
                             BringUsualWindows, ListLayouts, ForgetLayout, SetCurtain, GetAppIcons, ActivateApp,
                             HideApp, QuitApp, ReadMenuBar, PerformMenuItem, ListWindows, RestoreWindows, Ping,
                             ListApps>;

  Value value;

  Request() : value(Ping{}) {}
  template <typename Case>
    requires detail::IsAlternative<std::remove_cvref_t<Case>, Value>::value
  Request(Case&& payload) : value(std::forward<Case>(payload)) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename Case>
  bool is() const { return std::holds_alternative<Case>(value); }
  // The payload if this is that case, else null.
  template <typename Case>
  const Case* as() const { return std::get_if<Case>(&value); }

  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  struct HelloReply { ambrix::HelloReply reply{}; friend bool operator==(const HelloReply&, const HelloReply&) = default; };
  struct Display { DisplayInfo display{}; friend bool operator==(const Display&, const Display&) = default; };
  struct Windows { std::vector<WindowInfo> windows{}; friend bool operator==(const Windows&, const Windows&) = default; };
  struct Window { WindowInfo window{}; friend bool operator==(const Window&, const Window&) = default; };
  struct Error { LinkError error; friend bool operator==(const Error&, const Error&) = default; };
  struct Layouts { std::vector<LayoutSummary> layouts{}; friend bool operator==(const Layouts&, const Layouts&) = default; };
  struct Curtain { CurtainStatus status{}; friend bool operator==(const Curtain&, const Curtain&) = default; };
  struct Apps { std::vector<MacApp> apps{}; friend bool operator==(const Apps&, const Apps&) = default; };
  struct AppIcons { std::vector<AppIcon> icons{}; friend bool operator==(const AppIcons&, const AppIcons&) = default; };
  struct MenuBar { MenuBarSnapshot snapshot{}; friend bool operator==(const MenuBar&, const MenuBar&) = default; };
  struct Done { friend bool operator==(const Done&, const Done&) = default; };
  struct Pong { friend bool operator==(const Pong&, const Pong&) = default; };

  // The cases, in the order of `Value`'s alternatives.
  enum class Kind : std::uint8_t {
    helloReply, display, windows, window, error, layouts, curtain, apps, appIcons, menuBar, done, pong,
  };

  using Value = std::variant<HelloReply, Display, Windows, Window, Error, Layouts, Curtain, Apps, AppIcons, MenuBar,
                             Done, Pong>;

  Value value;

  Reply() : value(Done{}) {}
  template <typename Case>
    requires detail::IsAlternative<std::remove_cvref_t<Case>, Value>::value
  Reply(Case&& payload) : value(std::forward<Case>(payload)) {}  // NOLINT: implicit on purpose
  // An `error` reply.
  Reply(LinkError error) : value(Error{std::move(error)}) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename Case>
  bool is() const { return std::holds_alternative<Case>(value); }
  // The payload if this is that case, else null.
  template <typename Case>
  const Case* as() const { return std::get_if<Case>(&value); }

  friend bool operator==(const Reply&, const Reply&) = default;
};

struct Message {
  using Payload = std::variant<Request, Reply>;

  // The sender's protocol version.
  std::int64_t version = AmbrixLink::protocolVersion;
  // Chosen by the device for a request; a reply repeats the id of the request it answers.
  std::uint32_t id = 0;
  Payload payload;

  bool isRequest() const { return std::holds_alternative<Request>(payload); }
  bool isReply() const { return std::holds_alternative<Reply>(payload); }
  // The request or reply if the payload is one, else null.
  const Request* request() const { return std::get_if<Request>(&payload); }
  const Reply* reply() const { return std::get_if<Reply>(&payload); }

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace ambrix
