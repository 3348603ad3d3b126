/*
 * Checks that an InstanceLock has one holder at a time, and that the command built by
 * relaunchCommand waits for a process to end before it runs a program with its arguments intact.
 * The relaunch test uses real processes: spawn starts a sleeper and then the shell, waitFor reaps
 * them, and the file written by the launched script shows when it ran and what it received.
 */
#include "AmbrixHelper/app/InstanceLock.hpp"
#include "AmbrixHelper/app/Relaunch.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ambrix {
namespace {

namespace fs = std::filesystem;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("ambrix-lifecycle-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(LifecycleTest, SecondLockIsRefusedUntilTheFirstIsReleased) {
  const auto path = folder_ / "helper.lock";
  auto first = InstanceLock::acquire(path);
  ASSERT_TRUE(first.has_value());
  // Both attempts come from this one process, so the lock has to conflict between two acquisitions
  // and not just between two processes. A lock in use gives an empty result, not an exception.
  EXPECT_FALSE(InstanceLock::acquire(path).has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(path).has_value());
}

TEST_F(LifecycleTest, LockFileThatIsALinkIsRefused) {
  const auto target = folder_ / "elsewhere";
  std::ofstream(target) << "";
  // The target exists and is an ordinary file, so the refusal can come only from the link and not
  // from a failed open.
  fs::create_symlink(target, folder_ / "helper.lock");
  EXPECT_THROW(InstanceLock::acquire(folder_ / "helper.lock"), std::system_error);
}

// The command needs at least one entry, and the first must be a path, since posix_spawn does not
// search PATH. The argument pointers lead into the caller's strings, and the list must end with a
// null pointer.
pid_t spawn(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return child;
}

int waitFor(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST_F(LifecycleTest, RelaunchWaitsForTheProcessThenRunsTheProgramWithItsArgumentsUnchanged) {
  // A program whose path and arguments would change the script if they were spliced into it.
  const auto program = folder_ / "odd \"name\"; touch injected $(touch injected2)";
  const auto output = folder_ / "arguments";
  {
    std::ofstream script(program);
    // The script prints its own path and then each argument on a line of its own, so a split,
    // expanded or lost argument changes the lines.
    script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '"
           << output.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  // The process to wait for: a sleeper that has not ended yet when the shell starts.
  const pid_t sleeper = spawn({"/bin/sleep", "0.3"});
  // A shell that evaluated these again would split "a b.json" in two and replace "$HOME".
  const std::vector<std::string> arguments = {"--simulated-desktop", "a b.json", "$HOME"};
  const auto command = relaunchCommand(sleeper, program.string(), arguments);
  ASSERT_EQ(command.size(), 4 + arguments.size());
  EXPECT_EQ(command[0], "/bin/sh");
  EXPECT_EQ(command[1], "-c");
  // The path is absent from the script text, so it has to reach the shell as a parameter, where
  // quotes and $(...) are plain characters.
  EXPECT_EQ(command[2].find(program.string()), std::string::npos);

  const pid_t shell = spawn(command);
  // While the sleeper lives, the program has not run.
  usleep(100 * 1000);
  // The check comes about 100 ms into the sleeper's 300 ms.
  EXPECT_FALSE(fs::exists(output));
  // An ended child keeps its process id until its parent waits for it. The sleeper is reaped
  // first, because a shell that watches for that id could otherwise go on waiting.
  waitFor(sleeper);
  const int status = waitFor(shell);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {program.string(), "--simulated-desktop", "a b.json",
                                             "$HOME"};
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(folder_ / "injected"));
  EXPECT_FALSE(fs::exists("injected2"));
}

}  // namespace
}  // namespace ambrix
