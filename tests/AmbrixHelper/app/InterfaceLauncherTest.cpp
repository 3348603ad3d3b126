/*
 * Runs small shell scripts as children of an InterfaceLauncher and checks how it deals with
 * crashes, a program that cannot start, a stop, and descriptors the child must not inherit. The
 * scripts leave their traces in a folder that belongs to one test. The launcher works on the
 * fixture's loop, which the test's own thread drives through runUntil and runFor, so the
 * launcher's state and the log can be read between those calls without a lock.
 */
#include "AmbrixHelper/app/InterfaceLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "link/concurrency/SerialQueue.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LinesLog : public SystemLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;  // written on the loop only
};

class InterfaceLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs apart that go on at the same time; the removal
    // below clears what an earlier process with the same id left.
    folder_ = fs::temp_directory_path() / ("ambrix-launcher-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A stand-in for the interface: a shell script.
  fs::path script(const std::string& body) {
    const auto path = folder_ / "ui.sh";
    // The temporary stream closes at the end of this statement. The script is then complete and no
    // longer open for writing, which matters because Linux refuses to execute a file that is.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path folder_;
  MainLoop loop_;
  std::shared_ptr<LinesLog> log_ = std::make_shared<LinesLog>();
};

TEST_F(InterfaceLauncherTest, ACrashingInterfaceIsStartedAgainAfterADoublingBackOff) {
  InterfaceLauncher::Options options;
  // $$ is the shell's own process id, so the program itself dies of signal 11 instead of exiting
  // with a status.
  options.program = script("echo run >> \"$1\"; kill -SEGV $$");
  options.arguments = {(folder_ / "runs").string()};
  options.firstDelay = 20ms;
  options.longestDelay = 80ms;
  auto launcher = InterfaceLauncher::make(loop_.executor(), options, log_);
  launcher->start();
  // Six starts have five waits between them, 20 + 40 + 80 + 80 + 80 = 300 ms. The last two follow
  // the third message, so they show that later tries stay silent.
  ASSERT_TRUE(loop_.runUntil([&] { return launcher->starts() >= 6; }, 10s));
  const std::vector<std::string> expected = {
      "Ambrix Helper: the interface was ended by signal 11; starting it again in 20 ms",
      "Ambrix Helper: the interface was ended by signal 11; starting it again in 40 ms",
      "Ambrix Helper: the interface was ended by signal 11; starting it again in 80 ms, and every 80 ms from now on "
      "without logging each try"};
  EXPECT_EQ(log_->lines, expected);  // the later tries are not logged one by one
  EXPECT_EQ(launcher->nextDelay(), 80ms);  // never beyond the longest delay
  launcher->stop();
  const int starts = launcher->starts();
  // 200 ms is more than twice the longest delay, so a restart still pending after stop() would
  // show in the count.
  loop_.runFor(200ms);
  EXPECT_EQ(launcher->starts(), starts);
}

TEST_F(InterfaceLauncherTest, StoppingEndsTheRunningInterface) {
  InterfaceLauncher::Options options;
  // With exec the sleeper takes over the shell's process id, so the id the launcher holds is that
  // of the sleeper itself.
  options.program = script("exec sleep 30");
  auto launcher = InterfaceLauncher::make(loop_.executor(), options, log_);
  launcher->start();
  ASSERT_TRUE(launcher->pid());
  const pid_t child = *launcher->pid();
  launcher->stop();
  // Signal 0 delivers nothing and only asks whether the process exists. A child that ended but was
  // not waited for would still be found.
  EXPECT_EQ(::kill(child, 0), -1);  // ended and reaped
  EXPECT_FALSE(launcher->pid());
  EXPECT_TRUE(log_->lines.empty());
}

TEST_F(InterfaceLauncherTest, AMissingProgramIsLoggedAndRetried) {
  InterfaceLauncher::Options options;
  options.program = folder_ / "no-such-program";
  options.firstDelay = 10ms;
  auto launcher = InterfaceLauncher::make(loop_.executor(), options, log_);
  launcher->start();
  ASSERT_TRUE(loop_.runUntil([&] { return launcher->starts() >= 2; }, 5s));
  EXPECT_NE(log_->lines.at(0).find("could not start the interface"), std::string::npos);
}

TEST_F(InterfaceLauncherTest, TheInterfaceGetsNoneOfTheHelpersDescriptors) {
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);  // not close-on-exec
  ASSERT_GE(fd, 0);
  InterfaceLauncher::Options options;
  options.program = script("ls /proc/self/fd > \"$1\"; exec sleep 30");
  options.arguments = {(folder_ / "fds").string()};
  auto launcher = InterfaceLauncher::make(loop_.executor(), options, log_);
  launcher->start();
  // The shell creates the file empty before ls writes to it, so its existence alone would be too
  // early a sign.
  ASSERT_TRUE(loop_.runUntil([&] { return fs::exists(folder_ / "fds") && fs::file_size(folder_ / "fds") > 0; }, 5s));
  launcher->stop();
  ::close(fd);
  std::ifstream listing(folder_ / "fds");
  std::vector<int> open;
  for (int n; listing >> n;) open.push_back(n);
  // ls opens the directory it lists on the lowest free number, which is 3 if only 0 to 2 came
  // through. If the test's descriptor leaked as 3, ls would be pushed to 4 and the check would
  // fail.
  for (int n : open) EXPECT_LE(n, 3) << "descriptor " << n << " reached the interface";  // 0-2, and ls's own
}

}  // namespace
}  // namespace ambrix
