/*
 * Turns control messages into bytes and back. A frame is a four-byte length followed by a JSON
 * envelope with version, type, id and body. `FrameReader` collects incoming bytes and hands out
 * complete envelopes, `decodeBody` checks the envelope, and the typed decoders then check the body
 * field by field. Input that breaks these rules is reported as a `ControlError` naming what was
 * wrong. Each encoder and its decoder share key names, so a change to one needs the same change in
 * the other.
 */
#include "AmbrixHelper/interface/control/ControlMessage.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ambrix::control {

using nlohmann::json;

// Only builds the path, creating nothing. An empty or relative `XDG_RUNTIME_DIR` is ignored; the
// fallback carries the user ID, so two users sharing a temporary folder get different paths.
std::filesystem::path defaultSocketPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::path folder(runtime);
    if (folder.is_absolute()) return folder / "ambrix-helper.sock";
  }
  return std::filesystem::temp_directory_path() / ("ambrix-helper-" + std::to_string(getuid())) / "control.sock";
}

std::vector<std::uint8_t> encodeFrame(const Message& message) {
  json envelope = {{"v", protocolVersion}, {"type", message.type}, {"id", message.id}, {"body", message.body}};
  // Invalid UTF-8 from a caller is replaced rather than thrown: a frame always goes out.
  const std::string body = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  std::vector<std::uint8_t> frame(4 + body.size());
  // The length counts the JSON only, not these four bytes, and goes out most significant byte
  // first: 300 is sent as 0, 0, 1, 44.
  const auto length = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

Message decodeBody(std::string_view body) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into a `ControlError`.
  json envelope = json::parse(body, nullptr, false);
  if (envelope.is_discarded()) throw ControlError("The message is not JSON.");
  if (!envelope.is_object()) throw ControlError("The message is not a JSON object.");
  auto version = envelope.find("v");
  if (version == envelope.end() || !version->is_number_integer())
    throw ControlError("The message has no protocol version.");
  // Checked before type, id and body, so a peer speaking another version is told about the version
  // rather than about a field that may have changed.
  if (version->get<std::int64_t>() != protocolVersion)
    throw ControlError("Protocol version " + version->dump() + " is not supported; this helper speaks " +
                       std::to_string(protocolVersion) + ".");
  Message message;
  auto kind = envelope.find("type");
  if (kind == envelope.end() || !kind->is_string()) throw ControlError("The message has no type.");
  message.type = kind->get<std::string>();
  // The id and body may be left out, in which case `Message` keeps its defaults; a null for either
  // is an error. Unknown envelope keys are ignored.
  if (auto id = envelope.find("id"); id != envelope.end()) {
    if (!id->is_number_integer()) throw ControlError("The message id is not a whole number.");
    message.id = id->get<std::int64_t>();
  }
  if (auto payload = envelope.find("body"); payload != envelope.end()) {
    if (!payload->is_object()) throw ControlError("The message body is not an object.");
    message.body = std::move(*payload);
  }
  return message;
}

// Bytes before `start_` have been handed out already; those from `start_` on are still to be read.
// Nothing is parsed here, so the chunks may split or join frames anywhere.
void FrameReader::append(std::span<const std::uint8_t> bytes) {
  if (broken_) return;
  // Drop what was consumed before growing, so a long session does not keep every frame.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536) {
    // Here an unfinished frame, or frames not yet fetched, follow the consumed part and must be
    // moved to the front. Waiting for more than 65536 consumed bytes keeps that move from
    // happening on every append.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Returns one frame's JSON, or none until a whole frame has arrived. One append can complete
// several frames, so call it until it returns none. A frame of length 0 gives an empty string,
// which is not the same as none.
std::optional<std::string> FrameReader::next() {
  if (broken_) throw ControlError("The message stream is broken.");
  if (buffered() < 4) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + start_;
  const std::uint32_t length = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                               (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  // Tested before waiting for the body, so an oversized message is refused on its header alone.
  // The reader stays broken afterwards: with the buffer gone, there is no telling where the next
  // frame begins. Later appends are ignored and later calls throw.
  if (length > maxFrameLength) {
    broken_ = true;
    buffer_.clear();
    start_ = 0;
    throw ControlError("A message of " + std::to_string(length) + " bytes is too long.");
  }
  // `start_` has not moved, so the next call reads the same header again. A header saying 6 needs
  // 10 buffered bytes.
  if (buffered() < 4 + std::size_t(length)) return std::nullopt;
  std::string body(reinterpret_cast<const char*>(p + 4), length);
  start_ += 4 + length;
  return body;
}

// ---- typed bodies -----------------------------------------------------------------------------

namespace {

// The reference points into `body`, which must outlive it. A field that is present but null is
// returned like any other and fails the caller's type check instead.
const json& field(const json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end()) throw ControlError(std::string("The field \"") + name + "\" is missing.");
  return *found;
}

[[noreturn]] void wrongType(const char* name, const char* what) {
  throw ControlError(std::string("The field \"") + name + "\" is not " + what + ".");
}

std::string text(const json& body, const char* name) {
  const json& value = field(body, name);
  if (!value.is_string()) wrongType(name, "text");
  return value.get<std::string>();
}

// A missing field and a null one both mean no value; any other type is an error.
std::optional<std::string> optionalText(const json& body, const char* name) {
  auto found = body.find(name);
  if (found == body.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) wrongType(name, "text or null");
  return found->get<std::string>();
}

bool flag(const json& body, const char* name) {
  const json& value = field(body, name);
  if (!value.is_boolean()) wrongType(name, "true or false");
  return value.get<bool>();
}

// Both limits are inclusive, and `high` must not be negative because it is compared as an unsigned
// number. For a port with limits 0 and 65535, 70000 fails the unsigned test and -1 the signed one.
// A number with a fraction part, even 1.0, is not accepted.
std::int64_t whole(const json& body, const char* name, std::int64_t low, std::int64_t high) {
  const json& value = field(body, name);
  if (!value.is_number_integer()) wrongType(name, "a whole number");
  // Unsigned values above the signed range read as out of range, not wrapped.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(high)) wrongType(name, "in range");
  const auto number = value.get<std::int64_t>();
  if (number < low || number > high) wrongType(name, "in range");
  return number;
}

// One item that is not a text rejects the whole list.
std::vector<std::string> texts(const json& body, const char* name) {
  const json& value = field(body, name);
  if (!value.is_array()) wrongType(name, "a list");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) wrongType(name, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

json optionalJson(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The position in each of these tables is the enumerator's numeric value, so the order must follow
// the enum's declaration. A new enumerator needs its name at the same position.
constexpr std::array<const char*, 10> actionNames = {
    "showPairing", "showAccessibility", "restoreWindows", "liftCurtain", "setStartsAtLogin",
    "quit", "resetPairing", "openAccessibilitySettings", "openScreenRecordingSettings", "relaunch"};
constexpr std::array<const char*, 4> windowNames = {"pairing", "accessibility", "sound", "panel"};
constexpr std::array<const char*, 4> stateNames = {"connected", "waiting", "unreachable", "problem"};

// The reverse lookup: "quit" is at index 5 and becomes the action with value 5. Names must match
// exactly, including case.
template <class Enum, std::size_t N>
std::optional<Enum> named(const std::array<const char*, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<Enum>(i);
  return std::nullopt;
}

}  // namespace

// `state.lastSeen` runs parallel to the paired devices, by index. Where it is shorter, the device
// gets an empty text, so the field is still there for `decodeState`, which requires it.
json encodeState(const InterfaceState& state) {
  const HelperSnapshot& s = state.snapshot;
  json paired = json::array();
  for (std::size_t i = 0; i < s.pairedDevices.size(); ++i) {
    const auto& device = s.pairedDevices[i];
    const double seconds = std::chrono::duration<double>(device.lastSeen.time_since_epoch()).count();
    paired.push_back({{"name", device.name},
                      {"lastSeen", seconds},
                      {"lastSeenText", i < state.lastSeen.size() ? state.lastSeen[i] : std::string()}});
  }
  return {{"macName", s.macName},
          {"connectedDevices", s.connectedDevices},
          {"pairedDevices", std::move(paired)},
          {"tailscaleAddress", optionalJson(s.tailscaleAddress)},
          {"listenerProblem", optionalJson(s.listenerProblem)},
          {"displays", s.displays},
          {"movedWindowCount", s.movedWindowCount},
          {"canMoveWindows", s.canMoveWindows},
          {"startsAtLogin", s.startsAtLogin},
          {"version", s.version},
          {"curtainOn", s.curtainOn},
          {"state", stateText(state.state)},
          {"soundAllowed", state.soundAllowed},
          {"desktop", state.desktop == Desktop::x11 ? "x11" : "simulatedMac"}};
}

// Only the address and the listener problem may be missing or null; the other fields are required,
// and unknown ones are ignored. The result is built in a local, so a bad field throws without
// handing out a half-filled state.
InterfaceState decodeState(const json& body) {
  if (!body.is_object()) throw ControlError("The state is not an object.");
  InterfaceState state;
  HelperSnapshot& s = state.snapshot;
  s.macName = text(body, "macName");
  s.connectedDevices = texts(body, "connectedDevices");
  const json& paired = field(body, "pairedDevices");
  if (!paired.is_array()) wrongType("pairedDevices", "a list");
  for (const auto& device : paired) {
    if (!device.is_object()) wrongType("pairedDevices", "a list of objects");
    const json& seen = field(device, "lastSeen");
    if (!seen.is_number() || !std::isfinite(seen.get<double>()) || std::abs(seen.get<double>()) > 1e11)
      wrongType("lastSeen", "a date");
    const auto since = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seen.get<double>()));
    s.pairedDevices.push_back({text(device, "name"), Date(since)});
    // Pushed together with the device, so that both lists keep the same length and order.
    state.lastSeen.push_back(text(device, "lastSeenText"));
  }
  s.tailscaleAddress = optionalText(body, "tailscaleAddress");
  s.listenerProblem = optionalText(body, "listenerProblem");
  s.displays = texts(body, "displays");
  // The upper limit is the largest `int`, so the cast cannot change the value.
  s.movedWindowCount = static_cast<int>(whole(body, "movedWindowCount", 0, std::numeric_limits<int>::max()));
  s.canMoveWindows = flag(body, "canMoveWindows");
  s.startsAtLogin = flag(body, "startsAtLogin");
  s.version = text(body, "version");
  s.curtainOn = flag(body, "curtainOn");
  auto kind = stateNamed(text(body, "state"));
  if (!kind) wrongType("state", "a known state");
  state.state = *kind;
  state.soundAllowed = flag(body, "soundAllowed");
  const std::string desktop = text(body, "desktop");
  if (desktop == "x11") state.desktop = Desktop::x11;
  else if (desktop == "simulatedMac") state.desktop = Desktop::simulatedMac;
  else wrongType("desktop", "a known desktop");
  return state;
}

// A missing host is written as null, which `decodePairing` reads back as no host.
json encodePairing(const PairingInfo& info) {
  return {{"macName", info.macName},       {"host", optionalJson(info.host)}, {"port", info.port},
          {"fingerprint", info.fingerprint}, {"qrText", info.qrText},         {"pairedCount", info.pairedCount}};
}

PairingInfo decodePairing(const json& body) {
  if (!body.is_object()) throw ControlError("The pairing info is not an object.");
  PairingInfo info;
  info.macName = text(body, "macName");
  info.host = optionalText(body, "host");
  // The range check has to come before the narrowing: cast directly, 70000 would turn into port
  // 4464.
  info.port = static_cast<std::uint16_t>(whole(body, "port", 0, 65535));
  info.fingerprint = text(body, "fingerprint");
  info.qrText = text(body, "qrText");
  info.pairedCount = static_cast<int>(whole(body, "pairedCount", 0, std::numeric_limits<int>::max()));
  return info;
}

// Indexes the table without a check, so the value must be a declared enumerator; the lookups by
// name return none for an unknown name instead.
const char* actionName(Action action) { return actionNames[static_cast<std::size_t>(action)]; }
std::optional<Action> actionNamed(std::string_view name) { return named<Action>(actionNames, name); }
const char* windowName(Window window) { return windowNames[static_cast<std::size_t>(window)]; }
std::optional<Window> windowNamed(std::string_view name) { return named<Window>(windowNames, name); }
const char* stateText(HelperSnapshot::State state) { return stateNames[static_cast<std::size_t>(state)]; }
std::optional<HelperSnapshot::State> stateNamed(std::string_view name) {
  return named<HelperSnapshot::State>(stateNames, name);
}

// `text` may hold invalid UTF-8, since `encodeFrame` replaces the bad bytes when the message is
// written.
Message errorMessage(std::int64_t id, const std::string& text) {
  return Message{type::error, id, {{"message", text}}};
}

}  // namespace ambrix::control
