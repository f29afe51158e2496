// A fresh data folder and temp folder per test, and one signed test pack origin per test
// program, for the end-to-end tests of batches and archive flows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/orchestrator.h"

namespace vantorix::orchestrator::testing {

class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The shared origin with every test pack.
  static const std::filesystem::path& origin();
  // An origin without the packs in `missing` (built on first use per name).
  static std::filesystem::path origin_without(const std::string& missing);

  // Writes `content` to `name` below this test's work folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;
  // The lines the fake wrapper programs logged, oldest first.
  std::vector<std::string> engine_log() const;

  std::filesystem::path root_;  // this test's folder
  std::filesystem::path work_;  // inputs and outputs
  std::filesystem::path packs_;  // the installed-packs folder

 private:
  static std::filesystem::path base_dir();
};

// Collects events from any number of threads.
template <class Event>
class EventLog {
 public:
  void operator()(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vantorix::orchestrator::testing
