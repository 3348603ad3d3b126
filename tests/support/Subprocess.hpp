#pragma once
// A child process for tests that drive the programs from outside: started with its own
// environment, its standard input and output on pipes (or its output in files), read line by line
// with time limits, signalled, and waited for. A child still running when its object goes is
// killed, so a failing test leaves no process behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace ambrix::testing {

using Environment = std::map<std::string, std::string>;

// The test's own environment with `overrides` applied.
inline Environment environmentWith(const Environment& overrides) {
  Environment result;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text = *entry;
    auto equals = text.find('=');
    if (equals != std::string_view::npos)
      result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : overrides) result[name] = value;
  return result;
}

class Subprocess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // When set, standard output and standard error go to these files instead of pipes.
    std::optional<std::filesystem::path> stdoutFile;
    std::optional<std::filesystem::path> stderrFile;
  };

  Subprocess(const std::vector<std::string>& arguments, const Environment& environment,
             const Options& options = {}) {
    // A child that stops reading its input must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2], output[2], errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        ::pipe2(errors, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> envText;
    for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outFile = -1, errFile = -1;
    if (options.stdoutFile) outFile = ::open(options.stdoutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.stderrFile) errFile = ::open(options.stderrFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(outFile >= 0 ? outFile : output[1], STDOUT_FILENO);
      ::dup2(errFile >= 0 ? errFile : errors[1], STDERR_FILENO);
      // The test may block signals for its own threads; the child starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    if (outFile >= 0) ::close(outFile);
    if (errFile >= 0) ::close(errFile);
    input_ = input[1];
    output_ = output[0];
    errors_ = errors[0];
  }

  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  ~Subprocess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (errors_ >= 0) ::close(errors_);
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(input_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) return;  // the child closed its input; what it read counts
      if (n < 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line of standard output without its line break, or none when the output ended or
  // `limit` passed first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      if (auto end = out_.find('\n', outRead_); end != std::string::npos) {
        std::string line = out_.substr(outRead_, end - outRead_);
        outRead_ = end + 1;
        return line;
      }
      if (output_ < 0 || !pump(deadline)) return std::nullopt;
    }
  }

  // Waits for the child to end, reading its output meanwhile. The exit status, 128 + the
  // signal number when a signal ended it, or none when `limit` passed first.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (output_ >= 0 || errors_ >= 0) {
        pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto drained = Clock::now() + std::chrono::seconds(2);
    while ((output_ >= 0 || errors_ >= 0) && pump(drained)) {
    }
    return status_;
  }

  bool isRunning() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  void signal(int number) {
    if (!status_) ::kill(pid_, number);
  }

  // Everything read from standard output and standard error so far.
  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

 private:
  // Reads what is there on the pipes until `deadline`; false when nothing more can come.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    if (output_ >= 0) fds[count++] = {output_, POLLIN, 0};
    if (errors_ >= 0) fds[count++] = {errors_, POLLIN, 0};
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = fds[i].fd == output_ ? output_ : errors_;
      std::string& into = fds[i].fd == output_ ? out_ : err_;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string out_;
  std::size_t outRead_ = 0;
  std::string err_;
  std::optional<int> status_;
};

struct Finished {
  int status = -1;  // -1: it did not end in time (and was killed)
  std::string output;
  std::string errors;
};

// Runs a program to its end with `input` on its standard input.
inline Finished runProgram(const std::vector<std::string>& arguments, const Environment& environment,
                           std::string_view input = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Subprocess child(arguments, environment);
  child.write(input);
  child.closeInput();
  Finished finished;
  finished.status = child.wait(limit).value_or(-1);
  finished.output = child.output();
  finished.errors = child.errors();
  return finished;
}

}  // namespace ambrix::testing
