/*
 * Keeps a layout book in memory and mirrors it to a JSON file. Loading decodes the file or starts
 * with an empty book; remembering a frame changes the book and saves only if something changed,
 * and each save encodes the whole book again. Decoding is all or nothing: one bad entry rejects
 * the entire text. The encoder and decoder share key names and the date form, so a change to one
 * needs the same change in the other.
 */
#include "AmbrixHelper/windows/LayoutStore.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <system_error>

#include "AmbrixHelper/windows/StateFileJson.hpp"
#include "common/PrivateFolder.hpp"
#include "common/AtomicFile.hpp"

namespace ambrix {
namespace {

using nlohmann::json;  // an ordinary json object keeps its keys sorted
using namespace std::chrono;

// decodeEntry() requires each key written here; leaving one out would make the next load start
// with an empty book.
json encodeEntry(const RememberedLayout& entry) {
  return {{"appName", entry.appName},
          {"bundleID", entry.bundleID},
          {"frame",
           {{"height", StateFileJson::number(entry.frame.height)},
            {"width", StateFileJson::number(entry.frame.width)},
            {"x", StateFileJson::number(entry.frame.x)},
            {"y", StateFileJson::number(entry.frame.y)}}},
          {"shape", {{"height", entry.shape.height}, {"width", entry.shape.width}}},
          {"updated", internetDateTime(entry.updated)}};
}

// Gives null for anything that is not an object, so callers can look inside a value without
// checking its type first. The pointer leads into `object` and is valid only as long as that
// lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Checks presence first, then kinds, then ranges, and gives up at the first failure, so no
// half-filled entry gets out.
std::optional<RememberedLayout> decodeEntry(const json& object) {
  auto appName = stringMember(object, "appName");
  auto bundleID = stringMember(object, "bundleID");
  auto updatedText = stringMember(object, "updated");
  const json* frame = member(object, "frame");
  const json* shape = member(object, "shape");
  if (!appName || !bundleID || !updatedText || frame == nullptr || shape == nullptr) return std::nullopt;
  auto updated = parseInternetDateTime(*updatedText);
  if (!updated) return std::nullopt;

  std::optional<double> values[4];
  // This order fixes what each index of `values` means; the RelativeFrame built at the end takes
  // them as x, y, width, height.
  const char* frameKeys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const json* value = member(*frame, frameKeys[i]);
    if (value == nullptr || !(values[i] = StateFileJson::asDouble(*value))) return std::nullopt;
  }
  const json* width = member(*shape, "width");
  const json* height = member(*shape, "height");
  if (width == nullptr || height == nullptr) return std::nullopt;
  auto shapeWidth = StateFileJson::asInteger<std::int64_t>(*width);
  auto shapeHeight = StateFileJson::asInteger<std::int64_t>(*height);
  if (!shapeWidth || !shapeHeight) return std::nullopt;
  // Values layout memory never makes (1e308, a negative width) would place a window off every
  // screen; the entry, and so the file, is damaged.
  for (const auto& value : values)
    if (!StateFileJson::isPlausibleFraction(*value)) return std::nullopt;
  if (!StateFileJson::isPlausibleShapeSide(*shapeWidth) || !StateFileJson::isPlausibleShapeSide(*shapeHeight))
    return std::nullopt;

  return RememberedLayout{std::move(*bundleID), std::move(*appName), DisplayShape{*shapeWidth, *shapeHeight},
                          RelativeFrame{*values[0], *values[1], *values[2], *values[3]}, *updated};
}

// Reads exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Keeps the loop inside the text, so callers may ask for a position near its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // Signs and spaces are refused as well, so "+9" is not read as 9.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string internetDateTime(system_clock::time_point time) {
  // Rounds down to the earlier second, also before 1970: -0.5 s becomes -1, where a plain cast
  // would give 0.
  std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(time).time_since_epoch().count());
  std::tm parts{};
  // gmtime_r gives null when the year does not fit its field; the epoch stands in, so the text can
  // still be parsed.
  if (::gmtime_r(&seconds, &parts) == nullptr) return "1970-01-01T00:00:00Z";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The length is tested first, which makes the fixed positions valid to index: 19 characters of
// date and time, then at least one for the zone.
std::optional<system_clock::time_point> parseInternetDateTime(std::string_view text) {
  // yyyy-mm-ddThh:mm:ss followed by Z or ±hh:mm
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int offsetMinutes = 0;
  // The rest must be the zone and nothing else. With a fraction, "53.5Z" leaves ".5Z", which is
  // neither "Z" nor six characters long, so the text is refused.
  std::string_view zone = text.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    auto zoneHour = digits(zone, 1, 2), zoneMinute = digits(zone, 4, 2);
    if (!zoneHour || !zoneMinute || *zoneHour > 23 || *zoneMinute > 59) return std::nullopt;
    // "+05:30" gives 330 and "-05:30" gives -330.
    offsetMinutes = (*zoneHour * 60 + *zoneMinute) * (zone[0] == '-' ? -1 : 1);
  }
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days the month does not have, such as 30 February.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The text states local time, so the offset is subtracted: 09:26:53+05:30 becomes 03:56:53 UTC.
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offsetMinutes);
}

std::string encodeLayoutBook(const LayoutBook& book) {
  json entries = json::array();
  for (const auto& entry : book.entries) entries.push_back(encodeEntry(entry));
  // The replace handler writes a substitute character for bytes that are not valid UTF-8; the
  // default handler would throw, and one odd app name would stop the save.
  return json{{"entries", std::move(entries)}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<LayoutBook> decodeLayoutBook(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so
  // member() returns null and the next test catches it.
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const json* entries = member(document, "entries");
  if (entries == nullptr || !entries->is_array()) return std::nullopt;
  LayoutBook book;
  for (const auto& object : *entries) {
    auto entry = decodeEntry(object);
    if (!entry) return std::nullopt;
    book.entries.push_back(std::move(*entry));
  }
  return book;
}

LayoutStore LayoutStore::load(std::filesystem::path url, SystemLog& log, Clock now) {
  LayoutBook book;
  removeLeftoverTemporaries(url);
  if (auto text = readFile(url))
    if (auto decoded = decodeLayoutBook(*text)) book = std::move(*decoded);
  // `url` is moved only here, after the calls above have used it.
  return LayoutStore(std::move(url), log, std::move(now), std::move(book));
}

// The folder is made before the file that goes into it. An exception ends here, so callers of
// remember() never see a failed write; the book keeps the change, and the next save that succeeds
// writes it too.
void LayoutStore::save() {
  try {
    createPrivateFolder(url_.parent_path());
    writeFileAtomically(url_, encodeLayoutBook(book_));
  } catch (const std::exception& error) {
    log_->write(std::string("Ambrix Helper: could not save window layouts: ") + error.what());
  }
}

void LayoutStore::remember(const std::string& bundleID, const std::string& appName, const DisplayShape& shape,
                           const RelativeFrame& frame) {
  // NaN compares false with everything, so such a frame would count as moved on every call.
  if (!frame.isFinite()) return;
  // The book returns false for a move within its tolerance, which spares the file a rewrite.
  if (book_.remember(RememberedLayout{bundleID, appName, shape, frame, now_()})) save();
}

void LayoutStore::rememberWindow(const std::string& bundleID, const std::string& appName,
                                 const DisplayShape& shape, const Rect& frame, const Rect& usable) {
  // The fractions computed here still pass the finite check in remember().
  remember(bundleID, appName, shape, relativeFrame(frame, usable));
}

std::vector<LayoutSummary> LayoutStore::listLayouts(const std::set<std::string>& runningBundleIDs,
                                                    std::optional<DisplayShape> shape) const {
  std::vector<LayoutSummary> layouts;
  for (auto& app : summaries()) {
    // lookup() also accepts the nearest shape of the same orientation, so an app can fit a display
    // shape it has no entry for.
    bool fits = !shape || lookup(app.bundleID, *shape).has_value();
    bool running = runningBundleIDs.contains(app.bundleID);
    // The strings are moved out last, because both tests above still read bundleID.
    layouts.push_back({std::move(app.bundleID), std::move(app.appName), running, fits});
  }
  return layouts;
}

}  // namespace ambrix
