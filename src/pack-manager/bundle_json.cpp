// The text of "bundle.json": written indented in field order, read in either record form.
#include "json/json.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {

// Position in this array is the reason's enum value: writing indexes it with the cast reason and
// reading casts the matched index back, so both depend on this order matching ExclusionReason.
constexpr std::string_view kReasonNames[] = {"CiscoOrigin", "OptIn"};

// read_record calls the callback with the position in `fields` of each field it meets, in either
// the object or the array form; index 3 is the default case, so every index stores somewhere.
json::Result<IncludedPack> read_included(json::Reader& r) {
  static constexpr json::Field fields[] = {{"id"}, {"version"}, {"artifact_file"}, {"sha256"}};
  IncludedPack pack;
  auto done = r.read_record("struct IncludedPack", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), pack.id);
      case 1: return json::store(r.read_string(), pack.version);
      case 2: return json::store(r.read_string(), pack.artifact_file);
      default: return json::store(r.read_string(), pack.sha256);
    }
  });
  if (!done) return std::unexpected(done.error());
  return pack;
}

// Index 0 is the id; any other index is the reason, read as a variant whose name must match an
// entry of kReasonNames exactly, so "optin" is refused.
json::Result<ExcludedPack> read_excluded(json::Reader& r) {
  static constexpr json::Field fields[] = {{"id"}, {"reason"}};
  ExcludedPack pack;
  auto done = r.read_record("struct ExcludedPack", fields, [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return json::store(r.read_string(), pack.id);
    auto reason = r.read_variant(kReasonNames);
    if (!reason) return std::unexpected(reason.error());
    pack.reason = static_cast<ExclusionReason>(*reason);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return pack;
}

// Clears `out` first so the list holds only this array's items; the first item that fails stops
// the array and its error is returned.
template <class T, class ReadOne>
json::Result<void> read_list(json::Reader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  return r.read_array([&]() -> json::Result<void> {
    auto item = read_one(r);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
}

}  // namespace

// The order of this field table sets both the positional order of the array form and the case
// indices below; a JSON error becomes a PackError that keeps its message, line and column.
PackResult<BundleIndex> read_bundle_index(std::string_view text) {
  static constexpr json::Field fields[] = {
      {"format_version"}, {"target"}, {"manifest_sha256"}, {"included"}, {"excluded"}};
  auto read = json::read_document(text, [&](json::Reader& r) -> json::Result<BundleIndex> {
    BundleIndex index;
    auto done = r.read_record("struct BundleIndex", fields, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: {
          auto version = r.read_unsigned(32);
          if (!version) return std::unexpected(version.error());
          index.format_version = static_cast<std::uint32_t>(*version);
          return {};
        }
        case 1: return json::store(r.read_string(), index.target);
        case 2: return json::store(r.read_string(), index.manifest_sha256);
        case 3: return read_list(r, index.included, read_included);
        default: return read_list(r, index.excluded, read_excluded);
      }
    });
    if (!done) return std::unexpected(done.error());
    return index;
  });
  if (!read) return std::unexpected(PackError::json(read.error().message, read.error().line, read.error().column));
  return std::move(*read);
}

// Keys are written in the same order as read_bundle_index's field table, so the object and array
// forms line up; format_version is written as the index holds it, not forced to 1.
PackResult<std::string> write_bundle_index(const BundleIndex& index) {
  json::Writer w(json::Layout::Indented);
  w.begin_object();
  w.key("format_version").unsigned_number(index.format_version);
  w.key("target").string(index.target);
  w.key("manifest_sha256").string(index.manifest_sha256);
  w.key("included").begin_array();
  for (const auto& pack : index.included) {
    w.begin_object();
    w.key("id").string(pack.id);
    w.key("version").string(pack.version);
    w.key("artifact_file").string(pack.artifact_file);
    w.key("sha256").string(pack.sha256);
    w.end_object();
  }
  w.end_array();
  w.key("excluded").begin_array();
  for (const auto& pack : index.excluded) {
    w.begin_object();
    w.key("id").string(pack.id);
    w.key("reason").string(kReasonNames[static_cast<std::size_t>(pack.reason)]);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace vantorix::pack_manager
