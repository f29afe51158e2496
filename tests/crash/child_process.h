// Running `vantorix` as a child that a test can kill at a moment of its choosing, and
// ending what such a child leaves running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantorix_tests {

namespace fs = std::filesystem;

// Starts `program` with `args` in a process group of its own, standard input from the null
// device, standard output and error into `log`. The child gets this process's environment.
pid_t start_child(const fs::path& program, const std::vector<std::string>& args,
                  const fs::path& log);

struct Ended {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  long max_rss_kib = 0;
};

// Waits for the child to end.
Ended wait_child(pid_t pid);

// Ends the child at once with SIGKILL (it gets no chance to clean up) and reaps it.
void kill_child(pid_t pid);

// Ends, with SIGKILL, every process whose command line mentions `folder` (the engine
// wrappers a killed program left running on files of a test's own folder), together with
// the process group each one leads.
void end_leftovers(const fs::path& folder);

// The processes still running (zombies left out) whose environment mentions `folder`: what a
// child started with a test's own folders in its environment left behind, however deep.
std::vector<pid_t> running_with(const fs::path& folder);

// Polls `done` every few milliseconds until it holds or `limit` passes; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Polls `done` until it holds: one that never does fails at the test's time limit. True.
bool wait_until(const std::function<bool()>& done);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

}  // namespace vantorix_tests
