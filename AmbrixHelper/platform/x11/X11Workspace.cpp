/*
 * Finds running apps by grouping the window manager's client windows by process id, and starts,
 * shows, hides and closes apps through those windows. clients() reads the window list,
 * applications() folds it into one record per process and matches that to a desktop entry, and the
 * single-app queries pick from the result. Public methods that talk to X take the display from
 * session_->requests() and hold it while they use it; helpers with a Display* parameter rely on
 * the caller holding it. Icons are cached per process under iconMutex_, a separate lock. Opening
 * an app or URL ends in spawnDetached().
 */
#include "AmbrixHelper/platform/x11/X11Workspace.hpp"

#include "AmbrixHelper/platform/x11/Ewmh.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that a started app
// inherits the helper's environment.
extern char** environ;

namespace ambrix::x11 {

namespace fs = std::filesystem;

namespace {

// An unreadable link, as with a process that has ended or belongs to another user, gives an empty
// path instead of an exception. applications() then falls back to commandNameOf().
fs::path executableOf(pid_t pid) {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? fs::path() : exe;
}

// The kernel cuts this name to 15 characters, so it may be shorter than the executable's file
// name. It is empty when the process is gone.
std::string commandNameOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 0x7f.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string currentLocale() {
  // The order is the POSIX precedence for messages, and a variable set to an empty string counts
  // as unset. With LC_ALL empty and LANG=de_DE.UTF-8, the result is de_DE.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "";
}

// Starts a program in a session of its own; a thread reaps it when it ends. The error text of a
// failed start, none on success.
std::optional<std::string> spawnDetached(const std::vector<std::string>& arguments) {
  // The pointers borrow from the strings in arguments, which outlive the spawn call. The list must
  // hold at least the program name, since argv[0] is what gets run.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own keeps the app out of the helper's process group and terminal. Blocked and
  // ignored signals would otherwise survive the exec, so the mask is emptied and each signal is
  // set back to its default action.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The app gets none of the helper's descriptors (its sockets, its log, a caller's pipe).
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Descriptors 0 to 2 are pointed at /dev/null rather than closed; if closed, the first files the
  // app opened would take those numbers and receive its standard output.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  // Returns the error number instead of setting errno. A program name without a slash, such as
  // xdg-open, is looked up in PATH.
  const int error = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::string(std::strerror(error));
  // An ended child stays a zombie until someone waits for it. The thread is detached so the caller
  // need not wait, holds the pid by value, and retries when a signal interrupts the wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

// The largest icon of a _NET_WM_ICON value (width, height, then ARGB pixels; repeated).
std::shared_ptr<const RGBAImage> largestIcon(const std::vector<unsigned long>& data) {
  // best is the index of the winning icon's width, not of its pixels. With a 16x16 icon followed
  // by a 48x48 one, the first takes 2 + 256 values, so the second header is at 258; 2304 pixels
  // beat 256 and best becomes 258.
  std::size_t best = 0, bestArea = 0;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::size_t w = data[at], h = data[at + 1];
    // The size limits are tested before w * h is used, so the product cannot overflow. A malformed
    // or cut-off icon ends the scan, because the start of the next one can't be known; icons found
    // before it still count.
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || at + 2 + w * h > data.size()) break;
    if (w * h > bestArea) {
      bestArea = w * h;
      best = at;
    }
    at += 2 + w * h;
  }
  if (!bestArea) return nullptr;
  auto image = std::make_shared<RGBAImage>();
  image->width = static_cast<int>(data[best]);
  image->height = static_cast<int>(data[best + 1]);
  image->pixels.resize(bestArea * 4);
  for (std::size_t i = 0; i < bestArea; ++i) {
    // Each value holds one pixel in its low 32 bits, and the casts drop the rest. 0x80FF0000, a
    // half-transparent red, becomes the bytes FF 00 00 80.
    const unsigned long argb = data[best + 2 + i];
    image->pixels[4 * i] = static_cast<std::uint8_t>(argb >> 16);
    image->pixels[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
    image->pixels[4 * i + 2] = static_cast<std::uint8_t>(argb);
    image->pixels[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return image;
}

}  // namespace

// Uses libpng's simplified interface: begin reads the header, finish decodes the pixels. A file
// that can't be read or decoded gives null.
std::shared_ptr<const RGBAImage> readPNG(const fs::path& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return nullptr;
  // Set between begin and finish, this makes libpng convert whatever the file holds to 8-bit RGBA,
  // the layout of RGBAImage.
  png.format = PNG_FORMAT_RGBA;
  // Checked before the pixel buffer is allocated, so a header that claims a huge size costs no
  // memory. Leaving early means freeing what begin allocated.
  if (png.width == 0 || png.height == 0 || png.width > 4096 || png.height > 4096) {
    png_image_free(&png);
    return nullptr;
  }
  auto image = std::make_shared<RGBAImage>();
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows without gaps, which fits the buffer sized by PNG_IMAGE_SIZE.
  if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return nullptr;
  }
  return image;
}

// A snapshot of one managed window; it is not updated when the window changes, so callers read a
// fresh list for each operation.
struct X11Workspace::Client {
  Window window = 0;
  pid_t pid = 0;
  bool hidden = false;
  bool ordinary = false;  // shown in a task bar
};

X11Workspace::X11Workspace(std::shared_ptr<X11Session> session, Options options)
    : session_(std::move(session)), options_(std::move(options)) {}

X11Workspace::~X11Workspace() = default;

// Leaves out windows without a usable process id and the helper's own, so the helper never appears
// among the running apps and can't be hidden or closed through this class.
std::vector<X11Workspace::Client> X11Workspace::clients(Display* display) {
  X11Session& s = *session_;
  std::vector<Client> result;
  const pid_t self = getpid();
  for (Window w : ewmh::clientsInMapOrder(s, display)) {
    Client c;
    c.window = w;
    c.pid = ewmh::pidOf(s, display, w);
    if (c.pid <= 0 || c.pid == self) continue;
    const std::vector<Atom> states = ewmh::atoms(s, display, w, "_NET_WM_STATE");
    auto has = [&](const char* state) {
      return std::find(states.begin(), states.end(), s.atom(display, state)) != states.end();
    };
    // A window with no states listed counts as shown and ordinary.
    c.hidden = has("_NET_WM_STATE_HIDDEN");
    c.ordinary = !has("_NET_WM_STATE_SKIP_TASKBAR");
    result.push_back(c);
  }
  return result;
}

std::vector<RunningApplication> X11Workspace::applications(Display* display) {
  X11Session& s = *session_;
  const std::vector<Client> all = clients(display);
  // The map sorts by pid, so the order of first appearance is kept apart. Windows of pids 900,
  // 300, 900 give the order 900, 300, with two windows under 900. The map points into the list
  // above, which must not change while it is in use.
  std::vector<pid_t> order;
  std::map<pid_t, std::vector<const Client*>> byPid;
  for (const Client& c : all) {
    if (!byPid.count(c.pid)) order.push_back(c.pid);
    byPid[c.pid].push_back(&c);
  }
  std::vector<RunningApplication> apps;
  const std::string locale = currentLocale();
  for (pid_t pid : order) {
    const auto& windows = byPid[pid];
    // The app's first listed window speaks for its identity. A pid enters the map together with a
    // window, so the list is not empty.
    const Window first = windows.front()->window;
    const auto gtk = textProperty(display, first, s.atom(display, "_GTK_APPLICATION_ID"));
    const auto kde = textProperty(display, first, s.atom(display, "_KDE_NET_WM_DESKTOP_FILE"));
    const auto [instance, windowClass] = ewmh::windowClass(display, first);
    const fs::path exe = executableOf(pid);
    const std::string exeName = exe.empty() ? commandNameOf(pid) : exe.filename().string();

    std::optional<DesktopEntry> entry;
    // Lookups run from the most explicit hint to the loosest: the ids a window states itself, then
    // the window class against StartupWMClass, then class names tried as entry ids. The first
    // match wins.
    if (gtk) entry = entries_.byId(*gtk);
    if (!entry && kde) entry = entries_.byId(*kde);
    if (!entry) entry = entries_.byStartupWMClass(windowClass);
    if (!entry) entry = entries_.byStartupWMClass(instance);
    // Not by the executable's name: an interpreter's (python3.11) has an entry of its own that
    // every script it runs would then take.
    for (const std::string& guess : {instance, windowClass, lowered(windowClass)})
      if (!entry) entry = entries_.byId(guess);

    RunningApplication app;
    app.processIdentifier = pid;
    // Without an entry, the stated ids come next and the executable's name last. For a python3.11
    // script that sets no ids, the identifier is python3.11, while the name is the window class if
    // there is one.
    if (entry) app.bundleIdentifier = entry->id;
    else if (gtk && !gtk->empty()) app.bundleIdentifier = *gtk;
    else if (kde && !kde->empty()) app.bundleIdentifier = *kde;
    else if (!exeName.empty()) app.bundleIdentifier = exeName;
    if (entry) app.localizedName = entry->nameFor(locale);
    else if (!windowClass.empty()) app.localizedName = windowClass;
    else if (!exeName.empty()) app.localizedName = exeName;
    // One window shown in the task bar is enough to make the app regular.
    app.activationPolicy = std::any_of(windows.begin(), windows.end(), [](const Client* c) { return c->ordinary; })
                               ? ActivationPolicy::regular
                               : ActivationPolicy::accessory;
    // One visible window is enough for the app not to count as hidden.
    app.isHidden = std::all_of(windows.begin(), windows.end(), [](const Client* c) { return c->hidden; });
    if (entry) app.bundleURL = entry->path;
    if (!exe.empty()) app.executableURL = exe;
    std::vector<Window> ids;
    for (const Client* c : windows) ids.push_back(c->window);
    app.icon = iconOf(display, pid, ids, entry);
    apps.push_back(std::move(app));
  }
  // Forget the icons of apps that ended.
  std::lock_guard lock(iconMutex_);
  // Judged by this call's window list, so an app whose last window closed loses its icon too and
  // is looked up afresh if it returns. iconOf() takes iconMutex_ itself, so the lock here comes
  // after the loop.
  std::erase_if(icons_, [&](const auto& item) { return !byPid.count(item.first); });
  return apps;
}

// The windows' own icons come first, then the desktop entry's file. A null result is cached as
// well, so an app without an icon isn't searched for again on each listing. The mutex is released
// during the slow reading; two callers may both do the work, and the later result stays. Callers
// hold the display while this takes iconMutex_, so never ask for the display with that mutex held.
std::shared_ptr<const RGBAImage> X11Workspace::iconOf(Display* display, pid_t pid, const std::vector<Window>& windows,
                                                      const std::optional<DesktopEntry>& entry) {
  {
    std::lock_guard lock(iconMutex_);
    if (auto it = icons_.find(pid); it != icons_.end()) return it->second;
  }
  std::shared_ptr<const RGBAImage> icon;
  for (Window w : windows) {
    icon = largestIcon(longProperty(display, w, session_->atom(display, "_NET_WM_ICON"), 1 << 22));
    if (icon) break;
  }
  if (!icon && entry)
    if (auto file = findIconFile(entry->icon)) icon = readPNG(*file);
  std::lock_guard lock(iconMutex_);
  icons_[pid] = icon;
  return icon;
}

// The display stays held until the whole list is built, icons included.
std::vector<RunningApplication> X11Workspace::runningApplications() {
  LockedDisplay display = session_->requests();
  return applications(display);
}

std::optional<RunningApplication> X11Workspace::runningApplication(pid_t pid) {
  // Builds the full list for one app. The list is a temporary, so the match can be moved out of
  // it.
  for (auto& app : runningApplications())
    if (app.processIdentifier == pid) return std::move(app);
  return std::nullopt;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  pid_t pid = 0;
  {
    // The block gives the display back before runningApplication() asks for it again.
    LockedDisplay display = session_->requests();
    const Window active = ewmh::activeWindow(*session_, display);
    if (!active) return std::nullopt;
    pid = ewmh::pidOf(*session_, display, active);
  }
  if (pid <= 0) return std::nullopt;
  // clients() skips the helper's own windows, so a lookup would find nothing; its record is put
  // together here instead.
  if (pid == getpid()) {
    RunningApplication self;
    self.processIdentifier = pid;
    self.bundleIdentifier = options_.bundleIdentifier;
    self.localizedName = "Ambrix Helper";
    return self;
  }
  return runningApplication(pid);
}

pid_t X11Workspace::currentProcessIdentifier() { return getpid(); }

std::optional<std::string> X11Workspace::mainBundleIdentifier() { return options_.bundleIdentifier; }

fs::path X11Workspace::mainBundlePath() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe;
}

std::optional<std::string> X11Workspace::mainBundleInfoString(std::string_view key) {
  // Both version keys get the same string.
  if (key == "CFBundleShortVersionString" || key == "CFBundleVersion") return options_.version;
  if (key == "CFBundleName") return std::string("Ambrix Helper");
  if (key == "CFBundleIdentifier") return options_.bundleIdentifier;
  return std::nullopt;
}

// Returns false when the process has no managed window. True means activation was requested, not
// that the window already has the focus.
bool X11Workspace::activate(pid_t pid, unsigned options) {
  LockedDisplay display = session_->requests();
  std::vector<Window> windows;
  for (Window w : ewmh::clientsTopFirst(*session_, display))
    if (ewmh::pidOf(*session_, display, w) == pid) windows.push_back(w);
  if (windows.empty()) return false;
  if (options & ApplicationActivationOptions::activateAllWindows) {
    // Bottom first, so the app's top window ends up active.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) ewmh::activate(*session_, display, *it);
  } else {
    ewmh::activate(*session_, display, windows.front());
  }
  return true;
}

// Returns whether the app has windows at all, so hiding an app that is already hidden also
// succeeds.
bool X11Workspace::hide(pid_t pid) {
  LockedDisplay display = session_->requests();
  bool any = false;
  for (const Client& c : clients(display)) {
    if (c.pid != pid) continue;
    any = true;
    if (!c.hidden) XIconifyWindow(display, c.window, DefaultScreen(*display));
  }
  // Xlib buffers requests, and nothing here waits for a reply that would send them. Without the
  // flush they could sit unsent after the return.
  XFlush(display);
  return any;
}

bool X11Workspace::unhide(pid_t pid) {
  LockedDisplay display = session_->requests();
  bool any = false;
  for (const Client& c : clients(display)) {
    if (c.pid != pid) continue;
    any = true;
    // Mapping an iconified window asks the window manager to show it again.
    if (c.hidden) XMapWindow(display, c.window);
  }
  XFlush(display);
  return any;
}

// Asks each window to close and sends the process no signal. True means the app had windows to
// ask, not that it has ended.
bool X11Workspace::terminate(pid_t pid) {
  LockedDisplay display = session_->requests();
  bool any = false;
  for (const Client& c : clients(display)) {
    if (c.pid != pid) continue;
    any = true;
    ewmh::close(*session_, display, c.window);
  }
  return any;
}

// Accepts a desktop entry or an executable file. Each path calls completion exactly once, on the
// calling thread and before this returns.
void X11Workspace::openApplication(const fs::path& bundlePath, bool activates, OpenCompletion completion) {
  std::error_code error;
  std::vector<std::string> arguments;
  std::string name = bundlePath.filename().string();
  if (bundlePath.extension() == ".desktop") {
    std::ifstream in(bundlePath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string id = bundlePath.stem().string();
    auto entry = in ? parseDesktopEntry(text.str(), id, bundlePath) : std::nullopt;
    if (!entry || entry->type != "Application") {
      completion("There is no app at " + bundlePath.string() + ".");
      return;
    }
    name = entry->nameFor(currentLocale());
    // An app that runs already is brought forward rather than started twice.
    for (const auto& app : runningApplications()) {
      // Compares the files themselves, so a path through a symbolic link matches too. With the
      // error argument, a missing file counts as no match instead of throwing.
      if (app.bundleURL && fs::equivalent(*app.bundleURL, bundlePath, error)) {
        if (activates) activate(app.processIdentifier, ApplicationActivationOptions::activateAllWindows);
        completion(std::nullopt);
        return;
      }
    }
    auto words = execArguments(*entry);
    if (!words) {
      completion("The Exec line of " + bundlePath.string() + " cannot be run.");
      return;
    }
    arguments = std::move(*words);
  } else {
    // Directories can carry the execute bit as well, so the regular-file test is needed beside
    // access().
    if (!fs::is_regular_file(bundlePath, error) || access(bundlePath.c_str(), X_OK) != 0) {
      completion("There is no app at " + bundlePath.string() + ".");
      return;
    }
    for (const auto& app : runningApplications()) {
      if (app.executableURL && fs::equivalent(*app.executableURL, bundlePath, error)) {
        if (activates) activate(app.processIdentifier, ApplicationActivationOptions::activateAllWindows);
        completion(std::nullopt);
        return;
      }
    }
    arguments = {bundlePath.string()};
  }
  // Reports only a failure to start. An app that starts and quits at once still counts as opened.
  if (auto failed = spawnDetached(arguments)) {
    completion("Could not open " + name + ": " + *failed);
    return;
  }
  completion(std::nullopt);
}

// A desktop entry gives the icon it names, a PNG file gives its own picture, and other existing
// files give the theme's generic executable icon.
std::shared_ptr<const RGBAImage> X11Workspace::iconForFile(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return nullptr;
  if (path.extension() == ".desktop") {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto entry = parseDesktopEntry(text.str(), path.stem().string(), path);
    if (!entry) return nullptr;
    if (auto file = findIconFile(entry->icon)) return readPNG(*file);
    return nullptr;
  }
  if (path.extension() == ".png") return readPNG(path);
  if (auto file = findIconFile("application-x-executable")) return readPNG(*file);
  return nullptr;
}

// Checks the form only: a scheme that starts with a letter and goes on with letters, digits, +, -
// or . up to the first colon. "tel:123" passes; "1a:b" fails on its first character, "/tmp/x" for
// want of a colon, and "tel:1 2" on the space.
bool X11Workspace::isOpenableURL(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
}

// The check ensures a leading letter, so xdg-open can't take the URL for an option, and no shell
// sees it. True means xdg-open was started, not that something opened the URL.
bool X11Workspace::openURL(const std::string& url) {
  if (!isOpenableURL(url)) return false;
  return !spawnDetached({"xdg-open", url});
}

std::optional<std::string> X11Workspace::prettyHostName(std::string_view machineInfo) {
  std::istringstream lines{std::string(machineInfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // The key must stand at the very start of the line, so commented-out or indented lines are
    // passed over.
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(std::strlen("PRETTY_HOSTNAME="));
    // A shell-style value: quoted, with backslash escapes.
    std::string out;
    // Holds the quote character that is open, or 0 outside quotes. The value "Lab \"2\"" becomes
    // Lab "2", while inside single quotes a backslash stays as it is, as does one at the very end.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote && c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
        out.push_back(value[++i]);
      } else {
        out.push_back(c);
      }
    }
    // An empty value doesn't end the search; a later line may still supply a name.
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

std::optional<std::string> X11Workspace::localizedHostName() {
  std::ifstream in("/etc/machine-info");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto pretty = prettyHostName(text.str())) return pretty;
  }
  // The zeroed buffer and the length one short of its size keep the name terminated even if
  // gethostname cuts it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace ambrix::x11
