// Reading a simulated Mac from a scenario (the format is described in SCENARIO.md).

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "common/AtomicFile.hpp"
#include "common/Base64.hpp"

namespace ambrix {

namespace {

using nlohmann::json;

// A place in the scenario, for error messages: "apps[2].windows[0].frame".
class Reader {
 public:
  // Holds a reference to the JSON, not a copy, so the document must outlive this Reader and those
  // made from it by at(). Each child gets its own copy of the origin and the longer path, so
  // fail() needs no link to the parent.
  Reader(const json& value, std::string origin, std::string path = "")
      : value_(value), origin_(std::move(origin)), path_(std::move(path)) {}

  const json& value() const { return value_; }
  const std::string& path() const { return path_; }

  // Being noreturn, this can end a function that would otherwise need a return value, as in
  // readPolicy and readDefault. A bad pid in the second app reads like "test.json: apps[1].pid:
  // expected a whole number".
  [[noreturn]] void fail(const std::string& problem) const {
    throw ScenarioError(origin_ + ": " + (path_.empty() ? std::string("top level") : path_) + ": " + problem);
  }

  // Leaves out the dot at the top level: "apps" from the root, then "apps[1].pid" below an array
  // item. For a missing key value_.at() throws the JSON library's own exception, which has no
  // scenario path in it, so callers test has() first or know that the key is there.
  Reader at(const std::string& key) const {
    return Reader(value_.at(key), origin_, path_.empty() ? key : path_ + "." + key);
  }
  Reader at(std::size_t index) const {
    return Reader(value_.at(index), origin_, path_ + "[" + std::to_string(index) + "]");
  }
  // An explicit null counts as present; readers that treat null like a missing key ask isNull() as
  // well.
  bool has(const std::string& key) const { return value_.is_object() && value_.contains(key); }
  bool isNull(const std::string& key) const { return has(key) && value_.at(key).is_null(); }

  // Checks that this is an object with only these keys (a misspelt key would otherwise be
  // silently ignored).
  void object(std::initializer_list<const char*> keys) const {
    if (!value_.is_object()) fail("expected an object");
    std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& item : value_.items())
      if (!known.count(item.key())) fail("unknown key \"" + item.key() + "\"");
  }

  std::vector<Reader> array() const {
    if (!value_.is_array()) fail("expected an array");
    std::vector<Reader> items;
    for (std::size_t i = 0; i < value_.size(); ++i) items.push_back(at(i));
    return items;
  }

  std::string text() const {
    if (!value_.is_string()) fail("expected a string");
    return value_.get<std::string>();
  }
  bool boolean() const {
    if (!value_.is_boolean()) fail("expected true or false");
    return value_.get<bool>();
  }
  double number() const {
    if (!value_.is_number()) fail("expected a number");
    double v = value_.get<double>();
    // A json value built in code, as fromScenarioJson() may receive, can hold infinity or NaN. NaN
    // compares false with both bounds, so without this test it would pass number(min, max).
    if (!std::isfinite(v)) fail("expected a finite number");
    return v;
  }
  double number(double min, double max) const {
    double v = number();
    if (v < min || v > max) fail("expected a number from " + format(min) + " to " + format(max));
    return v;
  }
  // Both bounds are included. The test is on the JSON type, so 3 passes and 3.0 fails although
  // they are equal.
  std::int64_t integer(std::int64_t min = std::numeric_limits<std::int32_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int32_t>::max()) const {
    if (!value_.is_number_integer()) fail("expected a whole number");
    // A number above INT64_MAX is kept as unsigned and would wrap when read as signed:
    // 18446744073709551615 would become -1 and might pass the range check. Capped at INT64_MAX it
    // stays large, so a smaller max rejects it.
    std::int64_t v = value_.is_number_unsigned() && value_.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                         ? INT64_MAX
                         : value_.get<std::int64_t>();
    if (v < min || v > max) fail("expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return v;
  }
  // Both lengths run from 0 to 1,000,000. A bad one is reported at its own index, such as
  // "minSize[1]", because at() extends the path.
  Size size() const {
    if (!value_.is_array() || value_.size() != 2) fail("expected [width, height]");
    Size s{at(0).number(0, 1e6), at(1).number(0, 1e6)};
    return s;
  }
  Point point() const {
    if (!value_.is_array() || value_.size() != 2) fail("expected [x, y]");
    return Point{at(0).number(-1e6, 1e6), at(1).number(-1e6, 1e6)};
  }
  Rect rect() const {
    // The length must be known to be 2 before value_[0] and value_[1] are read, so the order of
    // these tests matters. The lengths and ranges of the inner arrays are left to point() and
    // size(), whose messages then name frame[0] or frame[1].
    if (!value_.is_array() || value_.size() != 2 || !value_[0].is_array() || !value_[1].is_array())
      fail("expected [[x, y], [width, height]]");
    return Rect(at(0).point(), at(1).size());
  }

  // Null and a missing key give the same result. Where the two must differ, the caller tests has()
  // first, as readWindow does for "subrole".
  std::optional<std::string> optionalText(const std::string& key) const {
    if (!has(key) || isNull(key)) return std::nullopt;
    return at(key).text();
  }
  // Only a missing key takes the fallback; null goes on to boolean() and fails.
  bool flag(const std::string& key, bool fallback) const { return has(key) ? at(key).boolean() : fallback; }

 private:
  // std::to_string writes six decimals: 0.25 becomes "0.250000" and is cut to "0.25", while 24000
  // goes from "24000.000000" through "24000." to "24000". The decimal point stops the trimming, so
  // zeros of the whole part stay.
  static std::string format(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }

  const json& value_;
  std::string origin_;
  std::string path_;
};

std::shared_ptr<const RGBAImage> readIcon(const Reader& r) {
  r.object({"color", "size"});
  if (!r.has("color")) r.fail("an icon needs a \"color\"");
  Reader color = r.at("color");
  if (!color.value().is_array() || (color.value().size() != 3 && color.value().size() != 4))
    color.fail("expected [red, green, blue] or [red, green, blue, alpha]");
  // Alpha starts at 255, so three numbers give an opaque colour; the loop below replaces it when
  // there is a fourth.
  std::uint8_t c[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < color.value().size(); ++i) c[i] = static_cast<std::uint8_t>(color.at(i).integer(0, 255));
  int size = r.has("size") ? static_cast<int>(r.at("size").integer(1, 1024)) : 32;
  return solidIcon(size, c[0], c[1], c[2], c[3]);
}

SimulatedWindow readWindow(const Reader& r) {
  r.object({"number", "title", "subrole", "minimized", "frame", "movable", "resizable", "minSize", "maxSize",
            "sizeIncrement", "positionReadable", "sizeReadable", "windowNumberFails"});
  SimulatedWindow w;
  if (!r.has("number")) r.fail("a window needs a \"number\"");
  // Zero is accepted and may repeat; readApp checks that the other numbers are unique within the
  // app. The range ends at the largest 32-bit unsigned value, so the cast loses nothing.
  w.number = static_cast<std::uint32_t>(r.at("number").integer(0, std::numeric_limits<std::uint32_t>::max()));
  w.title = r.optionalText("title");
  // A missing key keeps the default of SimulatedWindow while null clears it, hence the test that
  // the title does without.
  if (r.has("subrole")) w.subrole = r.optionalText("subrole");
  w.minimized = r.flag("minimized", false);
  if (r.has("frame")) w.frame = r.at("frame").rect();
  w.positionSettable = r.flag("movable", true);
  w.sizeSettable = r.flag("resizable", true);
  if (r.has("minSize")) w.minSize = r.at("minSize").size();
  if (r.has("maxSize")) w.maxSize = r.at("maxSize").size();
  // One side is enough to fail: minSize [400, 100] with maxSize [300, 200] is rejected for its
  // width although the height fits. Equal sizes pass, and a limit given alone is not compared.
  if (w.minSize && w.maxSize && (w.minSize->width > w.maxSize->width || w.minSize->height > w.maxSize->height))
    r.fail("minSize is larger than maxSize");
  if (r.has("sizeIncrement")) w.sizeIncrement = r.at("sizeIncrement").size();
  w.positionReadable = r.flag("positionReadable", true);
  w.sizeReadable = r.flag("sizeReadable", true);
  w.windowNumberFails = r.flag("windowNumberFails", false);
  return w;
}

// Reads an item and, by calling itself, everything below it. readApp starts each menu at depth 0,
// so depths 0 to 16 are accepted and 17 fails, which bounds the recursion whatever the input.
SimulatedMenuItem readMenuItem(const Reader& r, int depth) {
  if (depth > 16) r.fail("menus nest too deeply");
  r.object({"title", "enabled", "mark", "shortcut", "modifiers", "glyph", "virtualKey", "items", "separator",
            "pressResult", "batchReadFails"});
  SimulatedMenuItem item;
  // A separator is an item with no field filled in. "separator": false is the same as leaving the
  // key out, so a title is then required.
  if (r.flag("separator", false)) {
    if (r.has("title") || r.has("items") || r.has("shortcut")) r.fail("a separator has no title, items or shortcut");
    return item;
  }
  if (!r.has("title")) r.fail("a menu item needs a \"title\" (or \"separator\": true)");
  item.title = r.at("title").text();
  item.enabled = r.flag("enabled", true);
  item.mark = r.optionalText("mark");
  item.cmdChar = r.optionalText("shortcut");
  if (r.has("modifiers")) item.cmdModifiers = r.at("modifiers").integer(0, 255);
  if (r.has("glyph")) item.cmdGlyph = r.at("glyph").integer(0, 0xFFFF);
  if (r.has("virtualKey")) item.cmdVirtualKey = r.at("virtualKey").integer(0, 0xFFFF);
  if (r.has("pressResult")) item.pressResult = static_cast<AXError>(r.at("pressResult").integer());
  item.batchReadFails = r.flag("batchReadFails", false);
  // The children are complete before they are moved into the item. An empty array still assigns an
  // empty list, whereas without the key submenu is not touched.
  if (r.has("items")) {
    std::vector<SimulatedMenuItem> children;
    for (const auto& child : r.at("items").array()) children.push_back(readMenuItem(child, depth + 1));
    item.submenu = std::move(children);
  }
  return item;
}

// Names must match exactly, case included. An unknown one is an error and does not fall back to
// the default policy.
ActivationPolicy readPolicy(const Reader& r) {
  std::string policy = r.text();
  if (policy == "regular") return ActivationPolicy::regular;
  if (policy == "accessory") return ActivationPolicy::accessory;
  if (policy == "prohibited") return ActivationPolicy::prohibited;
  r.fail("expected \"regular\", \"accessory\" or \"prohibited\"");
}

// Checks what can be judged within one app; whether its pid is unique is left to readScenario,
// which sees all the apps.
SimulatedApplication readApp(const Reader& r) {
  r.object({"pid", "bundleID", "name", "policy", "hidden", "terminated", "bundlePath", "executablePath", "icon",
            "windows", "focusedWindow", "menuBar", "enhancedUserInterface", "callDelay", "refusesHide",
            "refusesTerminate", "asksBeforeQuitting", "refusesActivation", "ignoresActivation"});
  if (!r.has("pid")) r.fail("an app needs a \"pid\"");
  SimulatedApplication app;
  app.pid = static_cast<pid_t>(r.at("pid").integer(1, std::numeric_limits<std::int32_t>::max()));
  app.bundleIdentifier = r.optionalText("bundleID");
  app.localizedName = r.optionalText("name");
  if (r.has("policy")) app.activationPolicy = readPolicy(r.at("policy"));
  app.hidden = r.flag("hidden", false);
  app.terminated = r.flag("terminated", false);
  // A path is used as given, null leaves the field at its default, and only a missing key derives
  // it from the name. The name "Demo" gives /Applications/Demo.app here and
  // /Applications/Demo.app/Contents/MacOS/Demo for the executable below.
  if (r.has("bundlePath")) {
    if (auto path = r.optionalText("bundlePath")) app.bundlePath = *path;
  } else if (app.localizedName) {
    app.bundlePath = std::filesystem::path("/Applications") / (*app.localizedName + ".app");
  }
  // Has to follow the bundle path, since the derived value is built on it, whether that path was
  // given or derived itself.
  if (r.has("executablePath")) {
    if (auto path = r.optionalText("executablePath")) app.executablePath = *path;
  } else if (app.bundlePath && app.localizedName) {
    app.executablePath = *app.bundlePath / "Contents/MacOS" / *app.localizedName;
  }
  if (r.has("icon") && !r.isNull("icon")) app.icon = readIcon(r.at("icon"));
  // The nonzero window numbers seen so far. Zero is left out, so several windows may have it, and
  // for the same reason "focusedWindow" cannot be 0.
  std::set<std::uint32_t> numbers;
  if (r.has("windows"))
    for (const auto& w : r.at("windows").array()) {
      app.windows.push_back(readWindow(w));
      if (app.windows.back().number != 0 && !numbers.insert(app.windows.back().number).second)
        w.at("number").fail("window number " + std::to_string(app.windows.back().number) + " is used twice");
    }
  // The windows must be read by now, because the number is looked up among them. In an app without
  // windows any number fails here.
  if (r.has("focusedWindow") && !r.isNull("focusedWindow")) {
    auto number = static_cast<std::uint32_t>(r.at("focusedWindow").integer(0, std::numeric_limits<std::uint32_t>::max()));
    if (!numbers.count(number)) r.at("focusedWindow").fail("no window of this app has number " + std::to_string(number));
    app.focusedWindow = number;
  }
  // Null is treated like a missing key, while an empty array assigns a menu bar without menus.
  if (r.has("menuBar") && !r.isNull("menuBar")) {
    std::vector<SimulatedMenuItem> menus;
    for (const auto& menu : r.at("menuBar").array()) menus.push_back(readMenuItem(menu, 0));
    app.menuBar = std::move(menus);
  }
  if (r.has("enhancedUserInterface") && !r.isNull("enhancedUserInterface"))
    app.enhancedUserInterface = r.at("enhancedUserInterface").boolean();
  if (r.has("callDelay")) app.callDelay = r.at("callDelay").number(0, 60);
  app.refusesHide = r.flag("refusesHide", false);
  app.refusesTerminate = r.flag("refusesTerminate", false);
  app.asksBeforeQuitting = r.flag("asksBeforeQuitting", false);
  app.refusesActivation = r.flag("refusesActivation", false);
  app.ignoresActivation = r.flag("ignoresActivation", false);
  return app;
}

SimulatedSoundFormat readFormat(const Reader& r) {
  r.object({"sample", "nonInterleaved", "channels", "sampleRate", "notLinearPCM"});
  SimulatedSoundFormat format;
  if (r.has("sample")) {
    std::string sample = r.at("sample").text();
    if (sample == "float32") format.sample = SimulatedSoundFormat::Sample::float32;
    else if (sample == "float64") format.sample = SimulatedSoundFormat::Sample::float64;
    else if (sample == "int16") format.sample = SimulatedSoundFormat::Sample::int16;
    else if (sample == "int32") format.sample = SimulatedSoundFormat::Sample::int32;
    else r.at("sample").fail("expected \"float32\", \"float64\", \"int16\" or \"int32\"");
  }
  format.nonInterleaved = r.flag("nonInterleaved", true);
  // Zero is allowed here and for the rate: SimulatedSoundFormat::description() then takes the
  // value from the stream's configuration.
  if (r.has("channels")) format.channels = static_cast<int>(r.at("channels").integer(0, 32));
  if (r.has("sampleRate")) format.sampleRate = r.at("sampleRate").number(0, 768000);
  format.notLinearPCM = r.flag("notLinearPCM", false);
  return format;
}

SoundSource readSound(const Reader& r, const std::filesystem::path& base) {
  // Text is handled before r.object(), which would reject it with a message that says nothing of
  // "silence".
  if (r.value().is_string()) {
    if (r.text() == "silence") return SoundSource::silence();
    r.fail("expected \"silence\" or an object with \"tone\" or \"wav\"");
  }
  r.object({"tone", "amplitude", "wav"});
  if (r.has("wav")) {
    if (r.has("tone")) r.fail("give either \"tone\" or \"wav\"");
    std::filesystem::path path = r.at("wav").text();
    // A relative path counts from base: the scenario's folder when it was read from a file, the
    // current directory when it came as text or JSON. "a.wav" in /work/test.json is therefore
    // /work/a.wav.
    if (path.is_relative()) path = base / path;
    // wavFile() is given only the path, so a runtime_error from it is turned into a ScenarioError
    // that names the "wav" entry.
    try {
      return SoundSource::wavFile(path);
    } catch (const std::runtime_error& error) {
      r.at("wav").fail(error.what());
    }
  }
  // An object with neither key is valid and gives a tone of 440 at amplitude 0.25.
  double frequency = r.has("tone") ? r.at("tone").number(0, 24000) : 440;
  double amplitude = r.has("amplitude") ? r.at("amplitude").number(0, 1) : 0.25;
  return SoundSource::tone(frequency, amplitude);
}

SimulatedControl readControl(const Reader& r, bool isMute) {
  if (r.value().is_number() || r.value().is_boolean()) {
    // The short form, which makes a settable control. true counts as 1, and a number must lie from
    // 0 to 1. For a mute anything but 0 becomes 1, so 0.3 is stored as 1; for a volume it stays
    // 0.3.
    float value = r.value().is_boolean() ? (r.boolean() ? 1.0f : 0.0f) : static_cast<float>(r.number(0, 1));
    return SimulatedControl{true, isMute ? (value != 0 ? 1.0f : 0.0f) : value};
  }
  r.object({"settable", "value"});
  SimulatedControl control;
  control.settable = r.flag("settable", true);
  if (r.has("value")) {
    Reader v = r.at("value");
    control.value = v.value().is_boolean() ? (v.boolean() ? 1.0f : 0.0f) : static_cast<float>(v.number(0, 1));
  }
  return control;
}

SimulatedOutputDevice readDevice(const Reader& r) {
  r.object({"id", "name", "mute", "volumes", "writeStatus"});
  if (!r.has("id")) r.fail("a device needs an \"id\"");
  SimulatedOutputDevice device;
  // Ids start at 2: "defaultOutput" uses 0 for no device, and Core Audio keeps 1 for the system
  // object.
  device.id = static_cast<AudioObjectID>(r.at("id").integer(2, std::numeric_limits<std::uint32_t>::max()));
  if (r.has("name")) device.name = r.at("name").text();
  if (r.has("mute") && !r.isNull("mute")) device.mute = readControl(r.at("mute"), true);
  if (r.has("volumes")) {
    Reader volumes = r.at("volumes");
    if (!volumes.value().is_object()) volumes.fail("expected an object from element number to volume");
    for (const auto& item : volumes.value().items()) {
      Reader v = volumes.at(item.key());
      // JSON keys are text, so the element number has to be parsed. stoul stops at the first
      // character it cannot use: "1x" gives 1 with used at 1, but the key has 2 characters, so it
      // is rejected. A key without a number throws, which the handler turns into used = 0. "1" and
      // "01" share one entry, and the one read later wins.
      std::size_t used = 0;
      unsigned long element = 0;
      try {
        element = std::stoul(item.key(), &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // unsigned long has 64 bits on macOS, so the range is tested before the cast; otherwise
      // 4294967297 would become element 1.
      if (used == 0 || used != item.key().size() || element > 0xFFFFFFFFul) v.fail("the key must be an element number");
      device.volumes[static_cast<std::uint32_t>(element)] = readControl(v, false);
    }
  }
  if (r.has("writeStatus")) device.writeStatus = static_cast<OSStatus>(r.at("writeStatus").integer());
  return device;
}

DefaultsValue readDefault(const Reader& r) {
  const json& v = r.value();
  // The order of the tests decides the stored type. is_number() is true for whole numbers too, so
  // they are taken first: 3 is stored as an integer and 3.0 as a double. Null, arrays and an
  // object with neither key reach the error at the end.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return r.integer(INT64_MIN, INT64_MAX);
  if (v.is_number()) return r.number();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    r.object({"data", "json"});
    if (r.has("data")) {
      auto bytes = Base64::decode(r.at("data").text());
      if (!bytes) r.at("data").fail("not Base64");
      return DefaultsData(bytes->begin(), bytes->end());
    }
    if (r.has("json")) {
      // dump() without arguments writes compact text, so {"json": {"a": 1}} is stored as the 7
      // bytes {"a":1}, whatever the spacing in the scenario.
      std::string text = r.at("json").value().dump();
      return DefaultsData(text.begin(), text.end());
    }
  }
  r.fail("expected true/false, a number, a string, {\"data\": Base64} or {\"json\": value}");
}

LoginItemStatus readLoginStatus(const Reader& r) {
  std::string s = r.text();
  if (s == "notRegistered") return LoginItemStatus::notRegistered;
  if (s == "enabled") return LoginItemStatus::enabled;
  if (s == "requiresApproval") return LoginItemStatus::requiresApproval;
  if (s == "notFound") return LoginItemStatus::notFound;
  r.fail("expected \"notRegistered\", \"enabled\", \"requiresApproval\" or \"notFound\"");
}

// Feeds the builder section by section and builds last. A missing section makes no builder call,
// so the builder's own defaults stand, while an empty "accessibility" does make its calls, with
// the fallbacks written here. Checks across entries, such as unique pids and device ids, are made
// here because the readers above see one entry at a time. The first error throws, so a partly read
// Mac is not returned.
std::unique_ptr<SimulatedMac> readScenario(const json& scenario, const std::string& origin,
                                           const std::filesystem::path& base) {
  Reader top(scenario, origin);
  top.object({"description", "displays", "accessibility", "helper", "hostName", "frontmost", "apps",
              "screenCapture", "sound", "audio", "userDefaults", "loginItem"});
  SimulatedMac::Builder builder;

  if (top.has("displays")) {
    // A ScenarioError already carries its message, so it is caught first and passed on unchanged.
    // Other exceptions get the origin and "displays" put in front.
    try {
      builder.displays(std::shared_ptr<SimulatedDisplays>(SimulatedDisplays::fromJson(scenario.at("displays"))));
    } catch (const ScenarioError&) {
      throw;
    } catch (const std::exception& error) {
      top.at("displays").fail(error.what());
    }
  }

  if (top.has("accessibility")) {
    Reader a = top.at("accessibility");
    a.object({"trusted", "promptGrants"});
    builder.trusted(a.flag("trusted", true));
    builder.promptGrants(a.flag("promptGrants", false));
  }

  if (top.has("helper")) {
    Reader h = top.at("helper");
    h.object({"pid", "bundleID", "bundlePath", "version", "listed"});
    // Missing keys keep the defaults of SimulatedHelperProcess, so a scenario can change the pid
    // alone. For "bundleID" null differs from missing: it clears the identifier.
    SimulatedHelperProcess helper;
    if (h.has("pid")) helper.pid = static_cast<pid_t>(h.at("pid").integer(1, std::numeric_limits<std::int32_t>::max()));
    if (h.has("bundleID")) helper.bundleIdentifier = h.optionalText("bundleID");
    if (h.has("bundlePath")) helper.bundlePath = h.at("bundlePath").text();
    if (h.has("version")) {
      // Anything but text counts as no version, as a bundle with a wrong entry would.
      if (h.at("version").value().is_string())
        helper.info["CFBundleShortVersionString"] = h.at("version").text();
      else
        helper.info.erase("CFBundleShortVersionString");
    }
    helper.listed = h.flag("listed", true);
    builder.helper(helper);
  }

  // Null reaches the builder as no host name, whereas a missing key leaves the builder's default.
  if (top.has("hostName")) builder.hostName(top.optionalText("hostName"));

  // The apps are held back from the builder until "frontmost" has been looked up among them.
  std::vector<SimulatedApplication> apps;
  std::set<pid_t> pids;
  if (top.has("apps"))
    for (const auto& a : top.at("apps").array()) {
      apps.push_back(readApp(a));
      if (!pids.insert(apps.back().pid).second)
        a.at("pid").fail("pid " + std::to_string(apps.back().pid) + " is used twice");
    }

  if (top.has("frontmost")) {
    Reader f = top.at("frontmost");
    if (f.value().is_null()) {
      builder.frontmost(std::nullopt);
    } else if (f.value().is_string()) {
      std::string wanted = f.text();
      // The whole list is searched, so if several apps share the identifier the last one is
      // chosen. An app without an identifier cannot match, as an empty optional never equals a
      // string.
      std::optional<pid_t> pid;
      for (const auto& app : apps)
        if (app.bundleIdentifier == wanted) pid = app.pid;
      if (!pid) f.fail("no app has bundle identifier \"" + wanted + "\"");
      builder.frontmost(pid);
    } else {
      auto pid = static_cast<pid_t>(f.integer(1, std::numeric_limits<std::int32_t>::max()));
      if (!pids.count(pid)) f.fail("no app has pid " + std::to_string(pid));
      builder.frontmost(pid);
    }
  }
  // Has to stay below the lookup of "frontmost": once an app is moved from, its identifier can no
  // longer be compared.
  for (auto& app : apps) builder.app(std::move(app));

  if (top.has("screenCapture")) {
    Reader c = top.at("screenCapture");
    c.object({"granted", "requestGrants", "framesPerBuffer", "pace", "format", "displays"});
    SimulatedCaptureOptions options;
    options.accessGranted = c.flag("granted", true);
    options.requestGrants = c.flag("requestGrants", false);
    if (c.has("framesPerBuffer")) options.framesPerBuffer = c.at("framesPerBuffer").integer(1, 1 << 20);
    // At 0 startCapture() makes no thread, and sound comes only from deliver(). Above 0 it
    // stretches the real time between buffers: at 2, an interval of 10 ms becomes 20 ms.
    if (c.has("pace")) options.pace = c.at("pace").number(0, 1000);
    if (c.has("format")) options.format = readFormat(c.at("format"));
    if (c.has("displays")) {
      std::vector<ShareableDisplay> displays;
      for (const auto& d : c.at("displays").array()) {
        d.object({"id", "size"});
        if (!d.has("id")) d.fail("a display needs an \"id\"");
        ShareableDisplay display;
        display.displayID = static_cast<std::uint32_t>(d.at("id").integer(1, std::numeric_limits<std::uint32_t>::max()));
        // A size may have a fraction, but the display holds whole numbers and the cast cuts it:
        // 1512.5 becomes 1512.
        if (d.has("size")) {
          Size s = d.at("size").size();
          display.width = static_cast<int>(s.width);
          display.height = static_cast<int>(s.height);
        }
        displays.push_back(display);
      }
      // Once set, even to an empty list, this keeps getShareableContent() from asking the display
      // provider.
      options.displays = std::move(displays);
    }
    builder.screenCapture(std::move(options));
  }

  if (top.has("sound")) builder.soundSource(readSound(top.at("sound"), base));

  if (top.has("audio")) {
    Reader a = top.at("audio");
    a.object({"devices", "defaultOutput"});
    // Collected while the devices are read, so that "defaultOutput" can be checked whichever key
    // comes first in the JSON.
    std::set<AudioObjectID> ids;
    if (a.has("devices"))
      for (const auto& d : a.at("devices").array()) {
        SimulatedOutputDevice device = readDevice(d);
        if (!ids.insert(device.id).second) d.at("id").fail("device " + std::to_string(device.id) + " is listed twice");
        builder.outputDevice(std::move(device));
      }
    if (a.has("defaultOutput")) {
      Reader d = a.at("defaultOutput");
      // Null and 0 both mean no default device and skip the lookup. Another id must be among the
      // devices above, so it fails when none are listed.
      AudioObjectID id = d.value().is_null() ? 0 : static_cast<AudioObjectID>(d.integer(0, std::numeric_limits<std::uint32_t>::max()));
      if (id != 0 && !ids.count(id)) d.fail("no device has id " + std::to_string(id));
      builder.defaultOutputDevice(id);
    }
  }

  if (top.has("userDefaults")) {
    Reader d = top.at("userDefaults");
    if (!d.value().is_object()) d.fail("expected an object");
    // The keys are free names, so they are not checked with object(); only the values are.
    for (const auto& item : d.value().items()) builder.userDefault(item.key(), readDefault(d.at(item.key())));
  }

  if (top.has("loginItem")) {
    Reader l = top.at("loginItem");
    l.object({"status", "failure"});
    // Without "status" the item counts as notRegistered, so a section may give just "failure".
    builder.loginItem(l.has("status") ? readLoginStatus(l.at("status")) : LoginItemStatus::notRegistered,
                      l.optionalText("failure"));
  }

  return builder.build();
}

}  // namespace

// The path is used twice: whole, as the origin in messages, and its parent folder as the base for
// relative sound files.
std::unique_ptr<SimulatedMac> SimulatedMac::fromScenario(const std::filesystem::path& path) {
  auto text = readFile(path, ReadRules{.followLinks = true});  // the user's own file, maybe a link
  if (!text) throw ScenarioError(path.string() + ": cannot be read");
  json scenario;
  try {
    scenario = json::parse(*text);
  } catch (const json::parse_error& error) {
    throw ScenarioError(path.string() + ": not valid JSON (" + error.what() + ")");
  }
  return readScenario(scenario, path.string(), path.parent_path());
}

// Text has no folder of its own, so relative sound files are looked for in the current directory
// at the time of the call. The origin appears only in messages.
std::unique_ptr<SimulatedMac> SimulatedMac::fromScenarioText(const std::string& text, const std::string& origin) {
  json scenario;
  try {
    scenario = json::parse(text);
  } catch (const json::parse_error& error) {
    throw ScenarioError(origin + ": not valid JSON (" + error.what() + ")");
  }
  return readScenario(scenario, origin, std::filesystem::current_path());
}

// The caller's json is borrowed for this call: the Readers that refer to it are gone when
// readScenario() returns.
std::unique_ptr<SimulatedMac> SimulatedMac::fromScenarioJson(const nlohmann::json& scenario, const std::string& origin) {
  return readScenario(scenario, origin, std::filesystem::current_path());
}

}  // namespace ambrix
