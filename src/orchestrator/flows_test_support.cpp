/*
 * Gives each end-to-end flow test its own folder, named after its suite and test, below one base
 * folder per test process, with work and tmp folders inside it and VANTORIX_APP_DATA_DIR, TMPDIR
 * and FAKE_ENGINE_LOG pointed into it. The test pack origins are built once per process and cached
 * in function-local statics, so every test shares them. SetUp sets `root_` and `work_`, so `write`
 * and `engine_log` need it to have run first.
 */
#include "orchestrator/flows_test_support.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "origin/test_origin.h"
#include "platform/platform.h"

namespace vantorix::orchestrator::testing {
namespace fs = std::filesystem;

// The process id in the name keeps two test programs running at once apart, and `remove_all`
// clears what an earlier process with the same id left behind.
fs::path FlowsTest::base_dir() {
  // Taken once, before any test points TMPDIR elsewhere.
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() /
                    ("vantorix-flows-test-" + std::to_string(platform::current_process_id()));
    fs::remove_all(made);
    fs::create_directories(made);
    // The shared origins go with the test program; a failed test's folder is kept.
    struct Cleanup {
      fs::path dir;
      // Runs at program exit as a static's destructor, after every test; it uses the error_code
      // overloads so that nothing throws during static destruction.
      ~Cleanup() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
          if (entry.path().filename().string().starts_with("origin")) {
            fs::remove_all(entry.path(), ec);
          }
        }
        fs::remove(dir, ec);  // only when empty
      }
    };
    static Cleanup cleanup{made};
    return made;
  }();
  return dir;
}

const fs::path& FlowsTest::origin() {
  static const fs::path dir = [] {
    fs::path made = base_dir() / "origin";
    auto built = test_origin::build_test_origin(made);
    // ADD_FAILURE rather than an assertion, since the lambda has to return a path: the first test
    // that asks records the failure, and the path is cached anyway, so the build is not tried
    // again.
    if (!built) ADD_FAILURE() << "test origin: " << built.error();
    return made;
  }();
  return dir;
}

fs::path FlowsTest::origin_without(const std::string& missing) {
  static std::map<std::string, fs::path> built;
  // A failed build is cached too, so each name is built at most once.
  if (auto it = built.find(missing); it != built.end()) return it->second;
  fs::path dir = base_dir() / ("origin-without-" + missing);
  test_origin::OriginOptions options;
  options.missing = {missing};
  auto made = test_origin::build_test_origin(dir, options);
  if (!made) ADD_FAILURE() << "test origin: " << made.error();
  built.emplace(missing, dir);
  return dir;
}

void FlowsTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  root_ = base_dir() / (std::string(info->test_suite_name()) + "." + info->name());
  // Clears a folder that a failed test of the same name kept from an earlier run.
  fs::remove_all(root_);
  work_ = root_ / "work";
  packs_ = root_ / "data" / "packs";
  fs::create_directories(work_);
  fs::create_directories(root_ / "tmp");
  (void)origin();
  ::setenv("VANTORIX_APP_DATA_DIR", (root_ / "data").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("FAKE_ENGINE_LOG", (root_ / "engine.log").c_str(), 1);
}

void FlowsTest::TearDown() {
  ::unsetenv("FAKE_ENGINE_LOG");
  // A failed test's folder stays for inspection; the other variables stay set until the next SetUp
  // overwrites them.
  if (!HasFailure()) fs::remove_all(root_);
}

fs::path FlowsTest::write(const std::string& name, std::string_view content) const {
  const fs::path path = work_ / name;
  fs::create_directories(path.parent_path());
  // Binary mode writes `content` byte for byte, and the parent folders are made first so that
  // names such as "a/b.txt" work.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::vector<std::string> FlowsTest::engine_log() const {
  std::vector<std::string> lines;
  // When no fake program has logged anything the file is missing, the stream reads no lines, and
  // the result is empty.
  std::ifstream in(root_ / "engine.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vantorix::orchestrator::testing
