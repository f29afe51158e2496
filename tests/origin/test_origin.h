// A signed folder pack origin for end-to-end tests: "manifest.json" signed with the build
// tree's test key, and one zstd tar pack per pack id whose "bin/" holds every wrapper
// program as the fake wrapper script (see fake-wrapper.sh), or as a script of the caller's.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vantorix::test_origin {

struct OriginOptions {
  // Packs written to the manifest; by default every pack tests use.
  std::vector<std::string> packs = default_packs();
  std::set<std::string> opt_in = {"ai-stems"};
  // Packs whose manifest digest does not match their file.
  std::set<std::string> wrong_digest;
  // Packs left out of the manifest.
  std::set<std::string> missing;
  // The text of every wrapper program; empty for the fake wrapper.
  std::string wrapper;

  static std::vector<std::string> default_packs();
};

// Builds the origin in `dir` (made if needed). Returns a message on failure.
std::expected<void, std::string> build_test_origin(const std::filesystem::path& dir,
                                                   const OriginOptions& options = {});

}  // namespace vantorix::test_origin
