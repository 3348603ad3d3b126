#pragma once
// The helper's local control protocol, spoken over a UNIX socket between the running helper, its
// interface process and the terminal commands. A frame is a 4-byte big-endian length and a JSON
// object {"v": 1, "type": text, "id": number, "body": object}. Requests carry an id above 0 and
// are answered with the same id, by a reply of their own type or by "error"; what the helper
// pushes unasked ("state", "pairing", "open") carries id 0. The pairing key travels only in the
// "key" reply to the connection that asked for it.
//
// Pure coding: no sockets, no helper logic, so both ends and the fuzzer can use it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AmbrixHelper/model/HelperSnapshot.hpp"
#include "AmbrixHelper/model/PairingInfo.hpp"

namespace ambrix::control {

inline constexpr int protocolVersion = 1;
// Far above any real message (a state with a hundred devices is a few kilobytes).
inline constexpr std::size_t maxFrameLength = 1u << 20;

// A message that cannot be read or does not fit its type; what() says why, in a sentence fit
// for an "error" reply.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Message {
  std::string type;
  std::int64_t id = 0;
  nlohmann::json body = nlohmann::json::object();
};

// The socket: "ambrix-helper.sock" in $XDG_RUNTIME_DIR (next to the instance lock) when that is
// an absolute path, otherwise "control.sock" in a folder of the system's temporary folder named
// after the user's ID, which the helper makes with mode 0700.
std::filesystem::path defaultSocketPath();

// One whole frame: length prefix and body.
std::vector<std::uint8_t> encodeFrame(const Message& message);
// A frame body into a message. Throws ControlError for anything but a JSON object with a
// supported "v", a text "type", an integer "id" (0 when absent) and an object "body" (empty when
// absent).
Message decodeBody(std::string_view body);

// Cuts a byte stream into frame bodies. A length above maxFrameLength breaks the stream for
// good: nothing after it can be trusted to be a frame boundary.
class FrameReader {
 public:
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The next complete body, or none yet. Throws ControlError once the stream is broken.
  std::optional<std::string> next();
  bool broken() const { return broken_; }
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

// ---- message types ------------------------------------------------------------------------

namespace type {
// Requests.
inline constexpr const char* hello = "hello";      // {"role": "interface" | "command"} -> "welcome"
inline constexpr const char* status = "status";    // -> "state"
inline constexpr const char* pairing = "pairing";  // -> "pairing"
inline constexpr const char* showKey = "showKey";  // -> "key" {"text"}
inline constexpr const char* action = "action";    // {"name", "enabled"?} -> "done"
inline constexpr const char* show = "show";        // {"window"} -> "done"
// Replies and pushes.
inline constexpr const char* welcome = "welcome";  // {"version", "pid", "interfaces": how many are connected}
inline constexpr const char* state = "state";
inline constexpr const char* key = "key";
inline constexpr const char* done = "done";
inline constexpr const char* error = "error";      // {"message"}
inline constexpr const char* open = "open";        // {"window"}
}  // namespace type

// Which texts the interface shows: the simulated Mac keeps the Mac's own wording.
enum class Desktop { simulatedMac, x11 };

// Everything the interface shows besides the pairing card.
struct InterfaceState {
  HelperSnapshot snapshot;
  HelperSnapshot::State state = HelperSnapshot::State::unreachable;
  // One per paired device of the snapshot, in its order ("Last seen 2 hours ago").
  std::vector<std::string> lastSeen;
  // The sound guide's permission: whether the sound capture is allowed.
  bool soundAllowed = false;
  Desktop desktop = Desktop::simulatedMac;
  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

enum class Action {
  showPairing,
  showAccessibility,
  restoreWindows,
  liftCurtain,
  setStartsAtLogin,
  quit,
  resetPairing,
  openAccessibilitySettings,
  openScreenRecordingSettings,
  relaunch,
};

enum class Window { pairing, accessibility, sound, panel };

nlohmann::json encodeState(const InterfaceState& state);
InterfaceState decodeState(const nlohmann::json& body);
nlohmann::json encodePairing(const PairingInfo& info);
PairingInfo decodePairing(const nlohmann::json& body);

const char* actionName(Action action);
std::optional<Action> actionNamed(std::string_view name);
const char* windowName(Window window);
std::optional<Window> windowNamed(std::string_view name);
const char* stateText(HelperSnapshot::State state);
std::optional<HelperSnapshot::State> stateNamed(std::string_view name);

// A message with an "error" body answering request `id`.
Message errorMessage(std::int64_t id, const std::string& text);

}  // namespace ambrix::control
