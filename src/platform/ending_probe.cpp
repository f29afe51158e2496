// A small program for the platform tests of how a program ends: it hands its ending signals
// to the platform, keeps a file and a folder that an ending by a signal removes, and starts a
// child tree from a thread that then ends: the child, its grandchild and a helper that left
// the group. It writes their ids, one per line, to FOLDER/pids, and then waits to be ended.
//
//   ending_probe FOLDER [end-like-sigterm]
//
// With end-like-sigterm it ends itself through end_like_signal(SIGTERM) once the tree runs.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace vantorix::platform;

int main(int argc, char** argv) {
  handle_ending_signals();
  if (argc < 2) return 2;
  const fs::path folder = argv[1];
  const bool end_itself = argc > 2 && std::string(argv[2]) == "end-like-sigterm";

  std::ofstream(folder / "staging.part") << "half an output";
  fs::create_directories(folder / "scratch");
  std::ofstream(folder / "scratch" / "step1.tmp") << "an intermediate";
  const RemovedOnSignal staging(folder / "staging.part");
  const RemovedOnSignal scratch(folder / "scratch", true);

  std::optional<Process> tree;
  std::thread([&] {
    Invocation invocation;
    invocation.program = "/bin/sh";
    const std::string pids = (folder / "pids.tmp").string();
    invocation.args = {"-c", "sleep 1000 & echo $! >> '" + pids + "'; setsid sleep 1000 & echo $! >> '" +
                                 pids + "'; echo $$ >> '" + pids + "'; mv '" + pids + "' '" +
                                 (folder / "pids").string() + "'; wait"};
    auto started = start_process(invocation);
    if (started) tree.emplace(std::move(*started));
  }).join();
  if (!tree) return 3;

  if (end_itself) {
    while (!fs::exists(folder / "pids")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread([] { end_like_signal(SIGTERM); }).join();
  }
  while (true) ::pause();
}
