/*
 * Defines the typed content of a control-link frame as nested variants: a message holds a request
 * or a reply, and each of those holds one case struct with its payload. Constrained constructors
 * let a case be passed where a request, a reply or a message payload is expected, and the compiler
 * can pick the side because no struct is an alternative of both. `kind()` turns the variant's
 * index into an enumerator, while `is` and `as` select by type. Each enumeration must therefore
 * keep the order of its variant.
 */
#pragma once
// What one control-link frame carries: a request from a device or a reply from the helper.
// `Request` and `Reply` are closed sets of cases; each case is a small struct named after it
// (`Request::MoveWindow`, `Reply::Pong`) and held in a variant, so that equality compares the
// case and its payload. A case converts implicitly to its enumeration:
//   Message{AmbrixLink::protocolVersion, 7, Request::Ping{}}
//
// Each case is the whole of its wire description (Form.hpp): `wireName` is its "type" in the
// envelope and `wireBody` says what its "body" holds. A request also names the replies that
// answer it (`Answers`), which the client checks and unwraps. Adding a case is adding its struct
// here, in both the enumeration and the variant at the same place.

#include "link/records/Form.hpp"
#include "link/records/Records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ambrix {

namespace detail {
template <typename T, typename Variant>
struct IsAlternative;
// Compares `T` with each alternative exactly, without stripping references or const: `Reply::Pong`
// is found in `Reply::Value`, but `const Reply::Pong&` is not. The constructors below therefore
// strip the type first.
template <typename T, typename... Cases>
struct IsAlternative<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};
}  // namespace detail

// The reply cases that may answer a request; an `error` reply may answer any.
template <class... Cases>
struct Answers {};

struct Reply {
  struct HelloReply {
    // The prefix is needed: inside this struct a bare `HelloReply` names the struct itself, which
    // cannot contain itself.
    ambrix::HelloReply reply{};
    static constexpr std::string_view wireName = "helloReply";
    static constexpr auto wireBody = form::whole(&HelloReply::reply);
    friend bool operator==(const HelloReply&, const HelloReply&) = default;
  };
  struct Display {
    DisplayInfo display{};
    // Differs from the struct and enumerator, which say `display`. This text is what goes on the
    // wire, so renaming the struct must leave it alone.
    static constexpr std::string_view wireName = "displayInfo";
    static constexpr auto wireBody = form::whole(&Display::display);
    friend bool operator==(const Display&, const Display&) = default;
  };
  // Answers both `listWindows` and `bringUsualWindows`, so the case alone does not tell which was
  // asked; the message id does.
  struct Windows {
    std::vector<WindowInfo> windows{};
    static constexpr std::string_view wireName = "windows";
    static constexpr auto wireBody = form::whole(&Windows::windows);
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  struct Window {
    WindowInfo window{};
    static constexpr std::string_view wireName = "window";
    static constexpr auto wireBody = form::whole(&Window::window);
    friend bool operator==(const Window&, const Window&) = default;
  };
  struct Error {
    // Needs no `{}`: the default constructor of `LinkError` already gives `internalError` with an
    // empty message.
    LinkError error;
    static constexpr std::string_view wireName = "error";
    static constexpr auto wireBody = form::whole(&Error::error);
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Layouts {
    std::vector<LayoutSummary> layouts{};
    static constexpr std::string_view wireName = "layouts";
    static constexpr auto wireBody = form::whole(&Layouts::layouts);
    friend bool operator==(const Layouts&, const Layouts&) = default;
  };
  struct Curtain {
    CurtainStatus status{};
    static constexpr std::string_view wireName = "curtain";
    static constexpr auto wireBody = form::whole(&Curtain::status);
    friend bool operator==(const Curtain&, const Curtain&) = default;
  };
  struct Apps {
    std::vector<MacApp> apps{};
    static constexpr std::string_view wireName = "apps";
    static constexpr auto wireBody = form::whole(&Apps::apps);
    friend bool operator==(const Apps&, const Apps&) = default;
  };
  struct AppIcons {
    std::vector<AppIcon> icons{};
    static constexpr std::string_view wireName = "appIcons";
    static constexpr auto wireBody = form::whole(&AppIcons::icons);
    friend bool operator==(const AppIcons&, const AppIcons&) = default;
  };
  struct MenuBar {
    MenuBarSnapshot snapshot{};
    static constexpr std::string_view wireName = "menuBar";
    static constexpr auto wireBody = form::whole(&MenuBar::snapshot);
    friend bool operator==(const MenuBar&, const MenuBar&) = default;
  };
  struct Done {
    static constexpr std::string_view wireName = "done";
    static constexpr auto wireBody = form::noBody;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Pong {
    static constexpr std::string_view wireName = "pong";
    static constexpr auto wireBody = form::noBody;
    friend bool operator==(const Pong&, const Pong&) = default;
  };

  // The cases, in the order of `Value`'s alternatives.
  enum class Kind : std::uint8_t {
    // `kind()` casts the variant index straight to these values, so position is meaning: `apps` is
    // 7 and must be the eighth type in `Value`.
    helloReply, display, windows, window, error, layouts, curtain, apps, appIcons, menuBar, done, pong,
  };

  using Value = std::variant<HelloReply, Display, Windows, Window, Error, Layouts, Curtain, Apps, AppIcons, MenuBar,
                             Done, Pong>;
  // Checks the count only: `pong` is 11, and 11 + 1 matches 12 alternatives. Two swapped entries
  // still pass. A case added after `pong` in both lists makes this fail until it names the new
  // last enumerator.
  static_assert(static_cast<std::size_t>(Kind::pong) + 1 == std::variant_size_v<Value>);

  Value value;

  // Chooses `done` explicitly, since a default-built variant would hold its first alternative, an
  // empty `helloReply`.
  Reply() : value(Done{}) {}
  // Takes a case by copy or move. Without the constraint, a non-const `Reply` argument would match
  // `Case&&` better than the copy constructor. The constraint also keeps a `Request` case from
  // converting to `Reply`, which `Message::Payload` relies on to pick a side.
  template <typename Case>
    requires detail::IsAlternative<std::remove_cvref_t<Case>, Value>::value
  Reply(Case&& payload) : value(std::forward<Case>(payload)) {}  // NOLINT: implicit on purpose
  // An `error` reply.
  Reply(LinkError error) : value(Error{std::move(error)}) {}  // NOLINT: implicit on purpose

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // `Case` must be one of the alternatives, written without const or reference; other types do not
  // compile.
  template <typename Case>
  bool is() const { return std::holds_alternative<Case>(value); }
  // The payload if this is that case, else null.
  template <typename Case>
  const Case* as() const { return std::get_if<Case>(&value); }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Works like `Reply`, but each case also declares `Answers`. That alias hides the template of the
// same name inside the struct, hence the `ambrix::` prefix on its right-hand side. Members holding
// a record named like their struct need the prefix too.
struct Request {
  struct Hello {
    ambrix::Hello hello{};
    static constexpr std::string_view wireName = "hello";
    static constexpr auto wireBody = form::whole(&Hello::hello);
    using Answers = ambrix::Answers<Reply::HelloReply>;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct CreateDisplay {
    DisplayRequest size{};
    static constexpr std::string_view wireName = "createDisplay";
    // The body is the size record itself, whereas `resizeDisplay` puts the same record under the
    // key `size` next to `displayID`, so the two bodies are not interchangeable.
    static constexpr auto wireBody = form::whole(&CreateDisplay::size);
    using Answers = ambrix::Answers<Reply::Display>;
    friend bool operator==(const CreateDisplay&, const CreateDisplay&) = default;
  };
  struct ResizeDisplay {
    std::uint32_t displayID = 0;
    DisplayRequest size{};
    static constexpr std::string_view wireName = "resizeDisplay";
    static constexpr auto wireBody = form::labelled(form::field("displayID", &ResizeDisplay::displayID),
                                                    form::field("size", &ResizeDisplay::size));
    using Answers = ambrix::Answers<Reply::Display>;
    friend bool operator==(const ResizeDisplay&, const ResizeDisplay&) = default;
  };
  struct RemoveDisplay {
    std::uint32_t displayID = 0;
    static constexpr std::string_view wireName = "removeDisplay";
    static constexpr auto wireBody = form::labelled(form::field("displayID", &RemoveDisplay::displayID));
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const RemoveDisplay&, const RemoveDisplay&) = default;
  };
  struct MoveWindow {
    ambrix::MoveWindow move{};
    static constexpr std::string_view wireName = "moveWindow";
    static constexpr auto wireBody = form::whole(&MoveWindow::move);
    using Answers = ambrix::Answers<Reply::Window>;
    friend bool operator==(const MoveWindow&, const MoveWindow&) = default;
  };
  // Sends no window id, unlike `moveWindow`: finding the window is left to the helper, and the
  // `WindowInfo` in the reply tells which one it was.
  struct BringFrontmostHere {
    std::uint32_t displayID = 0;
    bool fit = false;
    static constexpr std::string_view wireName = "bringFrontmostHere";
    static constexpr auto wireBody = form::labelled(form::field("displayID", &BringFrontmostHere::displayID),
                                                    form::field("fit", &BringFrontmostHere::fit));
    using Answers = ambrix::Answers<Reply::Window>;
    friend bool operator==(const BringFrontmostHere&, const BringFrontmostHere&) = default;
  };
  struct BringUsualWindows {
    std::uint32_t displayID = 0;
    static constexpr std::string_view wireName = "bringUsualWindows";
    static constexpr auto wireBody = form::labelled(form::field("displayID", &BringUsualWindows::displayID));
    using Answers = ambrix::Answers<Reply::Windows>;
    friend bool operator==(const BringUsualWindows&, const BringUsualWindows&) = default;
  };
  struct ListLayouts {
    // Absent means that no display was named; that is distinct from id 0, which is an ordinary
    // value of the type.
    std::optional<std::uint32_t> displayID{};
    static constexpr std::string_view wireName = "listLayouts";
    // Its only field is optional, so the body may be left out.
    static constexpr auto wireBody = form::labelled(form::field("displayID", &ListLayouts::displayID));
    using Answers = ambrix::Answers<Reply::Layouts>;
    friend bool operator==(const ListLayouts&, const ListLayouts&) = default;
  };
  struct ForgetLayout {
    std::string bundleID{};
    static constexpr std::string_view wireName = "forgetLayout";
    static constexpr auto wireBody = form::labelled(form::field("bundleID", &ForgetLayout::bundleID));
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const ForgetLayout&, const ForgetLayout&) = default;
  };
  struct SetCurtain {
    // States the wanted position instead of asking for a toggle, so the sender need not know the
    // current one. The answer carries a `CurtainStatus`.
    bool on = false;
    static constexpr std::string_view wireName = "setCurtain";
    static constexpr auto wireBody = form::labelled(form::field("on", &SetCurtain::on));
    using Answers = ambrix::Answers<Reply::Curtain>;
    friend bool operator==(const SetCurtain&, const SetCurtain&) = default;
  };
  struct GetAppIcons {
    std::vector<std::string> keys{};
    static constexpr std::string_view wireName = "getAppIcons";
    static constexpr auto wireBody = form::labelled(form::field("keys", &GetAppIcons::keys));
    using Answers = ambrix::Answers<Reply::AppIcons>;
    friend bool operator==(const GetAppIcons&, const GetAppIcons&) = default;
  };
  // The only request with two possible answers besides an error, so a caller must test which case
  // arrived before reading a window.
  struct ActivateApp {
    ambrix::ActivateApp activate{};
    static constexpr std::string_view wireName = "activateApp";
    static constexpr auto wireBody = form::whole(&ActivateApp::activate);
    // The window brought to the display, or `done` when none was.
    using Answers = ambrix::Answers<Reply::Window, Reply::Done>;
    friend bool operator==(const ActivateApp&, const ActivateApp&) = default;
  };
  struct HideApp {
    AppTarget app{};
    static constexpr std::string_view wireName = "hideApp";
    static constexpr auto wireBody = form::whole(&HideApp::app);
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const HideApp&, const HideApp&) = default;
  };
  struct QuitApp {
    AppTarget app{};
    static constexpr std::string_view wireName = "quitApp";
    static constexpr auto wireBody = form::whole(&QuitApp::app);
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const QuitApp&, const QuitApp&) = default;
  };
  struct ReadMenuBar {
    MenuBarRequest request{};
    static constexpr std::string_view wireName = "readMenuBar";
    static constexpr auto wireBody = form::whole(&ReadMenuBar::request);
    using Answers = ambrix::Answers<Reply::MenuBar>;
    friend bool operator==(const ReadMenuBar&, const ReadMenuBar&) = default;
  };
  struct PerformMenuItem {
    MenuItemPath path{};
    static constexpr std::string_view wireName = "performMenuItem";
    static constexpr auto wireBody = form::whole(&PerformMenuItem::path);
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const PerformMenuItem&, const PerformMenuItem&) = default;
  };
  // This and the three cases after it have no members; the wire name is the entire request.
  struct ListWindows {
    static constexpr std::string_view wireName = "listWindows";
    static constexpr auto wireBody = form::noBody;
    using Answers = ambrix::Answers<Reply::Windows>;
    friend bool operator==(const ListWindows&, const ListWindows&) = default;
  };
  struct RestoreWindows {
    static constexpr std::string_view wireName = "restoreWindows";
    static constexpr auto wireBody = form::noBody;
    using Answers = ambrix::Answers<Reply::Done>;
    friend bool operator==(const RestoreWindows&, const RestoreWindows&) = default;
  };
  struct Ping {
    static constexpr std::string_view wireName = "ping";
    static constexpr auto wireBody = form::noBody;
    using Answers = ambrix::Answers<Reply::Pong>;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct ListApps {
    static constexpr std::string_view wireName = "listApps";
    static constexpr auto wireBody = form::noBody;
    using Answers = ambrix::Answers<Reply::Apps>;
    friend bool operator==(const ListApps&, const ListApps&) = default;
  };

  // The cases, in the order of `Value`'s alternatives.
  enum class Kind : std::uint8_t {
    // As in `Reply`, order ties these to `Value`: `getAppIcons` is 10 and must be the eleventh
    // type. Insert a new case at the same position in both lists.
    hello, createDisplay, resizeDisplay, removeDisplay, moveWindow, bringFrontmostHere, bringUsualWindows,
    listLayouts, forgetLayout, setCurtain, getAppIcons, activateApp, hideApp, quitApp, readMenuBar,
    performMenuItem, listWindows, restoreWindows, ping, listApps,
  };

  using Value = std::variant<Hello, CreateDisplay, ResizeDisplay, RemoveDisplay, MoveWindow, BringFrontmostHere,
                             BringUsualWindows, ListLayouts, ForgetLayout, SetCurtain, GetAppIcons, ActivateApp,
                             HideApp, QuitApp, ReadMenuBar, PerformMenuItem, ListWindows, RestoreWindows, Ping,
                             ListApps>;
  // `listApps` is 19, so 20 alternatives are required. This catches a case put into the middle of
  // one list only, not one placed differently in the two.
  static_assert(static_cast<std::size_t>(Kind::listApps) + 1 == std::variant_size_v<Value>);

  Value value;

  // A default message carries a request, so this makes it a ping, which has no payload to fill in,
  // rather than an empty `hello`.
  Request() : value(Ping{}) {}
  // The same constraint as in `Reply`. There is no constructor from `LinkError` here, so an error
  // given as a message payload can only become a `Reply`.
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

// True for the alternatives of `Request::Value`.
template <class Case>
concept RequestCase = detail::IsAlternative<Case, Request::Value>::value;

// An aggregate, so braces fill version, id and payload in that order. A case such as
// `Request::Ping{}` converts straight to `Payload`, since only one of the two sides accepts it.
struct Message {
  using Payload = std::variant<Request, Reply>;

  // The sender's protocol version.
  std::int64_t version = AmbrixLink::protocolVersion;
  // Chosen by the device for a request; a reply repeats the id of the request it answers.
  std::uint32_t id = 0;
  // Defaults to its first alternative, so `Message{}` holds a ping request with id 0.
  Payload payload;

  bool isRequest() const { return std::holds_alternative<Request>(payload); }
  bool isReply() const { return std::holds_alternative<Reply>(payload); }
  // The request or reply if the payload is one, else null.
  const Request* request() const { return std::get_if<Request>(&payload); }
  // The pointer refers into this message; it dangles once the message is destroyed or its payload
  // switches to a request.
  const Reply* reply() const { return std::get_if<Reply>(&payload); }

  // Version and id count too: the same ping with ids 7 and 8 compares unequal.
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace ambrix
