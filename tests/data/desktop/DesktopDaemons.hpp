#pragma once
// What the desktop adapters' tests need of a desktop, started in a temporary folder by the test
// itself: a private session bus (which activates nothing, so a missing service stays missing),
// the accessibility bus with accessibility turned on, an unlocked keyring, a sound server with a
// null sink, and an X server when the test has none. The test process's own environment points
// at them (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER, DISPLAY), since the adapters read
// it, and is put back afterwards. Every program runs in a process group of its own and is
// stopped by that group, newest first, TERM then KILL.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ambrix::testing {

class DesktopDaemons {
 public:
  using Clock = std::chrono::steady_clock;

  DesktopDaemons() {
    char pattern[] = "/tmp/ambrix-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "runtime", "services"})
      std::filesystem::create_directories(folder_ / sub);
    ::chmod((folder_ / "runtime").c_str(), 0700);
    setVariable("HOME", (folder_ / "home").string());
    setVariable("XDG_DATA_HOME", (folder_ / "data").string());
    setVariable("XDG_CONFIG_HOME", (folder_ / "config").string());
    setVariable("XDG_CACHE_HOME", (folder_ / "cache").string());
    setVariable("XDG_RUNTIME_DIR", (folder_ / "runtime").string());
    // GTK apps would otherwise try to start dconf on the bus.
    setVariable("GSETTINGS_BACKEND", "memory");
    setVariable("NO_AT_BRIDGE", std::nullopt);
  }

  ~DesktopDaemons() {
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) stop(*it);
    for (auto& [name, value] : saved_) setVariable(name, value, false);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  DesktopDaemons(const DesktopDaemons&) = delete;
  DesktopDaemons& operator=(const DesktopDaemons&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Whether a program can be found on the PATH (or by its full path).
  static bool have(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
  }

  // Starts a program in its own process group, its output in `name`.log; its standard input
  // gets `input` (then end of file). Returns its pid.
  pid_t start(const std::vector<std::string>& arguments, const std::string& name,
              const std::optional<std::string>& input = std::nullopt) {
    int in[2] = {-1, -1};
    if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string log = (folder_ / (name + ".log")).string();
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setsid();
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      if (input) ::dup2(in[0], STDIN_FILENO);
      else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    groups_.push_back(pid);
    if (input) {
      ::close(in[0]);
      [[maybe_unused]] auto written = ::write(in[1], input->data(), input->size());
      ::close(in[1]);
    }
    return pid;
  }

  // Stops one program started here (its whole process group).
  void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGCONT);
    ::kill(-pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever of the group is left (helpers the program started) goes too.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
    std::erase(groups_, pid);
  }

  std::string logOf(const std::string& name) const { return readText(folder_ / (name + ".log")); }

  static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // Runs a command to its end; its exit status and output.
  static std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  // A session bus of its own, with no services to activate.
  bool startSessionBus() {
    if (!have("dbus-daemon") || !have("dbus-send")) return false;
    const auto socket = folder_ / "bus";
    std::ofstream(folder_ / "session.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << (folder_ / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    start({"dbus-daemon", "--nofork", "--config-file=" + (folder_ / "session.conf").string()}, "dbus");
    setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    return waitUntil([] { return run("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                     "/org/freedesktop/DBus org.freedesktop.DBus.GetId").first == 0; },
                     std::chrono::seconds(5));
  }

  static bool nameHasOwner(const std::string& name) {
    auto [status, output] = run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                "org.freedesktop.DBus.NameHasOwner string:" + name);
    return status == 0 && output.find("boolean true") != std::string::npos;
  }

  // The accessibility bus, with accessibility turned on (Qt apps only join when it is on as
  // they start).
  bool startAccessibilityBus(bool enabled = true) {
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    if (!have(launcher) || !have("/usr/libexec/at-spi2-registryd")) return false;
    start({launcher, "--launch-immediately"}, "at-spi");
    if (!waitUntil([] { return nameHasOwner("org.a11y.Bus"); }, std::chrono::seconds(5))) return false;
    return setAccessibilityEnabled(enabled);
  }

  static bool setAccessibilityEnabled(bool enabled) {
    return run(std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                           "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                           "variant:boolean:") +
               (enabled ? "true" : "false"))
               .first == 0;
  }

  static bool accessibilityEnabled() {
    auto [status, output] = run("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                "org.freedesktop.DBus.Properties.Get string:org.a11y.Status string:IsEnabled");
    return status == 0 && output.find("boolean true") != std::string::npos;
  }

  // The keyring, unlocked with `password`; ready once it owns its name (calling it would make
  // the bus start another one).
  bool startKeyring(const std::string& password = "test password") {
    if (!have("gnome-keyring-daemon")) return false;
    keyring_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "keyring",
                     password);
    return waitUntil([] { return nameHasOwner("org.freedesktop.secrets"); }, std::chrono::seconds(5));
  }
  void stopKeyring() { stop(keyring_); }
  pid_t keyring() const { return keyring_; }

  // A sound server with the null sink "vsink", on a socket in the folder.
  bool startSoundServer() {
    if (!have("pulseaudio") || !have("pactl")) return false;
    const auto socket = folder_ / "native";
    pulse_ = start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--disallow-exit", "--log-target=stderr",
                    "--load=module-null-sink sink_name=vsink rate=48000 channels=2",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
                   "pulse");
    setVariable("PULSE_SERVER", "unix:" + socket.string());
    return waitUntil([] { return run("pactl info").first == 0; }, std::chrono::seconds(5));
  }
  void stopSoundServer() { stop(pulse_); }
  pid_t soundServer() const { return pulse_; }

  // An X server, unless the test already has a display.
  bool ensureDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    if (!have("Xvfb")) return false;
    const pid_t pid = start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, "xvfb");
    // The display number comes on a line of its own, among the server's messages.
    std::string number;
    waitUntil(
        [&] {
          std::stringstream lines(logOf("xvfb"));
          for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !lines.eof()) {
              number = line;
              return true;
            }
          return false;
        },
        std::chrono::seconds(5));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      stop(pid);
      return false;
    }
    setVariable("DISPLAY", ":" + number);
    return true;
  }

 private:
  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void setVariable(const std::string& name, const std::optional<std::string>& value, bool save = true) {
    if (save && !saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  std::filesystem::path folder_;
  std::vector<pid_t> groups_;
  std::map<std::string, std::optional<std::string>> saved_;
  pid_t keyring_ = -1;
  pid_t pulse_ = -1;
};

}  // namespace ambrix::testing
