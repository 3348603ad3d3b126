/*
 * Builds a shell command that polls a process ID until it is gone and then becomes the given
 * program, and starts it with this process's own ID. The caller must still quit, since the shell
 * waits as long as this process lives.
 */
#include "AmbrixHelper/app/Relaunch.hpp"

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace ambrix {

std::vector<std::string> relaunchCommand(pid_t pid, const std::string& program,
                                         const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "while /bin/kill -0 " + std::to_string(pid) +
          " 2>/dev/null; do sleep 0.2; done; exec \"$0\" \"$@\"",
      program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

bool startRelaunch(const std::string& program, const std::vector<std::string>& arguments) {
  const auto command = relaunchCommand(getpid(), program, arguments);
  std::vector<char*> argv;
  // The pointers lead into command, which must outlive the spawn call.
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int result = posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // True means that the shell started, not that the program will.
  return result == 0;
}

}  // namespace ambrix
