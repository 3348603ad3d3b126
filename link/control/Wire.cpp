#include "link/control/Wire.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

namespace ambrix::Wire {
namespace {

using JsonForm::Json;
using JsonForm::fromJson;
using JsonForm::toJson;

constexpr std::array<std::string_view, 20> requestNames = {
    "hello",           "createDisplay",  "resizeDisplay",      "removeDisplay", "moveWindow",
    "bringFrontmostHere", "bringUsualWindows", "listLayouts",  "forgetLayout",  "setCurtain",
    "getAppIcons",     "activateApp",    "hideApp",            "quitApp",       "readMenuBar",
    "performMenuItem", "listWindows",    "restoreWindows",     "ping",          "listApps",
};
static_assert(requestNames.size() == std::variant_size_v<Request::Value>);

constexpr std::array<std::string_view, 12> replyNames = {
    "helloReply", "displayInfo", "windows", "window",   "error", "layouts",
    "curtain",    "apps",        "appIcons", "menuBar", "done",  "pong",
};
static_assert(replyNames.size() == std::variant_size_v<Reply::Value>);

[[noreturn]] void fail(const std::string& why) { throw JsonFormError(why); }

std::string quoted(std::string_view key) {
  std::string text;
  text.reserve(key.size() + 2);
  text.append(1, '"').append(key).append(1, '"');
  return text;
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
Json listJson(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) array.push_back(toJson(item));
  return array;
}

// The body of a request case; null for the cases without payload.
Json bodyOf(const Request& request) {
  return std::visit(
      [](const auto& payload) -> Json {
        using Case = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Case, Request::Hello>) {
          return toJson(payload.hello);
        } else if constexpr (std::is_same_v<Case, Request::CreateDisplay>) {
          return toJson(payload.size);
        } else if constexpr (std::is_same_v<Case, Request::ResizeDisplay>) {
          return toJson(ResizeBody{payload.displayID, payload.size});
        } else if constexpr (std::is_same_v<Case, Request::RemoveDisplay> ||
                             std::is_same_v<Case, Request::BringUsualWindows>) {
          return toJson(DisplayIDBody{payload.displayID});
        } else if constexpr (std::is_same_v<Case, Request::MoveWindow>) {
          return toJson(payload.move);
        } else if constexpr (std::is_same_v<Case, Request::BringFrontmostHere>) {
          return toJson(FrontmostBody{payload.displayID, payload.fit});
        } else if constexpr (std::is_same_v<Case, Request::ListLayouts>) {
          return toJson(OptionalDisplayIDBody{payload.displayID});
        } else if constexpr (std::is_same_v<Case, Request::ForgetLayout>) {
          return toJson(BundleIDBody{payload.bundleID});
        } else if constexpr (std::is_same_v<Case, Request::SetCurtain>) {
          return toJson(CurtainBody{payload.on});
        } else if constexpr (std::is_same_v<Case, Request::GetAppIcons>) {
          return toJson(IconKeysBody{payload.keys});
        } else if constexpr (std::is_same_v<Case, Request::ActivateApp>) {
          return toJson(payload.activate);
        } else if constexpr (std::is_same_v<Case, Request::HideApp> || std::is_same_v<Case, Request::QuitApp>) {
          return toJson(payload.app);
        } else if constexpr (std::is_same_v<Case, Request::ReadMenuBar>) {
          return toJson(payload.request);
        } else if constexpr (std::is_same_v<Case, Request::PerformMenuItem>) {
          return toJson(payload.path);
        } else {
          return nullptr;
        }
      },
      request.value);
}

Json bodyOf(const Reply& reply) {
  return std::visit(
      [](const auto& payload) -> Json {
        using Case = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Case, Reply::HelloReply>) {
          return toJson(payload.reply);
        } else if constexpr (std::is_same_v<Case, Reply::Display>) {
          return toJson(payload.display);
        } else if constexpr (std::is_same_v<Case, Reply::Windows>) {
          return listJson(payload.windows);
        } else if constexpr (std::is_same_v<Case, Reply::Window>) {
          return toJson(payload.window);
        } else if constexpr (std::is_same_v<Case, Reply::Error>) {
          return toJson(payload.error);
        } else if constexpr (std::is_same_v<Case, Reply::Layouts>) {
          return listJson(payload.layouts);
        } else if constexpr (std::is_same_v<Case, Reply::Curtain>) {
          return toJson(payload.status);
        } else if constexpr (std::is_same_v<Case, Reply::Apps>) {
          return listJson(payload.apps);
        } else if constexpr (std::is_same_v<Case, Reply::AppIcons>) {
          return listJson(payload.icons);
        } else if constexpr (std::is_same_v<Case, Reply::MenuBar>) {
          return toJson(payload.snapshot);
        } else {
          return nullptr;
        }
      },
      reply.value);
}

// --- reading -------------------------------------------------------------------------------

const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A required body that fails to read names "body" in the error.
template <typename T>
T bodyAs(const Json& body) {
  try {
    if constexpr (IsVector<T>::value)
      return JsonForm::listFromJson<typename T::value_type>(body);
    else
      return fromJson<T>(body);
  } catch (const JsonFormError& error) {
    fail(std::string("\"body\": ") + error.what());
  }
}

Request requestOf(Request::Kind kind, const Json* body) {
  using Kind = Request::Kind;
  if (kind == Kind::listLayouts) {
    if (!body || body->is_null()) return Request::ListLayouts{};
    return Request::ListLayouts{bodyAs<OptionalDisplayIDBody>(*body).displayID};
  }
  bool hasPayload = kind < Kind::listWindows;
  if (hasPayload && (!body || body->is_null())) fail("missing key \"body\"");
  switch (kind) {
    case Kind::hello: return Request::Hello{bodyAs<Hello>(*body)};
    case Kind::createDisplay: return Request::CreateDisplay{bodyAs<DisplayRequest>(*body)};
    case Kind::resizeDisplay: {
      auto resize = bodyAs<ResizeBody>(*body);
      return Request::ResizeDisplay{resize.displayID, resize.size};
    }
    case Kind::removeDisplay: return Request::RemoveDisplay{bodyAs<DisplayIDBody>(*body).displayID};
    case Kind::moveWindow: return Request::MoveWindow{bodyAs<MoveWindow>(*body)};
    case Kind::bringFrontmostHere: {
      auto frontmost = bodyAs<FrontmostBody>(*body);
      return Request::BringFrontmostHere{frontmost.displayID, frontmost.fit};
    }
    case Kind::bringUsualWindows: return Request::BringUsualWindows{bodyAs<DisplayIDBody>(*body).displayID};
    case Kind::listLayouts: break;  // handled above
    case Kind::forgetLayout: return Request::ForgetLayout{bodyAs<BundleIDBody>(*body).bundleID};
    case Kind::setCurtain: return Request::SetCurtain{bodyAs<CurtainBody>(*body).on};
    case Kind::getAppIcons: return Request::GetAppIcons{bodyAs<IconKeysBody>(*body).keys};
    case Kind::activateApp: return Request::ActivateApp{bodyAs<ActivateApp>(*body)};
    case Kind::hideApp: return Request::HideApp{bodyAs<AppTarget>(*body)};
    case Kind::quitApp: return Request::QuitApp{bodyAs<AppTarget>(*body)};
    case Kind::readMenuBar: return Request::ReadMenuBar{bodyAs<MenuBarRequest>(*body)};
    case Kind::performMenuItem: return Request::PerformMenuItem{bodyAs<MenuItemPath>(*body)};
    case Kind::listWindows: return Request::ListWindows{};
    case Kind::restoreWindows: return Request::RestoreWindows{};
    case Kind::ping: return Request::Ping{};
    case Kind::listApps: return Request::ListApps{};
  }
  throw std::logic_error("unhandled request kind");
}

Reply replyOf(Reply::Kind kind, const Json* body) {
  using Kind = Reply::Kind;
  bool hasPayload = kind < Kind::done;
  if (hasPayload && (!body || body->is_null())) fail("missing key \"body\"");
  switch (kind) {
    case Kind::helloReply: return Reply::HelloReply{bodyAs<HelloReply>(*body)};
    case Kind::display: return Reply::Display{bodyAs<DisplayInfo>(*body)};
    case Kind::windows: return Reply::Windows{bodyAs<std::vector<WindowInfo>>(*body)};
    case Kind::window: return Reply::Window{bodyAs<WindowInfo>(*body)};
    case Kind::error: return Reply::Error{bodyAs<LinkError>(*body)};
    case Kind::layouts: return Reply::Layouts{bodyAs<std::vector<LayoutSummary>>(*body)};
    case Kind::curtain: return Reply::Curtain{bodyAs<CurtainStatus>(*body)};
    case Kind::apps: return Reply::Apps{bodyAs<std::vector<MacApp>>(*body)};
    case Kind::appIcons: return Reply::AppIcons{bodyAs<std::vector<AppIcon>>(*body)};
    case Kind::menuBar: return Reply::MenuBar{bodyAs<MenuBarSnapshot>(*body)};
    case Kind::done: return Reply::Done{};
    case Kind::pong: return Reply::Pong{};
  }
  throw std::logic_error("unhandled reply kind");
}

template <std::integral Int>
Int envelopeInteger(const Json& envelope, std::string_view key) {
  const Json* value = member(envelope, key);
  if (!value) fail(std::string("missing key ") + quoted(key));
  if (!value->is_number()) fail(quoted(key) + ": not a number");
  auto number = JsonForm::wholeNumberOf<Int>(*value);
  if (!number) fail(quoted(key) + ": not a whole number in the field's range");
  return *number;
}

}  // namespace

std::string_view typeName(Request::Kind kind) { return requestNames.at(static_cast<std::size_t>(kind)); }
std::string_view typeName(Reply::Kind kind) { return replyNames.at(static_cast<std::size_t>(kind)); }

std::vector<std::uint8_t> encode(const Message& message) {
  Json envelope = Json::object();
  envelope["v"] = message.version;
  envelope["id"] = message.id;
  Json body;
  if (const Request* request = message.request()) {
    envelope["type"] = typeName(request->kind());
    body = bodyOf(*request);
  } else {
    const Reply& reply = *message.reply();
    envelope["type"] = typeName(reply.kind());
    body = bodyOf(reply);
  }
  if (!body.is_null()) envelope["body"] = std::move(body);

  std::string text = JsonForm::serialize(envelope);
  if (text.size() > static_cast<std::size_t>(maxFrameLength))
    throw WireError::tooLarge(static_cast<std::int64_t>(text.size()));

  std::vector<std::uint8_t> frame;
  frame.reserve(headerLength + text.size());
  auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

std::int64_t frameLength(std::span<const std::uint8_t> header) {
  if (header.size() != headerLength) throw std::invalid_argument("a frame header is exactly 4 bytes");
  std::int64_t length = 0;
  for (std::uint8_t byte : header) length = (length << 8) | byte;
  if (length > maxFrameLength) throw WireError::tooLarge(length);
  return length;
}

Message decode(std::span<const std::uint8_t> envelopeBytes) {
  Json envelope = JsonForm::parse(envelopeBytes);
  if (!envelope.is_object()) fail("the envelope is not a JSON object");

  Message message;
  message.version = envelopeInteger<std::int64_t>(envelope, "v");
  message.id = envelopeInteger<std::uint32_t>(envelope, "id");
  const Json* type = member(envelope, "type");
  if (!type) fail("missing key \"type\"");
  if (!type->is_string()) fail("\"type\": not a string");
  const auto& name = type->get_ref<const std::string&>();
  const Json* body = member(envelope, "body");

  for (std::size_t index = 0; index < requestNames.size(); ++index) {
    if (requestNames[index] == name) {
      message.payload = requestOf(static_cast<Request::Kind>(index), body);
      return message;
    }
  }
  for (std::size_t index = 0; index < replyNames.size(); ++index) {
    if (replyNames[index] == name) {
      message.payload = replyOf(static_cast<Reply::Kind>(index), body);
      return message;
    }
  }
  throw WireError::unknownType(name);
}

std::optional<std::uint32_t> recoverID(std::span<const std::uint8_t> envelope) noexcept {
  try {
    Json json = Json::parse(envelope.begin(), envelope.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const Json* id = member(json, "id");
    if (!id) return std::nullopt;
    return JsonForm::wholeNumberOf<std::uint32_t>(*id);
  } catch (...) {
    // Only allocation can fail here; an unanswerable id is then the safe answer.
    return std::nullopt;
  }
}

}  // namespace ambrix::Wire
