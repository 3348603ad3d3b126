/*
 * Carries a command from its words to printed output, with one table as the source for each step.
 * `parseDeviceCommand` finds the entry, sorts and counts the words and lets the entry's `build`
 * fill in the request. `runDeviceCommand` looks the entry up again by the stored name, completes a
 * missing bundle ID where needed, sends the request and hands the reply to `describe`. That step
 * produces both the text and the JSON, and for icons it also writes the files. Bad words surface
 * as UsageError before anything is sent.
 */
#include "device/DeviceCommand.hpp"

#include "device/CommandTable.hpp"
#include "device/CommandWords.hpp"
#include "device/ReplyText.hpp"

#include "common/AtomicFile.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <variant>

namespace ambrix::device {
namespace {

using Json = JsonForm::Json;

// Upper limits for the size and scale words, and the scale used when none is given.
constexpr double largestPoints = 100000;
constexpr double largestScale = 100;
constexpr double defaultScale = 2;

// `takesValue` decides whether the following word belongs to the option: true for --out, false for
// --fit.
constexpr OptionSpec fitOption[] = {{"--fit", false}};
constexpr OptionSpec iconOptions[] = {{"--out", true}};
constexpr OptionSpec activateOptions[] = {{"--display", true}, {"--only-remembered", false}};
constexpr OptionSpec menuOptions[] = {{"--top", true}, {"--pid", true}};

// Reads width, height and an optional scale starting at position `first`, so that commands with
// words before the size can share it. The caller must have made sure that `first` + 1 exists; only
// the scale is tested for.
DisplayRequest displayRequest(const CommandWords& words, std::size_t first, const std::string& command) {
  DisplayRequest request;
  request.width = readPositive(words.positionals[first], "width", largestPoints, command);
  request.height = readPositive(words.positionals[first + 1], "height", largestPoints, command);
  // With `first` 1, the words "3 800 600" have size 3, which is not above 3, so the default scale
  // applies; a fourth word would be read as the scale.
  request.scale = words.positionals.size() > first + 2
                      ? readPositive(words.positionals[first + 2], "scale", largestScale, command)
                      : defaultScale;
  return request;
}

std::uint32_t displayID(std::string_view word, const std::string& command) {
  return readUInt32(word, "display ID", command);
}

// Reads the process ID and the optional bundle ID. Without the latter it marks the command, and
// `runDeviceCommand` then asks the app list before sending.
AppTarget appTarget(const CommandWords& words, DeviceCommand& into) {
  AppTarget target;
  target.pid = readPid(words.positionals[0], into.name);
  if (words.positionals.size() > 1) {
    target.bundleID = readText(words.positionals[1], "bundle ID", into.name);
  } else {
    into.bundleFromAppList = true;
  }
  return target;
}

// Splits at the first colon, so a title may contain colons itself: "3:Go: Home" gives index 3 and
// title "Go: Home". ":File" fails in `readCount`, because its index is empty.
MenuStep menuStep(const std::string& word, const std::string& command) {
  auto colon = word.find(':');
  if (colon == std::string::npos) {
    throw UsageError("a menu step is INDEX:TITLE (such as 2:File), not " + inQuotes(word), command);
  }
  MenuStep step;
  step.index = readCount(std::string_view(word).substr(0, colon), "menu index", command);
  step.title = readText(std::string_view(word).substr(colon + 1), "menu title", command);
  return step;
}

// The payload of the command's request, which its entry built.
template <class Case>
const Case& requestOf(const DeviceCommand& command) {
  // Dereferenced without a test: `Case` must be the request type that the same entry's `build`
  // stored. An entry whose `build` changes type needs its `doneText` changed with it.
  return *command.request.as<Case>();
}

std::string appNumber(const AppTarget& app) { return "app " + std::to_string(app.pid); }

// The order here is also the order in which `subcommandsOf` names the words of a group. An entry
// without `build` cannot be sent as a request, and a `most` left at 0 allows no positional words.
// `build` runs after the count check, so it may index positions below `fewest` freely but has to
// test for optional ones. Pointers into the table stay valid for the whole run.
const CommandEntry table[] = {
    {.name = "pair",
     .arguments = "[CODE]",
     .summary = "store the pairing URL or key text from Ambrix Helper’s pairing card (read from standard "
                "input when CODE is left out) and print its check code",
     .inSession = false},
    {.name = "session",
     .summary = "keep one connection open and read one request per line from standard input",
     .inSession = false},
    {.name = "listen",
     .arguments = "[--seconds N] [--wav FILE]",
     .summary = "receive the Mac’s sound for N seconds (until interrupted without --seconds), optionally "
                "recording it as a 16-bit WAV file",
     .inSession = false},
    {.name = "hello",
     .summary = "introduce this device; show the helper, the Mac and its displays",
     .build = [](const CommandWords&, DeviceCommand& into) { into.request = Request::Hello{deviceHello()}; }},
    {.name = "ping",
     .summary = "check that the helper answers",
     .build = [](const CommandWords&, DeviceCommand& into) { into.request = Request::Ping{}; }},
    {.name = "windows",
     .summary = "list the Mac’s windows",
     .build = [](const CommandWords&, DeviceCommand& into) { into.request = Request::ListWindows{}; }},
    {.name = "display create",
     .arguments = "W H [SCALE]",
     .summary = "make a display of W × H points (SCALE pixels per point, default 2)",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       // Uses `into.name` for its errors, so the name must be complete before `build` is called.
       into.request = Request::CreateDisplay{displayRequest(words, 0, into.name)};
     },
     .fewest = 2,
     .most = 3},
    {.name = "display resize",
     .arguments = "ID W H [SCALE]",
     .summary = "give display ID a new size; windows on it move along",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       // Word 0 is the display, so the size starts at 1: "3 800 600" resizes display 3 to 800 by
       // 600 at scale 2.
       into.request = Request::ResizeDisplay{displayID(words.positionals[0], into.name),
                                             displayRequest(words, 1, into.name)};
     },
     .fewest = 3,
     .most = 4},
    {.name = "display remove",
     .arguments = "ID",
     .summary = "remove display ID; its windows go back",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       into.request = Request::RemoveDisplay{displayID(words.positionals[0], into.name)};
     },
     .fewest = 1,
     .most = 1,
     .doneText = [](const DeviceCommand& command) {
       // Reads the ID from the request that was sent, since the reply `done` brings no payload
       // that is used here.
       return "Removed display " + std::to_string(requestOf<Request::RemoveDisplay>(command).displayID) + ".\n";
     }},
    {.name = "move",
     .arguments = "WINDOW DISPLAY [--fit]",
     .summary = "move a window onto a display, fitted to it with --fit",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       // The inner braces build the move itself and the outer ones the request around it.
       into.request = Request::MoveWindow{{readUInt32(words.positionals[0], "window ID", into.name),
                                           displayID(words.positionals[1], into.name), words.has("--fit")}};
     },
     .options = fitOption,
     .fewest = 2,
     .most = 2},
    {.name = "front",
     .arguments = "DISPLAY [--fit]",
     .summary = "bring the front window onto a display",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       into.request = Request::BringFrontmostHere{displayID(words.positionals[0], into.name), words.has("--fit")};
     },
     .options = fitOption,
     .fewest = 1,
     .most = 1},
    {.name = "usual",
     .arguments = "DISPLAY",
     .summary = "bring the windows that usually sit on a display of this shape",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       into.request = Request::BringUsualWindows{displayID(words.positionals[0], into.name)};
     },
     .fewest = 1,
     .most = 1},
    {.name = "restore",
     .summary = "put back the windows moved in this session",
     .build = [](const CommandWords&, DeviceCommand& into) { into.request = Request::RestoreWindows{}; },
     .doneText = [](const DeviceCommand&) { return std::string("Put back the windows moved in this session.\n"); }},
    {.name = "layouts",
     .arguments = "[DISPLAY]",
     .summary = "list remembered window layouts (and whether they fit DISPLAY)",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       Request::ListLayouts list;
       // Without a word, `displayID` keeps the value a new request starts with.
       if (!words.positionals.empty()) list.displayID = displayID(words.positionals[0], into.name);
       into.request = list;
     },
     .most = 1},
    {.name = "forget",
     .arguments = "BUNDLE",
     .summary = "forget the remembered layout of an app",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       into.request = Request::ForgetLayout{readText(words.positionals[0], "bundle ID", into.name)};
     },
     .fewest = 1,
     .most = 1,
     .doneText = [](const DeviceCommand& command) {
       return "Forgot the layout of " + requestOf<Request::ForgetLayout>(command).bundleID + ".\n";
     }},
    {.name = "curtain",
     .arguments = "on|off",
     .summary = "cover the Mac’s own screens, or uncover them",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       const std::string& state = words.positionals[0];
       // The comparison is exact, so "On" is refused. Past this point the state can only be on or
       // off, which is why one comparison suffices below.
       if (state != "on" && state != "off") {
         throw UsageError("“curtain” takes on or off, not " + inQuotes(state), into.name);
       }
       into.request = Request::SetCurtain{state == "on"};
     },
     .fewest = 1,
     .most = 1},
    {.name = "apps",
     .summary = "list the running apps",
     .build = [](const CommandWords&, DeviceCommand& into) { into.request = Request::ListApps{}; }},
    {.name = "icons",
     .arguments = "KEY... [--out DIR]",
     .summary = "save the icons of apps as KEY.png files in DIR (default .)",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       if (auto out = words.value("--out")) {
         // Catches "--out=" and a quoted empty word, both of which count as given. Without the
         // option, `iconFolder` keeps its initial value.
         if (out->empty()) throw UsageError("“--out” needs a folder", into.name);
         into.iconFolder = *out;
       }
       Request::GetAppIcons icons;
       // Each key is checked as UTF-8 before the request exists, so one bad key stops the whole
       // command.
       for (const std::string& key : words.positionals) icons.keys.push_back(readText(key, "icon key", into.name));
       into.request = icons;
     },
     .options = iconOptions,
     .fewest = 1,
     .most = anyNumber},
    {.name = "activate",
     .arguments = "PID [BUNDLE] [--display ID] [--only-remembered]",
     .summary = "bring an app to the front, and its main window onto display ID; without BUNDLE the app "
                "list gives the bundle ID (as for hide and quit)",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       ActivateApp activate;
       // Also sets `bundleFromAppList` on `into` when the bundle ID was left out.
       activate.app = appTarget(words, into);
       // Needs the value and not merely the presence of the option; when it is absent, `displayID`
       // is left untouched.
       if (auto display = words.value("--display")) activate.displayID = displayID(*display, into.name);
       activate.onlyRemembered = words.has("--only-remembered");
       into.request = Request::ActivateApp{activate};
     },
     .options = activateOptions,
     .fewest = 1,
     .most = 2,
     .doneText = [](const DeviceCommand& command) {
       return "Activated " + appNumber(requestOf<Request::ActivateApp>(command).activate.app) + ".\n";
     }},
    {.name = "hide",
     .arguments = "PID [BUNDLE]",
     .summary = "hide an app",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       // Works as in "activate", including the lookup of a bundle ID that was left out.
       into.request = Request::HideApp{appTarget(words, into)};
     },
     .fewest = 1,
     .most = 2,
     .doneText = [](const DeviceCommand& command) {
       return "Hid " + appNumber(requestOf<Request::HideApp>(command).app) + ".\n";
     }},
    {.name = "quit",
     .arguments = "PID [BUNDLE]",
     .summary = "ask an app to quit",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       into.request = Request::QuitApp{appTarget(words, into)};
     },
     .fewest = 1,
     .most = 2,
     .doneText = [](const DeviceCommand& command) {
       return "Asked " + appNumber(requestOf<Request::QuitApp>(command).app) + " to quit.\n";
     }},
    {.name = "menus",
     .arguments = "[--top N] [--pid PID]",
     .summary = "read the front app’s menu bar (menu N in depth with --top)",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       MenuBarRequest request;
       // Both options are independent; a field whose option is missing keeps its initial value.
       if (auto top = words.value("--top")) request.topLevel = readCount(*top, "menu index", into.name);
       if (auto pid = words.value("--pid")) request.pid = readPid(*pid, into.name);
       into.request = Request::ReadMenuBar{request};
     },
     .options = menuOptions},
    {.name = "choose",
     .arguments = "PID INDEX:TITLE...",
     .summary = "choose a menu item of the front app by its path, e.g. 2:File 0:\"New Window\"",
     .build = [](const CommandWords& words, DeviceCommand& into) {
       MenuItemPath path;
       path.pid = readPid(words.positionals[0], into.name);
       // Word 0 was the process ID, so steps start at 1, and `fewest` guarantees at least one.
       // "412 2:File 0:Open" gives process 412 and the steps 2 File and 0 Open, in that order.
       for (std::size_t i = 1; i < words.positionals.size(); ++i)
         path.steps.push_back(menuStep(words.positionals[i], into.name));
       into.request = Request::PerformMenuItem{path};
     },
     .fewest = 2,
     .most = anyNumber,
     .doneText = [](const DeviceCommand& command) {
       return "Chose " + ReplyText::menuPath(requestOf<Request::PerformMenuItem>(command).path.steps) + ".\n";
     }},
    {.name = "help", .summary = "show this text", .inSession = false},
    {.name = "--version", .summary = "show the program’s version", .inSession = false},
};

// Has to run before `build`, which relies on these bounds when it indexes the positional words.
void expectCount(const CommandWords& words, const CommandEntry& entry, const std::string& command) {
  const std::size_t count = words.positionals.size();
  if (count < entry.fewest) throw UsageError(inQuotes(command) + " needs more arguments", command);
  if (count > entry.most) {
    // `count` is above `most`, so this index exists and is the first surplus word: "display remove
    // 3 4" names 4.
    throw UsageError(inQuotes(command) + " does not take " + inQuotes(words.positionals[entry.most]), command);
  }
}

// The request commands whose name is `group` and one more word ("display create"), as
// "create, resize or remove", and the first of them.
std::pair<std::string, std::string_view> subcommandsOf(std::string_view group) {
  std::vector<std::string_view> words;
  std::string_view first;
  for (const CommandEntry& entry : table) {
    // The length is tested before the character after the group is looked at. "display" matches
    // "display create" because position 7 holds a space; "dis" does not, as position 3 holds a
    // "p".
    if (!entry.build || entry.name.size() <= group.size() || !entry.name.starts_with(group) ||
        entry.name[group.size()] != ' ')
      continue;
    if (first.empty()) first = entry.name;
    words.push_back(entry.name.substr(group.size() + 1));
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // With three words, the second is preceded by ", " and the last by " or "; with two there is
    // just " or ". If nothing matched, the text stays empty, which the caller takes to mean that
    // there is no such group.
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return {text, first};
}

// `target` with the bundle ID the app list gives its process; unchanged when the list has no
// such process (the helper then answers that the app is gone).
void takeBundleFromAppList(AmbrixLinkClient& client, Request& request) {
  // The request holds one alternative at a time, so at most one of the three lookups below sets
  // the pointer. It points into `request`, so assigning through it changes what will be sent.
  AppTarget* target = nullptr;
  if (auto* activate = std::get_if<Request::ActivateApp>(&request.value)) target = &activate->activate.app;
  if (auto* hide = std::get_if<Request::HideApp>(&request.value)) target = &hide->app;
  if (auto* quit = std::get_if<Request::QuitApp>(&request.value)) target = &quit->app;
  // Other requests have no app to complete, and the app list is then not asked for.
  if (!target) return;
  // Costs a request of its own, made before the actual one.
  for (const MacApp& app : client.listApps(waitHere)) {
    if (app.pid == target->pid) {
      target->bundleID = app.bundleID;
      break;
    }
  }
}

Json doneJson() { return Json{{"reply", "done"}}; }

// Always gives eight lower-case hexadecimal digits, which fit with the terminating NUL into the
// nine characters below.
std::string hashText(std::string_view key) {
  std::uint32_t hash = 2166136261u;  // 32-bit FNV-1a: stable across runs and builds
  // Taken as unsigned so that a byte such as 0xC3 is not sign-extended, which would alter the
  // upper bits of the hash on platforms where char is signed.
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool isPlainNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Writes the icons that came back and then compares them with the requested keys to report those
// without one. The text and the JSON are built side by side and tell the same story.
CommandOutput writeIcons(const std::vector<AppIcon>& icons, const std::vector<std::string>& keys,
                         const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that exists already is no error here, so only a real failure throws.
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("Could not make the folder " + folder.string() + ": " +
                             error.message());
  }
  CommandOutput output;
  Json written = Json::array();
  // Holds the keys already dealt with, whether saved or reported as missing.
  std::set<std::string> answered;
  for (const AppIcon& icon : icons) {
    const std::filesystem::path file = folder / iconFileName(icon.iconKey);
    // The first failure ends the command; icons saved before it stay in the folder. The error is
    // thrown anew so that it names the icon.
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
    // Keeps a key that was asked for twice from being reported as missing twice.
    answered.insert(key);
    output.text += "No icon for " + key + ".\n";
    missing.push_back(key);
  }
  output.json = Json{{"icons", std::move(written)}, {"missing", std::move(missing)}};
  return output;
}


// Joins several lambdas into one visitor by inheriting from all of them and exposing each call
// operator. The deduction guide below lets the types be worked out from the braces.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// What the program shows for the reply to `command`.
CommandOutput describe(const Reply& reply, const DeviceCommand& command, const CommandEntry& entry) {
  using JsonForm::toJson;
  // std::visit needs a handler that accepts each kind of reply, so a kind without one does not
  // compile. An error reply is thrown and not returned, which means that a returned output stands
  // for success.
  return std::visit(
      Overloaded{
          [](const Reply::HelloReply& r) { return CommandOutput{ReplyText::helloReply(r.reply), toJson(r.reply)}; },
          [](const Reply::Display& r) { return CommandOutput{ReplyText::display(r.display), toJson(r.display)}; },
          [](const Reply::Windows& r) { return CommandOutput{ReplyText::windows(r.windows), toJson(r.windows)}; },
          [](const Reply::Window& r) { return CommandOutput{ReplyText::window(r.window), toJson(r.window)}; },
          [](const Reply::Error& r) -> CommandOutput { throw r.error; },
          [](const Reply::Layouts& r) { return CommandOutput{ReplyText::layouts(r.layouts), toJson(r.layouts)}; },
          [](const Reply::Curtain& r) { return CommandOutput{ReplyText::curtain(r.status), toJson(r.status)}; },
          [](const Reply::Apps& r) { return CommandOutput{ReplyText::apps(r.apps), toJson(r.apps)}; },
          [&](const Reply::AppIcons& r) {
            // `as` gives a pointer, which is tested here: if the command did not ask for icons,
            // the list of keys is empty and none is reported as missing.
            const auto* icons = command.request.as<Request::GetAppIcons>();
            return writeIcons(r.icons, icons ? icons->keys : std::vector<std::string>{}, command.iconFolder);
          },
          [](const Reply::MenuBar& r) { return CommandOutput{ReplyText::menuBar(r.snapshot), toJson(r.snapshot)}; },
          [&](const Reply::Done&) {
            // Entries without a sentence of their own fall back to "Done."; the JSON is the same
            // for every command.
            return CommandOutput{entry.doneText ? entry.doneText(command) : std::string("Done.\n"), doneJson()};
          },
          [](const Reply::Pong&) { return CommandOutput{"pong\n", Json{{"reply", "pong"}}}; },
      },
      reply.value);
}

}  // namespace

std::span<const CommandEntry> commandTable() { return table; }

// Compares the whole name, so "display" alone finds nothing although three entries begin with it.
const CommandEntry* findCommand(std::string_view name) {
  for (const CommandEntry& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string jsonLine(const Json& json) {
  // An indent of -1 keeps everything on one line. Bytes that are not valid UTF-8 are replaced;
  // with the default handler, dump would throw on them.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string deviceModel() {
  // The array is zeroed and gethostname is given one byte less, so the name ends in a NUL even
  // when it is cut short.
  char host[256] = {};
  // A failed call and an empty name are treated alike and give the bare word.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "ambrix";
  return "ambrix on " + std::string(host);
}

// Screen size, scale and orientation are fixed values and not measured ones. The size is wider
// than it is high, in keeping with the landscape orientation, so these fields should be changed
// together.
Hello deviceHello() {
  Hello hello;
  hello.appVersion = AMBRIX_VERSION;
  hello.deviceModel = deviceModel();
  hello.screenSize = {1194, 834};
  hello.screenScale = 2;
  hello.orientation = Orientation::landscape;
  return hello;
}

// Maps a key to a name that stays inside the folder: no slash survives, and the name never starts
// with a dot. Equal keys give equal names, so saving an icon again replaces its earlier file.
std::string iconFileName(std::string_view key) {
  // A plain key is used as it is: "org.app" becomes "org.app.png". The limit of 200 bytes leaves
  // room for the ending within the 255 bytes that common file systems allow a name.
  const bool plain = !key.empty() && key.size() <= 200 && key.front() != '.' &&
                     std::all_of(key.begin(), key.end(), isPlainNameCharacter);
  if (plain) return std::string(key) + ".png";
  std::string name;
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. The cut at 100 bytes
  // can therefore not leave half a character behind.
  for (char c : key.substr(0, 100)) name.push_back(isPlainNameCharacter(c) ? c : '_');
  // Turns ".a/b", by now "._a_b" or rather ".a_b", into "_a_b", so that the file is not hidden.
  if (!name.empty() && name.front() == '.') name.front() = '_';
  if (!name.empty()) name += "-";
  // The hash covers the whole key and not just the cut part. "a/b" and "a:b" both shorten to "a_b"
  // and are told apart by it; an empty key leaves the hash alone as the name.
  return name + hashText(key) + ".png";
}

// Tries the first word as a complete command and, failing that, as a group whose second word
// completes it. `command.name` always ends up as the full name in the table, which
// `runDeviceCommand` needs to find the entry again.
DeviceCommand parseDeviceCommand(std::span<const std::string> all) {
  if (all.empty()) throw UsageError("no command given");
  DeviceCommand command;
  std::span<const std::string> rest = all.subspan(1);
  command.name = all[0];
  const CommandEntry* entry = findCommand(command.name);
  // Entries without `build`, such as "pair", also come here; as no request command begins with
  // "pair ", they end as unknown.
  if (!entry || !entry->build) {
    auto [subcommands, first] = subcommandsOf(command.name);
    if (subcommands.empty()) throw UsageError("unknown command " + inQuotes(command.name));
    // The first command of the group stands in for the whole group when the error has to name a
    // usage.
    const std::string usage(first);
    // For "display" alone the message says that it needs create, resize or remove.
    if (rest.empty()) throw UsageError(inQuotes(command.name) + " needs " + subcommands, usage);
    entry = findCommand(command.name + " " + rest[0]);
    if (!entry || !entry->build) {
      throw UsageError(inQuotes(command.name) + " takes " + subcommands + ", not " + inQuotes(rest[0]), usage);
    }
    // Set before the words are read, so that later messages name "display create" and not just
    // "display".
    command.name = std::string(entry->name);
    // Drops the second word of the name; it would otherwise be counted as the first argument.
    rest = rest.subspan(1);
  }
  // The order of these three steps matters: sorting yields the positional words, counting bounds
  // them, and `build` indexes them on the strength of that count.
  CommandWords words = readCommandWords(rest, entry->options, command.name);
  expectCount(words, *entry, command.name);
  entry->build(words, command);
  return command;
}

CommandOutput runDeviceCommand(AmbrixLinkClient& client, const DeviceCommand& command) {
  const CommandEntry* entry = findCommand(command.name);
  // Cannot happen for a command that came from `parseDeviceCommand`; it guards against one put
  // together in some other way.
  if (!entry || !entry->build) throw std::logic_error("a request without a command");
  // The caller's command is const, so the bundle ID is filled in on a copy.
  DeviceCommand sent = command;
  if (command.bundleFromAppList) takeBundleFromAppList(client, sent.request);
  // `describe` is given `sent` and not `command`, so what it prints reflects the request as it
  // actually went out.
  return describe(client.call(sent.request, waitHere), sent, *entry);
}

}  // namespace ambrix::device
