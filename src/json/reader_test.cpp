#include "json/json.h"

#include <gtest/gtest.h>

namespace json = vantorix::json;

namespace {

struct Artifact {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> chunk_hashes;
};

json::Result<Artifact> read_artifact(json::Reader& r) {
  static constexpr json::Field fields[] = {{"url", json::Presence::Required},
                                           {"size_bytes", json::Presence::Required},
                                           {"chunk_hashes", json::Presence::Defaulted}};
  Artifact a;
  auto done = r.read_record("struct PackArtifact", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), a.url);
      case 1: return json::store(r.read_unsigned(64), a.size_bytes);
      default: return json::store(r.read_string_list(), a.chunk_hashes);
    }
  });
  if (!done) return std::unexpected(done.error());
  return a;
}

TEST(JsonReader, ReadsARecordDocument) {
  auto a = json::read_document(R"({"url":"u","size_bytes":5})", read_artifact);
  (void)a;
}

}  // namespace
