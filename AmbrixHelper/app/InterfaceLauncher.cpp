/*
 * Keeps one child process running. spawn starts it, watch waits for its exit on the loop, ended
 * reaps the result and scheduleRestart leads back to spawn after a delay. pid_ is set just while a
 * child is running and unreaped, and the callbacks check it before they wait on the child. stop is
 * final: stopped_ is never cleared, so a later start does nothing.
 */
#include "AmbrixHelper/app/InterfaceLauncher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace ambrix {

namespace {

// Called by number through syscall, so no C library wrapper is needed; a negative result sends
// watch to polling.
int openProcessHandle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string seconds(std::chrono::milliseconds delay) {
  // Whole seconds are cut, not rounded: 500 gives "500 ms" and 1500 gives "1 s".
  if (delay.count() < 1000) return std::to_string(delay.count()) + " ms";
  return std::to_string(delay.count() / 1000) + " s";
}

}  // namespace

bool InterfaceLauncher::displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value && *value) return true;
  }
  return false;
}

std::shared_ptr<InterfaceLauncher> InterfaceLauncher::make(asio::any_io_executor loop, Options options,
                                                           std::shared_ptr<SystemLog> log) {
  return std::shared_ptr<InterfaceLauncher>(new InterfaceLauncher(loop, std::move(options), std::move(log)));
}

InterfaceLauncher::InterfaceLauncher(asio::any_io_executor loop, Options options, std::shared_ptr<SystemLog> log)
    : loop_(loop), options_(std::move(options)), log_(std::move(log)), restartTimer_(loop), delay_(options_.firstDelay) {}

InterfaceLauncher::~InterfaceLauncher() { stop(); }

void InterfaceLauncher::start() {
  if (stopped_ || pid_) return;
  spawn();
}

void InterfaceLauncher::spawn() {
  std::vector<std::string> argv = {options_.program.string()};
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> raw;
  // These pointers lead into argv's strings, so argv must stay unchanged until posix_spawn
  // returns.
  for (auto& argument : argv) raw.push_back(argument.data());
  raw.push_back(nullptr);

  // The child gets standard input, output and error only: the helper's listeners and its
  // control socket stay the helper's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int result = posix_spawn(&child, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ++starts_;
  if (result != 0) {
    if (log_)
      log_->write("Ambrix Helper: could not start the interface " + options_.program.string() + ": " +
                  std::strerror(result));
    // No child exists to watch after a failed spawn, so the retry is scheduled here directly.
    scheduleRestart();
    return;
  }
  pid_ = child;
  startedAt_ = std::chrono::steady_clock::now();
  watch();
}

void InterfaceLauncher::watch() {
  const int handle = openProcessHandle(*pid_);
  if (handle < 0) {
    // Without process handles (kernels before 5.3) the exit is polled.
    restartTimer_.expires_after(std::chrono::milliseconds(500));
    // The restart timer can serve for polling too, since a restart is scheduled only when no child
    // is running.
    restartTimer_.async_wait([weak = weak_from_this()](std::error_code error) {
      auto self = weak.lock();
      if (error || !self || !self->pid_) return;
      int status = 0;
      if (::waitpid(*self->pid_, &status, WNOHANG) == *self->pid_) self->ended(status);
      else self->watch();
    });
    return;
  }
  exitWatch_ = std::make_unique<asio::posix::stream_descriptor>(loop_, handle);
  // The handle becomes readable when the process exits. That doesn't reap it, so waitpid must
  // still collect the status or a zombie remains.
  exitWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (error || !self || !self->pid_) return;
    int status = 0;
    if (::waitpid(*self->pid_, &status, 0) == *self->pid_) self->ended(status);
  });
}

void InterfaceLauncher::ended(int status) {
  pid_.reset();
  exitWatch_.reset();
  if (stopped_) return;
  // A long enough run resets the back-off before the line below names the delay, and lets exits be
  // logged again.
  if (std::chrono::steady_clock::now() - startedAt_ >= options_.healthyRun) {
    delay_ = options_.firstDelay;
    quiet_ = false;
  }
  std::string how;
  if (WIFSIGNALED(status)) how = "was ended by signal " + std::to_string(WTERMSIG(status));
  else how = "ended with status " + std::to_string(WEXITSTATUS(status));
  // An interface that cannot run (the display went away for good) would log a line a minute
  // for ever: once the back-off is at its longest, one last line says so.
  if (log_ && !quiet_) {
    std::string line = "Ambrix Helper: the interface " + how + "; starting it again in " + seconds(delay_);
    // With the default delays, short runs in a row wait 1, 2, 4, 8, 16, 32 and then 60 seconds, so
    // the seventh exit writes the last line.
    if (delay_ >= options_.longestDelay) {
      line += ", and every " + seconds(options_.longestDelay) + " from now on without logging each try";
      quiet_ = true;
    }
    log_->write(line);
  }
  scheduleRestart();
}

void InterfaceLauncher::scheduleRestart() {
  if (stopped_) return;
  restartTimer_.expires_after(delay_);
  // The doubled delay is for the next time; the timer above already has the current one. 32
  // seconds doubles to 64 and is capped at 60.
  delay_ = std::min(delay_ * 2, options_.longestDelay);
  restartTimer_.async_wait([weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->stopped_) return;
    self->spawn();
  });
}

void InterfaceLauncher::stop() {
  if (stopped_) return;
  stopped_ = true;
  restartTimer_.cancel();
  exitWatch_.reset();
  if (!pid_) return;
  const pid_t child = *pid_;
  // Cleared before the signal, so a callback already queued finds no pid and doesn't wait for the
  // same child.
  pid_.reset();
  ::kill(child, SIGTERM);
  int status = 0;
  // 100 tries of 10 ms give the child about a second to end, and block the calling thread for that
  // long at most before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

}  // namespace ambrix
