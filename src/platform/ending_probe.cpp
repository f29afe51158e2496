// A small program for the platform tests of how a program ends: it hands its ending signals
// to the platform, keeps a file and a folder that an ending by a signal removes, and starts a
// child tree from a thread that then ends: the child, its grandchild and a helper that left
// the group. It writes their ids, one per line, to FOLDER/pids, and then waits to be ended.
//
//   ending_probe FOLDER [end-like-sigterm | end-while-filling | return-when-tree-ends | slow-to-stop |
//                        queued-uncut-step | uncut-step-after-a-throw | lease]
//
// With end-like-sigterm it ends itself through end_like_signal(SIGTERM) once the tree runs;
// end-while-filling does the same while a thread keeps making folders in the scratch folder.
// With return-when-tree-ends the main thread waits for the tree and returns 1 from main as
// soon as it ends, as a command whose engine was stopped does; a second child that ignores
// SIGTERM (its id in FOLDER/slow-pid) keeps the ending busy for its whole stop wait meanwhile,
// so the return always comes while the ending is under way. With slow-to-stop the child, asked
// to stop, takes a second and then writes into the staging file and the scratch folder.
// With queued-uncut-step an uncut step runs until FOLDER/release appears (FOLDER/first-began
// once it runs, FOLDER/first-ended when it ends), and a second one (FOLDER/second-waits
// before it asks to begin) waits for it; the second writes FOLDER/second-ran if it runs.
// uncut-step-after-a-throw is the same with one thread: the first step runs a step inside
// that throws (caught in the first) before it writes FOLDER/first-began, and once the first
// ends the thread begins the second at once (FOLDER/second-waits once the first runs). With
// lease it holds the lease on FOLDER/work and starts a program that outlives it (its id in
// FOLDER/survivor-pid), then writes FOLDER/leased.
// The child has a TMPDIR of its own, where it leaves a file that only the ending removes.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace vantorix::platform;

int main(int argc, char** argv) {
  handle_ending_signals();
  if (argc < 2) return 2;
  const fs::path folder = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "";

  if (mode == "return-when-tree-ends") {
    const pid_t slow = ::fork();
    if (slow == 0) {
      ::signal(SIGTERM, SIG_IGN);  // kept across exec
      ::execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (slow < 0) return 3;
    std::ofstream(folder / "slow-pid") << slow << '\n';
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, slow, 0));
    if (pidfd < 0) return 3;  // the ending would not wait for it, and the window would close
    detail::register_child(slow, pidfd);
  }

  std::ofstream(folder / "staging.part") << "half an output";
  fs::create_directories(folder / "scratch");
  std::ofstream(folder / "scratch" / "step1.tmp") << "an intermediate";
  const RemovedOnSignal staging(folder / "staging.part");
  const RemovedOnSignal scratch(folder / "scratch", true);

  std::optional<Process> tree;
  std::thread([&] {
    Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.own_temp_dir = true;
    const std::string pids = (folder / "pids.tmp").string();
    // slow-to-stop: a child that takes a second to stop and then still writes into the
    // staging file and the scratch folder, within a grace long enough for that.
    const std::string slow_stop =
        mode != "slow-to-stop"
            ? ""
            : "trap 'sleep 1; echo late >> \"$0\"; mkdir \"$1/late\"; exit 143' TERM; ";
    if (!slow_stop.empty()) invocation.stop_grace = std::chrono::seconds(2);
    invocation.args = {"-c", slow_stop + ": > \"$TMPDIR/work\"; sleep infinity & echo $! >> '" + pids + "'; setsid sleep infinity & echo $! >> '" +
                                 pids + "'; echo $$ >> '" + pids + "'; mv '" + pids + "' '" +
                                 (folder / "pids").string() + "'; wait",
                       (folder / "staging.part").string(), (folder / "scratch").string()};
    auto started = start_process(invocation);
    if (started) tree.emplace(std::move(*started));
  }).join();
  if (!tree) return 3;

  if (mode == "return-when-tree-ends") {
    (void)tree->wait();
    wait_for_an_ending();
    return 1;
  }
  if (mode == "end-while-filling") {
    // A flow that goes on making folders and files in the scratch folder (its parents made
    // again as needed) while the ending removes it.
    std::thread([&folder] {
      for (int n = 0;; ++n) {
        std::error_code ignored;
        fs::create_directories(folder / "scratch" / "made" / std::to_string(n % 8), ignored);
        std::ofstream(folder / "scratch" / "made" / std::to_string(n % 8) / "page") << n;
      }
    }).detach();
    while (!fs::exists(folder / "scratch" / "made")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (mode == "queued-uncut-step") {
    std::thread([&folder] {
      run_never_cut_by_ending("probe: finishing the first step\n", [&folder] {
        std::ofstream(folder / "first-began");
        while (!fs::exists(folder / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ofstream(folder / "first-ended");
      });
    }).detach();
    while (!fs::exists(folder / "first-began")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread([&folder] {
      std::ofstream(folder / "second-waits");
      run_never_cut_by_ending("", [&folder] { std::ofstream(folder / "second-ran"); });
    }).detach();
  }
  if (mode == "uncut-step-after-a-throw") {
    std::thread([&folder] {
      run_never_cut_by_ending("probe: finishing the first step\n", [&folder] {
        try {
          run_never_cut_by_ending("probe: finishing the step that threw\n",
                                  [] { throw std::runtime_error("the step failed"); });
        } catch (const std::runtime_error&) {
        }
        std::ofstream(folder / "first-began");
        while (!fs::exists(folder / "release")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ofstream(folder / "first-ended");
      });
      run_never_cut_by_ending("", [&folder] { std::ofstream(folder / "second-ran"); });
    }).detach();
    while (!fs::exists(folder / "first-began")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(folder / "second-waits");
  }
  std::optional<Lease> lease;
  if (mode == "lease") {
    fs::create_directories(folder / "work");
    if (auto taken = Lease::take(folder / "work"); taken && taken->locked()) lease.emplace(std::move(*taken));
    if (!lease) return 3;
    Invocation survivor;
    survivor.program = "/bin/sh";
    survivor.args = {"-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 1000",
                     (folder / "survivor-pid").string()};
    if (!start_detached_process(survivor)) return 3;
    std::ofstream(folder / "leased");
  }
  if (mode == "end-like-sigterm" || mode == "end-while-filling") {
    while (!fs::exists(folder / "pids")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread([] { end_like_signal(SIGTERM); }).join();
  }
  while (true) ::pause();
}
