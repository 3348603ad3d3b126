/*
 * Turns the list of moved windows into JSON text and back, and keeps that text in one file. Saving
 * runs the list through encodeMovedWindows into an atomic write; loading reads the text and has
 * decodeMovedWindows check it element by element. Decoding is all or nothing: one bad record
 * rejects the whole list, and load then gives an empty one. The store holds no list of its own, so
 * each save must be given the complete list, not just what changed.
 */
#include "AmbrixHelper/windows/MovedWindowStore.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "AmbrixHelper/windows/StateFileJson.hpp"
#include "common/PrivateFolder.hpp"
#include "common/AtomicFile.hpp"

namespace ambrix {
namespace {

using Json = nlohmann::ordered_json;  // keys stay in field order

// Null means the key is absent; a key present with JSON null still gives a pointer. The pointer
// leads into `object`, so it is good only while that document lives.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Reads both halves of a frame. For the size half, x carries the width and y the height.
std::optional<Point> pairOf(const Json& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  auto first = StateFileJson::asDouble(value[0]), second = StateFileJson::asDouble(value[1]);
  if (!first || !second) return std::nullopt;
  return Point{*first, *second};
}

std::optional<MovedWindow> decodeWindow(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const Json *windowID = member(object, "windowID"), *pid = member(object, "pid"),
             *appName = member(object, "appName"), *frame = member(object, "originalFrame"),
             *displayID = member(object, "displayID"), *fit = member(object, "fit"),
             *session = member(object, "sessionID");
  if (!windowID || !pid || !appName || !frame || !displayID || !fit) return std::nullopt;

  MovedWindow window;
  // Out-of-range numbers are refused, not wrapped: a windowID of -1 or 4294967296 rejects the
  // record.
  auto windowNumber = StateFileJson::asInteger<std::uint32_t>(*windowID);
  auto processID = StateFileJson::asInteger<std::int32_t>(*pid);
  auto display = StateFileJson::asInteger<std::uint32_t>(*displayID);
  // The types are checked before any get below, because get throws on a mismatched type while this
  // function reports failure by returning nullopt.
  if (!windowNumber || !processID || !display || !appName->is_string() || !fit->is_boolean()) return std::nullopt;
  if (!frame->is_array() || frame->size() != 2) return std::nullopt;
  auto origin = pairOf((*frame)[0]), size = pairOf((*frame)[1]);
  if (!origin || !size) return std::nullopt;
  // A frame no window could have had (1e308, a negative size) would put it off every screen.
  if (!StateFileJson::isPlausibleFrame(origin->x, origin->y, size->x, size->y)) return std::nullopt;
  // A missing session and a null one both mean none, but text that does not parse as a UUID
  // rejects the record.
  if (session != nullptr && !session->is_null()) {
    if (!session->is_string()) return std::nullopt;
    window.sessionID = Uuid::parse(session->get<std::string>());
    if (!window.sessionID) return std::nullopt;
  }
  window.windowID = *windowNumber;
  window.pid = *processID;
  window.appName = appName->get<std::string>();
  window.originalFrame = Rect(*origin, Size{size->x, size->y});
  window.displayID = *display;
  window.fit = fit->get<bool>();
  return window;
}

}  // namespace

std::string encodeMovedWindows(const std::vector<MovedWindow>& windows) {
  Json list = Json::array();
  for (const auto& window : windows) {
    const Rect& frame = window.originalFrame;
    // nlohmann reads a braced list as an object only when each element is a pair starting with a
    // string. The frame's inner pairs start with numbers, so they become arrays: origin (0, 25)
    // and size 800 by 600 give [[0,25],[800,600]].
    Json object = {
        {"windowID", window.windowID},
        {"pid", window.pid},
        {"appName", window.appName},
        {"originalFrame",
         {{StateFileJson::number<Json>(frame.origin.x), StateFileJson::number<Json>(frame.origin.y)},
          {StateFileJson::number<Json>(frame.size.width), StateFileJson::number<Json>(frame.size.height)}}},
        {"displayID", window.displayID},
        {"fit", window.fit},
    };
    if (window.sessionID) object["sessionID"] = window.sessionID->text();
    list.push_back(std::move(object));
  }
  // An app name may hold invalid UTF-8, on which dump throws by default; `replace` writes a
  // substitute character instead.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<MovedWindow>> decodeMovedWindows(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no array and so leaves
  // by the next line. The text [] is valid and gives an empty list, not nullopt.
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_array()) return std::nullopt;
  std::vector<MovedWindow> windows;
  windows.reserve(document.size());
  for (const auto& object : document) {
    auto window = decodeWindow(object);
    if (!window) return std::nullopt;
    windows.push_back(std::move(*window));
  }
  return windows;
}

std::vector<MovedWindow> MovedWindowStore::load() const {
  removeLeftoverTemporaries(url_);
  auto text = readFile(url_);
  if (!text) return {};
  return decodeMovedWindows(*text).value_or(std::vector<MovedWindow>{});
}

void MovedWindowStore::save(const std::vector<MovedWindow>& windows) const {
  if (windows.empty()) {
    // The error_code overload keeps a failed removal from throwing; a file that is already absent
    // is not an error.
    std::error_code ignored;
    std::filesystem::remove(url_, ignored);
    return;
  }
  try {
    // The folder has to exist before the file can be written into it.
    createPrivateFolder(url_.parent_path());
    writeFileAtomically(url_, encodeMovedWindows(windows));
  } catch (const std::exception& error) {
    log_->write(std::string("Ambrix Helper: could not save moved windows: ") + error.what());
  }
}

}  // namespace ambrix
