// Helpers of the real-engine tests: running programs, making sample inputs with the
// machine's converters, looking into outputs, and the development pack origin that they
// convert with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace real_engines {

namespace fs = std::filesystem;

using Outcome = vantorix::test_support::RunOutcome;
using vantorix::test_support::lines_of;
using vantorix::test_support::read_file;
using vantorix::test_support::run_program;

// The first of `tools` that is not on PATH, if any.
std::optional<std::string> missing_tool(const std::vector<std::string>& tools);

// The development origin, built once for the build tree (the ctest fixture builds it; a
// test run by hand builds it when it is missing). Empty with a message in `error` when it
// cannot be built.
fs::path dev_origin(std::string* error);

fs::path wrapper_dir();  // tools/dev-origin/wrappers/bin of the source tree

// A PNG of a few bytes that states WIDTH x HEIGHT pixels: a header and an empty data chunk.
std::string png_stating(std::uint32_t width, std::uint32_t height);


// A TCP port on 127.0.0.1 that tells whether anything connected to it.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Whether a connection was made since the last call (the kernel completes it unasked).
  bool connected();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A run of a program and the peak resident memory, in KiB, of the largest process of the
// run, every box's processes included; -1 when it could not be measured.
struct Measured {
  Outcome run;
  long long peak_kib = -1;
};

// A test's own folder with fresh "data" (the program's data folder) and "tmp" folders;
// samples are made in it and outputs land in it.
class RealEngineTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // `vantorix ARGS...` in the test folder, against the development origin.
  Outcome vantorix(std::vector<std::string> args) const;
  // `program ARGS...` in the test folder, with its peak memory (see Measured).
  Measured measured(const fs::path& program, const std::vector<std::string>& args) const;
  // `vantorix ARGS...`, with its peak memory.
  Measured measured_vantorix(std::vector<std::string> args) const;
  // A POSIX shell script run in the test folder; its standard output, trimmed. Fails the
  // test when the script fails.
  std::string sh(const std::string& script) const;
  // Makes the named sample in the test folder (see support.cpp for the list) and returns
  // its path; fails the test when it cannot.
  fs::path sample(const std::string& name) const;
  // The environment every program of the test gets.
  std::map<std::string, std::string> env() const;

 protected:
  fs::path dir_;
  fs::path origin_;
};

// Skips the test unless every tool is on PATH.
#define REQUIRE_TOOLS(...)                                                                  \
  do {                                                                                      \
    if (auto missing = ::real_engines::missing_tool({__VA_ARGS__})) {                       \
      GTEST_SKIP() << "needs " << *missing << " on PATH (see scripts/demo-deps)";           \
    }                                                                                       \
  } while (false)

}  // namespace real_engines
