// What end-to-end tests share: running a program and collecting its output, reading and
// writing whole files, a fresh folder per test, and the memory a piece of work costs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::test_support {

struct RunOutcome {
  std::string out;
  std::string err;
  int status = -1;  // 128 + the signal for a program ended by a signal
};

// Runs `program` with `args` in `cwd` with `env` added to this process's environment and
// standard input from the null device, and collects both output streams. A program that
// cannot be started gives status -1 and the reason in `err`.
RunOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd,
                       const std::map<std::string, std::string>& env = {});

std::string read_file(const std::filesystem::path& path);
// Writes `bytes` to `path`, making its folder first.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::vector<std::string> lines_of(const std::string& text);

// How much this process's peak resident memory grew while `work` ran, in bytes (the peak is
// reset first).
std::uint64_t peak_memory_growth(const std::function<void()>& work);

// An empty folder for the running test, "{temp}/{prefix}-{pid}-{test name}", canonical.
std::filesystem::path fresh_test_dir(std::string_view prefix);

}  // namespace vantorix::test_support
