#pragma once
// Starting the helper again after it quits: a detached shell waits for this process to end and
// then runs the same program with the same arguments.

#include <string>
#include <sys/types.h>
#include <vector>

namespace ambrix {

// The shell's argument vector: "/bin/sh", "-c", the waiting script, then the program and its
// arguments, which the script receives as "$0" and "$@". They are never part of the script text,
// so no path or argument can change what the shell runs.
std::vector<std::string> relaunchCommand(pid_t pid, const std::string& program,
                                         const std::vector<std::string>& arguments);

// Starts that shell in a session of its own so that it outlives this process. Returns false if
// it could not be started (the caller quits anyway).
bool startRelaunch(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace ambrix
