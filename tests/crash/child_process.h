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
// device, standard output and error into `log`. The child gets this process's environment;
// given `processors`, the program sees that many processors (more or fewer than the machine
// has), and so takes the permits a machine of that many would give it.
pid_t start_child(const fs::path& program, const std::vector<std::string>& args,
                  const fs::path& log, unsigned processors = 0);

struct Ended {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  long max_rss_kib = 0;
};

// Waits for the child to end.
Ended wait_child(pid_t pid);

// Whether the child has ended (it is left for wait_child to collect).
bool child_ended(pid_t pid);

// How long a test waits for a state of a child, or for what a child left to end, before it
// fails: far longer than any of them takes on a busy machine, far shorter than a test's
// time limit.
inline constexpr std::chrono::milliseconds kStateLimit = std::chrono::minutes(2);

enum class Waited { Reached, ChildEnded, TimedOut };

// Polls `reached` every few milliseconds until it holds, the child `pid` has ended (left for
// wait_child to collect) or `limit` passes; which came first. A state that holds as the child
// ends counts as reached.
Waited wait_for(pid_t pid, const std::function<bool()>& reached,
                std::chrono::milliseconds limit = kStateLimit);

// Ends the child with SIGKILL unless it has ended by itself, and collects it; how it ended
// and its log, for a test's message.
std::string stop_child(pid_t pid, const fs::path& log);
std::string describe(const Ended& ended);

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
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kStateLimit);

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

}  // namespace vantorix_tests
