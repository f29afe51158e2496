/*
 * Pins the observable behaviour of the pack model: the display text of every PackError kind,
 * lookups in a manifest, the exact signed payload bytes, and how a bundle index is derived from a
 * manifest and compared. Small helpers build packs and manifests with fixed defaults so each test
 * sets only what it checks.
 */
#include <gtest/gtest.h>

#include "pack-manager/pack_manager.h"

using namespace vantorix::pack_manager;
using vantorix::base::IoError;
using vantorix::base::IoErrorKind;

// One case per error kind, plus the JSON kind with and without a position and the Io kind with an
// OS error and with a custom one.
TEST(PackError, DisplayTexts) {
  struct Case {
    PackError error;
    std::string text;
  } cases[] = {
      {PackError::schema_mismatch(2, 3), "manifest schema mismatch: app expects v2, manifest is v3"},
      {PackError::pack_not_found("images"), "pack `images` not found in manifest"},
      {PackError::unsafe_path_component("../x"), "manifest names an unsafe path component: `../x`"},
      {PackError::no_artifact_for_platform("images for windows-x86_64"),
       "no artifact for platform `images for windows-x86_64`"},
      {PackError::integrity_mismatch("bundle drifted from manifest"),
       "integrity check failed for pack `bundle drifted from manifest` (sha256 mismatch)"},
      {PackError::signature_invalid(), "manifest signature is invalid or untrusted"},
      {PackError::malformed_public_key(), "malformed Ed25519 public key"},
      {PackError::fetch_failed("not found: /x {}"), "fetch failed: not found: /x {}"},
      {PackError::json("expected value", 1, 1), "expected value at line 1 column 1"},
      {PackError::json("missing field `id`", 0, 0), "missing field `id`"},
      {PackError::io(IoError::from_os(ENOENT)), "No such file or directory (os error 2)"},
      {PackError::io(IoError::custom(IoErrorKind::InvalidData, "bad bytes")), "bad bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_pack_error(c.error), c.text);
}

namespace {
// Every pack gets version "1.0" and, for each target, an artifact whose url ends in <id>.tar.zst;
// an empty target list leaves the pack with no artifacts.
PackEntry pack(std::string id, std::vector<std::string> targets = {"windows-x86_64"}) {
  PackEntry entry;
  entry.id = std::move(id);
  entry.version = "1.0";
  for (auto& target : targets) entry.artifacts[target].url = "https://h/" + entry.id + ".tar.zst";
  return entry;
}

Manifest manifest_of(std::vector<PackEntry> packs) {
  Manifest manifest;
  manifest.schema_version = 2;
  manifest.packs = std::move(packs);
  return manifest;
}
}  // namespace

TEST(ManifestModel, Lookups) {
  Manifest manifest = manifest_of({});
  EXPECT_EQ(find_pack(manifest, "images"), nullptr);
  // The duplicate "images" differs only in version, which shows that find_pack returns the first
  // match in list order.
  manifest.packs = {pack("images"), pack("Video"), pack("images")};
  manifest.packs[2].version = "2.0";
  ASSERT_NE(find_pack(manifest, "images"), nullptr);
  EXPECT_EQ(find_pack(manifest, "images")->version, "1.0");
  // Ids are compared exactly: neither case nor leading spaces are folded.
  EXPECT_EQ(find_pack(manifest, "video"), nullptr);
  EXPECT_EQ(find_pack(manifest, " images"), nullptr);

  PackEntry capitalised = pack("x", {"Windows-x86_64"});
  // Target keys are matched case-sensitively too.
  EXPECT_EQ(artifact_for(capitalised, "windows-x86_64"), nullptr);
  EXPECT_NE(artifact_for(capitalised, "Windows-x86_64"), nullptr);
  EXPECT_EQ(platform_target(), "windows-x86_64");
}

// The exact bytes that publishers sign: fixed key order, both booleans always written,
// map keys in byte order, and the escapes of the payload's strings.
TEST(SignedPayload, GoldenBytes) {
  PackArtifact artifact;
  artifact.url = "https://cdn.example/packs/a\"b\\c/d.tar.zst";
  // The largest uint64 value is written out in full decimal digits.
  artifact.size_bytes = 18446744073709551615ull;
  artifact.sha256 = "AB\tcd\n\x1f\x1b\x7f caf\xc3\xa9";
  artifact.chunk_hashes = {"h1", "h\b\f\r"};
  // Inserted out of order; the payload sorts keys bytewise, so "1st" precedes "Vips" and "Vips"
  // precedes "zlib".
  artifact.engine_versions = {{"zlib", "1.3"}, {"Vips", "8.15"}, {"1st", "x"}};
  PackEntry entry = pack("images", {});
  entry.version = "1.2.3";
  entry.opt_in = true;
  entry.artifacts["windows-x86_64"] = artifact;
  // "Linux" sorts ahead of "windows-x86_64" because uppercase letters precede lowercase in byte
  // order; its unset fields still appear as zero, empty string, empty list and empty map.
  entry.artifacts["Linux"].url = "u";
  Manifest manifest = manifest_of({entry});
  // Set only to show that the signature is left out of the payload.
  manifest.signature = "not part of it";

  const std::string expected =
      R"({"schema_version":2,"packs":[{"id":"images","version":"1.2.3","artifacts":{)"
      R"("Linux":{"url":"u","size_bytes":0,"sha256":"","chunk_hashes":[],"engine_versions":{}},)"
      R"("windows-x86_64":{"url":"https://cdn.example/packs/a\"b\\c/d.tar.zst",)"
      R"("size_bytes":18446744073709551615,"sha256":"AB\tcd\n\u001f\u001b)"
      "\x7f caf\xc3\xa9"
      R"(","chunk_hashes":["h1","h\b\f\r"],"engine_versions":{"1st":"x","Vips":"8.15","zlib":"1.3"}}},)"
      R"("opt_in":true,"cisco_origin":false}]})";
  EXPECT_EQ(signed_payload(manifest), expected);
  // With no packs the payload still writes an empty packs array.
  EXPECT_EQ(signed_payload(manifest_of({})), R"({"schema_version":2,"packs":[]})");
}

TEST(BundleIndex, DerivedFromManifest) {
  Manifest manifest = manifest_of(
      {pack("images"), pack("ghostscript", {}), pack("openh264", {}), pack("both"), pack("fonts")});
  manifest.packs[1].opt_in = true;
  manifest.packs[2].cisco_origin = true;
  // With both flags set, the expected reason below is CiscoOrigin, not OptIn.
  manifest.packs[3].opt_in = true;
  manifest.packs[3].cisco_origin = true;
  // A Windows-style path still yields the name after the last backslash, and the sha256 "ABC "
  // reaches the index verbatim, trailing space and case included.
  manifest.packs[4].artifacts["windows-x86_64"].url = R"(C:\packs\fonts.tar.zst)";
  manifest.packs[4].artifacts["windows-x86_64"].sha256 = "ABC ";

  auto index = build_bundle_index(manifest, "windows-x86_64");
  ASSERT_TRUE(index) << fmt_pack_error(index.error());
  EXPECT_EQ(index->format_version, 1u);
  EXPECT_EQ(index->target, "windows-x86_64");
  // The index records the digest of the signed payload, so any change to a signed field changes
  // it.
  EXPECT_EQ(index->manifest_sha256, sha256_hex(signed_payload(manifest)));
  // Included packs keep manifest order and carry id, version, artifact file name and sha256;
  // "images" has an empty sha256 because its artifact never set one.
  const std::vector<IncludedPack> included = {{"images", "1.0", "images.tar.zst", ""},
                                              {"fonts", "1.0", "fonts.tar.zst", "ABC "}};
  // The excluded packs have no artifacts at all yet cause no error; only included packs need one
  // for the target.
  const std::vector<ExcludedPack> excluded = {{"ghostscript", ExclusionReason::OptIn},
                                              {"openh264", ExclusionReason::CiscoOrigin},
                                              {"both", ExclusionReason::CiscoOrigin}};
  EXPECT_EQ(index->included, included);
  EXPECT_EQ(index->excluded, excluded);
  ASSERT_EQ(exclusion_notes(*index).size(), 2u);
  EXPECT_TRUE(exclusion_notes(*index)[0].starts_with("EPS/PS rendering uses the optional Ghostscript pack (AGPL) \u2014 "));
  EXPECT_EQ(exclusion_notes(*index)[1],
            "H.264 (MP4) export needs a one-time download of Cisco's OpenH264 \u2014 not included in the offline "
            "bundle (Cisco's license forbids rebundling)");

  // An included pack without an artifact for the target fails the whole index.
  auto other = build_bundle_index(manifest, "linux-aarch64");
  ASSERT_FALSE(other);
  // The error names the first included pack lacking the target, joined to the target by " for ".
  EXPECT_EQ(fmt_pack_error(other.error()), "no artifact for platform `images for linux-aarch64`");

  Manifest plain = manifest_of({pack("images")});
  auto plain_index = build_bundle_index(plain, "windows-x86_64");
  ASSERT_TRUE(plain_index);
  EXPECT_TRUE(plain_index->excluded.empty());
  EXPECT_TRUE(exclusion_notes(*plain_index).empty());
}

TEST(BundleIndex, ArtifactFileNamesAndListComparison) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://cdn.example/packs/x.tar.zst", "x.tar.zst"},
      {R"(C:\packs\x.tar.zst)", "x.tar.zst"},
      {"file:///srv/a\\b/x.tar.zst", "x.tar.zst"},
      {"x.tar.zst", "x.tar.zst"},
      {"https://cdn.example/packs/", ""},
  };
  // Mixed separators take the last of either kind, and a url ending in a separator gives an empty
  // name.
  for (const auto& c : cases) EXPECT_EQ(artifact_file_name(c.url), c.name) << c.url;

  // The two lists differ only in the case of one hex digit, which included_differ counts as a
  // difference.
  std::vector<IncludedPack> a = {{"images", "1", "x", "abcd"}};
  std::vector<IncludedPack> b = {{"images", "1", "x", "abcD"}};
  EXPECT_TRUE(included_differ(a, b));
  EXPECT_FALSE(included_differ(a, a));
  // Two empty lists match, while a non-empty list against an empty one differs.
  EXPECT_FALSE(included_differ({}, {}));
  EXPECT_TRUE(included_differ(a, {}));
  std::vector<ExcludedPack> c = {{"gs", ExclusionReason::OptIn}};
  std::vector<ExcludedPack> d = {{"gs", ExclusionReason::CiscoOrigin}};
  // The same id with a different reason counts as different.
  EXPECT_TRUE(excluded_differ(c, d));
  EXPECT_FALSE(excluded_differ(c, c));
}
