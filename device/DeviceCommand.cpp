#include "device/DeviceCommand.hpp"

#include "device/CommandWords.hpp"
#include "device/ReplyText.hpp"

#include "common/AtomicFile.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>


namespace ambrix::device {
namespace {

using Json = JsonForm::Json;

constexpr std::string_view requestWords[] = {
    "hello", "ping",   "windows", "display", "move", "front", "usual", "restore", "layouts",
    "forget", "curtain", "apps",  "icons",   "activate", "hide", "quit", "menus", "choose",
};

constexpr double largestPoints = 100000;
constexpr double largestScale = 100;
constexpr double defaultScale = 2;

constexpr OptionSpec fitOption[] = {{"--fit", false}};
constexpr OptionSpec iconOptions[] = {{"--out", true}};
constexpr OptionSpec activateOptions[] = {{"--display", true}, {"--only-remembered", false}};
constexpr OptionSpec menuOptions[] = {{"--top", true}, {"--pid", true}};

void expectCount(const CommandWords& words, std::size_t least, std::size_t most,
                 const std::string& command) {
  const std::size_t count = words.positionals.size();
  if (count < least) throw UsageError(inQuotes(command) + " needs more arguments", command);
  if (count > most) {
    throw UsageError(inQuotes(command) + " does not take " + inQuotes(words.positionals[most]),
                     command);
  }
}

DisplayRequest displayRequest(const CommandWords& words, std::size_t first,
                              const std::string& command) {
  DisplayRequest request;
  request.width = readPositive(words.positionals[first], "width", largestPoints, command);
  request.height = readPositive(words.positionals[first + 1], "height", largestPoints, command);
  request.scale = words.positionals.size() > first + 2
                      ? readPositive(words.positionals[first + 2], "scale", largestScale, command)
                      : defaultScale;
  return request;
}

AppTarget appTarget(const CommandWords& words, const std::string& command, DeviceCommand& into) {
  AppTarget target;
  target.pid = readPid(words.positionals[0], command);
  if (words.positionals.size() > 1) {
    target.bundleID = words.positionals[1];
  } else {
    into.bundleFromAppList = true;
  }
  return target;
}

// `target` with the bundle ID the app list gives its process; unchanged when the list has no
// such process (the helper then answers that the app is gone).
AppTarget withListedBundle(AmbrixLinkClient& client, AppTarget target) {
  for (const MacApp& app : client.listApps().get()) {
    if (app.pid == target.pid) {
      target.bundleID = app.bundleID;
      break;
    }
  }
  return target;
}

MenuStep menuStep(const std::string& word, const std::string& command) {
  auto colon = word.find(':');
  if (colon == std::string::npos) {
    throw UsageError("a menu step is INDEX:TITLE (such as 2:File), not " + inQuotes(word), command);
  }
  MenuStep step;
  step.index = readCount(std::string_view(word).substr(0, colon), "menu index", command);
  step.title = word.substr(colon + 1);
  return step;
}

Json doneJson() { return Json{{"reply", "done"}}; }

template <class Record>
Json listJson(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(JsonForm::toJson(record));
  return list;
}

std::string hashText(std::string_view key) {
  std::uint32_t hash = 2166136261u;  // 32-bit FNV-1a: stable across runs and builds
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

bool isPlainNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

CommandOutput writeIcons(const std::vector<AppIcon>& icons, const std::vector<std::string>& keys,
                         const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("Could not make the folder " + folder.string() + ": " +
                             error.message());
  }
  CommandOutput output;
  Json written = Json::array();
  std::set<std::string> answered;
  for (const AppIcon& icon : icons) {
    const std::filesystem::path file = folder / iconFileName(icon.iconKey);
    try {
      writeFileAtomically(file,
                          std::string_view(reinterpret_cast<const char*>(icon.png.data()),
                                           icon.png.size()),
                          0644);
    } catch (const std::system_error& failure) {
      throw std::runtime_error("Could not save the icon of " + icon.iconKey + ": " +
                               failure.what());
    }
    answered.insert(icon.iconKey);
    output.text += "Saved the icon of " + icon.iconKey + " as " + file.string() + " (" +
                   std::to_string(icon.png.size()) + " bytes).\n";
    written.push_back(
        Json{{"iconKey", icon.iconKey}, {"file", file.string()}, {"bytes", icon.png.size()}});
  }
  Json missing = Json::array();
  for (const std::string& key : keys) {
    if (answered.count(key) != 0) continue;
    answered.insert(key);
    output.text += "No icon for " + key + ".\n";
    missing.push_back(key);
  }
  output.json = Json{{"icons", std::move(written)}, {"missing", std::move(missing)}};
  return output;
}

}  // namespace

bool isRequestCommand(std::string_view word) {
  return std::find(std::begin(requestWords), std::end(requestWords), word) !=
         std::end(requestWords);
}

std::string jsonLine(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string deviceModel() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "ambrix";
  return "ambrix on " + std::string(host);
}

Hello deviceHello() {
  Hello hello;
  hello.appVersion = AMBRIX_VERSION;
  hello.deviceModel = deviceModel();
  hello.screenSize = {1194, 834};
  hello.screenScale = 2;
  hello.orientation = Orientation::landscape;
  return hello;
}

std::string iconFileName(std::string_view key) {
  const bool plain = !key.empty() && key.size() <= 200 && key.front() != '.' &&
                     std::all_of(key.begin(), key.end(), isPlainNameCharacter);
  if (plain) return std::string(key) + ".png";
  std::string name;
  for (char c : key.substr(0, 100)) name.push_back(isPlainNameCharacter(c) ? c : '_');
  if (!name.empty() && name.front() == '.') name.front() = '_';
  if (!name.empty()) name += "-";
  return name + hashText(key) + ".png";
}

DeviceCommand parseDeviceCommand(std::span<const std::string> all) {
  if (all.empty()) throw UsageError("no command given");
  DeviceCommand command;
  std::span<const std::string> rest = all.subspan(1);
  command.name = all[0];
  if (command.name == "display") {
    if (rest.empty()) {
      throw UsageError("“display” needs create, resize or remove", "display create");
    }
    command.name += " " + rest[0];
    rest = rest.subspan(1);
    if (command.name != "display create" && command.name != "display resize" &&
        command.name != "display remove") {
      throw UsageError("“display” takes create, resize or remove, not " + inQuotes(all[1]),
                       "display create");
    }
  } else if (!isRequestCommand(command.name)) {
    throw UsageError("unknown command " + inQuotes(command.name));
  }
  const std::string& name = command.name;

  auto words = [&](std::span<const OptionSpec> options = {}) {
    return readCommandWords(rest, options, name);
  };

  if (name == "hello") {
    expectCount(words(), 0, 0, name);
    command.request = Request::Hello{deviceHello()};
  } else if (name == "ping") {
    expectCount(words(), 0, 0, name);
    command.request = Request::Ping{};
  } else if (name == "windows") {
    expectCount(words(), 0, 0, name);
    command.request = Request::ListWindows{};
  } else if (name == "apps") {
    expectCount(words(), 0, 0, name);
    command.request = Request::ListApps{};
  } else if (name == "restore") {
    expectCount(words(), 0, 0, name);
    command.request = Request::RestoreWindows{};
  } else if (name == "display create") {
    auto w = words();
    expectCount(w, 2, 3, name);
    command.request = Request::CreateDisplay{displayRequest(w, 0, name)};
  } else if (name == "display resize") {
    auto w = words();
    expectCount(w, 3, 4, name);
    command.request = Request::ResizeDisplay{readUInt32(w.positionals[0], "display ID", name),
                                             displayRequest(w, 1, name)};
  } else if (name == "display remove") {
    auto w = words();
    expectCount(w, 1, 1, name);
    command.request = Request::RemoveDisplay{readUInt32(w.positionals[0], "display ID", name)};
  } else if (name == "move") {
    auto w = words(fitOption);
    expectCount(w, 2, 2, name);
    MoveWindow move;
    move.windowID = readUInt32(w.positionals[0], "window ID", name);
    move.displayID = readUInt32(w.positionals[1], "display ID", name);
    move.fit = w.has("--fit");
    command.request = Request::MoveWindow{move};
  } else if (name == "front") {
    auto w = words(fitOption);
    expectCount(w, 1, 1, name);
    command.request = Request::BringFrontmostHere{readUInt32(w.positionals[0], "display ID", name),
                                                  w.has("--fit")};
  } else if (name == "usual") {
    auto w = words();
    expectCount(w, 1, 1, name);
    command.request = Request::BringUsualWindows{readUInt32(w.positionals[0], "display ID", name)};
  } else if (name == "layouts") {
    auto w = words();
    expectCount(w, 0, 1, name);
    Request::ListLayouts list;
    if (!w.positionals.empty()) list.displayID = readUInt32(w.positionals[0], "display ID", name);
    command.request = list;
  } else if (name == "forget") {
    auto w = words();
    expectCount(w, 1, 1, name);
    command.request = Request::ForgetLayout{w.positionals[0]};
  } else if (name == "curtain") {
    auto w = words();
    expectCount(w, 1, 1, name);
    const std::string& state = w.positionals[0];
    if (state != "on" && state != "off") {
      throw UsageError("“curtain” takes on or off, not " + inQuotes(state), name);
    }
    command.request = Request::SetCurtain{state == "on"};
  } else if (name == "icons") {
    auto w = words(iconOptions);
    expectCount(w, 1, std::numeric_limits<std::size_t>::max(), name);
    if (auto out = w.value("--out")) {
      if (out->empty()) throw UsageError("“--out” needs a folder", name);
      command.iconFolder = *out;
    }
    command.request = Request::GetAppIcons{w.positionals};
  } else if (name == "activate") {
    auto w = words(activateOptions);
    expectCount(w, 1, 2, name);
    ActivateApp activate;
    activate.app = appTarget(w, name, command);
    if (auto display = w.value("--display")) {
      activate.displayID = readUInt32(*display, "display ID", name);
    }
    activate.onlyRemembered = w.has("--only-remembered");
    command.request = Request::ActivateApp{activate};
  } else if (name == "hide" || name == "quit") {
    auto w = words();
    expectCount(w, 1, 2, name);
    if (name == "hide") {
      command.request = Request::HideApp{appTarget(w, name, command)};
    } else {
      command.request = Request::QuitApp{appTarget(w, name, command)};
    }
  } else if (name == "menus") {
    auto w = words(menuOptions);
    expectCount(w, 0, 0, name);
    MenuBarRequest request;
    if (auto top = w.value("--top")) request.topLevel = readCount(*top, "menu index", name);
    if (auto pid = w.value("--pid")) request.pid = readPid(*pid, name);
    command.request = Request::ReadMenuBar{request};
  } else if (name == "choose") {
    auto w = words();
    expectCount(w, 2, std::numeric_limits<std::size_t>::max(), name);
    MenuItemPath path;
    path.pid = readPid(w.positionals[0], name);
    for (std::size_t i = 1; i < w.positionals.size(); ++i)
      path.steps.push_back(menuStep(w.positionals[i], name));
    command.request = Request::PerformMenuItem{path};
  }
  return command;
}

CommandOutput runDeviceCommand(AmbrixLinkClient& client, const DeviceCommand& command) {
  const Request& request = command.request;
  switch (request.kind()) {
    case Request::Kind::hello: {
      HelloReply reply = client.hello(request.as<Request::Hello>()->hello).get();
      return {ReplyText::helloReply(reply), JsonForm::toJson(reply)};
    }
    case Request::Kind::createDisplay: {
      const DisplayRequest& size = request.as<Request::CreateDisplay>()->size;
      DisplayInfo display = client.createDisplay(size.width, size.height, size.scale).get();
      return {ReplyText::display(display), JsonForm::toJson(display)};
    }
    case Request::Kind::resizeDisplay: {
      const auto& resize = *request.as<Request::ResizeDisplay>();
      DisplayInfo display = client.resizeDisplay(resize.displayID, resize.size.width,
                                                 resize.size.height, resize.size.scale)
                                .get();
      return {ReplyText::display(display), JsonForm::toJson(display)};
    }
    case Request::Kind::removeDisplay: {
      std::uint32_t id = request.as<Request::RemoveDisplay>()->displayID;
      client.removeDisplay(id).get();
      return {"Removed display " + std::to_string(id) + ".\n", doneJson()};
    }
    case Request::Kind::moveWindow: {
      const MoveWindow& move = request.as<Request::MoveWindow>()->move;
      WindowInfo window = client.moveWindow(move.windowID, move.displayID, move.fit).get();
      return {ReplyText::window(window), JsonForm::toJson(window)};
    }
    case Request::Kind::bringFrontmostHere: {
      const auto& front = *request.as<Request::BringFrontmostHere>();
      WindowInfo window = client.bringFrontmostHere(front.displayID, front.fit).get();
      return {ReplyText::window(window), JsonForm::toJson(window)};
    }
    case Request::Kind::bringUsualWindows: {
      auto windows =
          client.bringUsualWindows(request.as<Request::BringUsualWindows>()->displayID).get();
      return {ReplyText::windows(windows), listJson(windows)};
    }
    case Request::Kind::listLayouts: {
      auto layouts = client.listLayouts(request.as<Request::ListLayouts>()->displayID).get();
      return {ReplyText::layouts(layouts), listJson(layouts)};
    }
    case Request::Kind::forgetLayout: {
      const std::string& bundleID = request.as<Request::ForgetLayout>()->bundleID;
      client.forgetLayout(bundleID).get();
      return {"Forgot the layout of " + bundleID + ".\n", doneJson()};
    }
    case Request::Kind::setCurtain: {
      CurtainStatus status = client.setCurtain(request.as<Request::SetCurtain>()->on).get();
      return {ReplyText::curtain(status), JsonForm::toJson(status)};
    }
    case Request::Kind::getAppIcons: {
      const auto& keys = request.as<Request::GetAppIcons>()->keys;
      auto icons = client.getAppIcons(keys).get();
      return writeIcons(icons, keys, command.iconFolder);
    }
    case Request::Kind::activateApp: {
      ActivateApp activate = request.as<Request::ActivateApp>()->activate;
      if (command.bundleFromAppList) activate.app = withListedBundle(client, activate.app);
      auto window = client.activateApp(activate).get();
      if (window) return {ReplyText::window(*window), JsonForm::toJson(*window)};
      return {"Activated app " + std::to_string(activate.app.pid) + ".\n", doneJson()};
    }
    case Request::Kind::hideApp: {
      AppTarget app = request.as<Request::HideApp>()->app;
      if (command.bundleFromAppList) app = withListedBundle(client, app);
      client.hideApp(app).get();
      return {"Hid app " + std::to_string(app.pid) + ".\n", doneJson()};
    }
    case Request::Kind::quitApp: {
      AppTarget app = request.as<Request::QuitApp>()->app;
      if (command.bundleFromAppList) app = withListedBundle(client, app);
      client.quitApp(app).get();
      return {"Asked app " + std::to_string(app.pid) + " to quit.\n", doneJson()};
    }
    case Request::Kind::readMenuBar: {
      MenuBarSnapshot snapshot =
          client.readMenuBar(request.as<Request::ReadMenuBar>()->request).get();
      return {ReplyText::menuBar(snapshot), JsonForm::toJson(snapshot)};
    }
    case Request::Kind::performMenuItem: {
      const MenuItemPath& path = request.as<Request::PerformMenuItem>()->path;
      client.performMenuItem(path).get();
      return {"Chose " + ReplyText::menuPath(path.steps) + ".\n", doneJson()};
    }
    case Request::Kind::listWindows: {
      auto windows = client.listWindows().get();
      return {ReplyText::windows(windows), listJson(windows)};
    }
    case Request::Kind::restoreWindows: {
      client.restoreWindows().get();
      return {"Put back the windows moved in this session.\n", doneJson()};
    }
    case Request::Kind::ping: {
      client.ping().get();
      return {"pong\n", Json{{"reply", "pong"}}};
    }
    case Request::Kind::listApps: {
      auto apps = client.listApps().get();
      return {ReplyText::apps(apps), listJson(apps)};
    }
  }
  throw std::logic_error("a request without a command");
}

}  // namespace ambrix::device
