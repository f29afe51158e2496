/*
 * Tests manifest reading and verification: exact JSON error messages with their line and column,
 * and that differently written texts with the same values share one signed payload. They also
 * check value ranges and defaults, and the order in which parse_verified_manifest checks UTF-8,
 * syntax, schema and signature. with_packs wraps pack text in a schema 2 manifest with an empty
 * signature. parse_manifest accepts that because it requires the field but does not verify it.
 */
#include <gtest/gtest.h>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_signing.h"

using namespace vantorix::pack_manager;

namespace {

// Only the required artifact fields.
const std::string kArtifact = R"({"url":"u","size_bytes":1,"sha256":"s"})";

std::string with_packs(const std::string& packs) {
  return R"({"schema_version":2,"packs":[)" + packs + R"(],"signature":""})";
}

std::string read_error(const std::string& text) {
  auto manifest = parse_manifest(text);
  // "read" on success, otherwise the formatted error, so a test can compare one string.
  return manifest ? std::string("read") : fmt_pack_error(manifest.error());
}

}  // namespace

TEST(ManifestText, ReadingFailures) {
  // Among the cases, a byte-order mark is not skipped and a missing signature is reported even
  // when the version is 3. The array form needs exactly three elements, and 4294967296 is one
  // above the largest u32. A raw tab inside a string counts as a control character.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {R"({"schema_version":2,"packs":[]})", "missing field `signature` at line 1 column 31"},
      {R"({"schema_version":2})", "missing field `packs` at line 1 column 20"},
      {R"({"schema_version":3,"packs":[]})", "missing field `signature` at line 1 column 31"},
      {R"([2,[]])", "invalid length 2, expected struct Manifest with 3 elements at line 1 column 6"},
      {R"([2,[],"",1])", "trailing characters at line 1 column 10"},
      {R"([2,[],"",])", "trailing comma at line 1 column 10"},
      {with_packs("") + "x", "trailing characters at line 1 column 47"},
      {R"({"schema_version":2,"packs":{},"signature":""})", "invalid type: map, expected a sequence at line 1 column 28"},
      {with_packs("1"), "invalid type: integer `1`, expected struct PackEntry at line 1 column 30"},
      {with_packs(R"({"id":"a","id":"b","version":"1","artifacts":{}})"), "duplicate field `id` at line 1 column 43"},
      {with_packs(R"({"id":"a","version":"1","artifacts":[]})"), "invalid type: sequence, expected a map at line 1 column 65"},
      {with_packs(R"({"id":"a","version":"1","artifacts":{"w":1}})"),
       "invalid type: integer `1`, expected struct PackArtifact at line 1 column 71"},
      {with_packs(R"({"id":"a","version":"1","artifacts":{"w":{"url":"u","size_bytes":1.0,"sha256":""}}})"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 97"},
      {with_packs(R"({"id":"a","version":"1","artifacts":{"w":{"url":"u","size_bytes":-1,"sha256":""}}})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 96"},
      {with_packs(R"({"id":"a","version":"1","artifacts":{"w":{"url":"u","size_bytes":1,"sha256":"","engine_versions":[]}}})"),
       "invalid type: sequence, expected a map at line 1 column 126"},
      {R"({"schema_version":4294967296,"packs":[],"signature":""})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"schema_version\":2,\"packs\":[],\"signature\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 46"},
  };
  // Every failure, whatever its cause, must be of kind Json.
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error().kind(), PackErrorKind::Json) << c.text;
    EXPECT_EQ(fmt_pack_error(manifest.error()), c.error) << c.text;
  }
  // The schema is tested only after the whole text has been read.
  EXPECT_EQ(read_error(R"({"schema_version":3,"packs":[],"signature":""})"),
            "manifest schema mismatch: app expects v2, manifest is v3");
}

// Texts that differ in form but not in values share one payload, hence one signature.
TEST(ManifestText, EquivalentFormsShareThePayload) {
  // Targets are written with windows-x86_64 first; the payload lists Linux first, so artifacts are
  // written in sorted key order.
  const std::string reference =
      with_packs(R"({"id":"images","version":"1","artifacts":{"windows-x86_64":)" + kArtifact + R"(,"Linux":)" +
                 kArtifact + "}}");
  // Each variant must give values equal to the reference's and the same payload.
  const std::string variants[] = {
      // skipped keys, explicit defaults, other key order, escapes, white space
      R"({ "extra": {"nested": [1, 2.5, null]}, "signature": "", "packs": [ {"artifacts": {"Linux":)" + kArtifact +
          R"(, "windows-x86_64": )" + kArtifact +
          R"(}, "opt_in": false, "version": "\u0031", "id": "images", "cisco_origin": false } ], "schema_version": 2 }   )"
          "\r\n",
      // a target named twice: the later one counts
      with_packs(R"({"id":"images","version":"1","artifacts":{"windows-x86_64":{"url":"old","size_bytes":9,"sha256":""},"Linux":)" +
                 kArtifact + R"(,"windows-x86_64":)" + kArtifact + "}}"),
      // array forms, trailing optional fields left off
      R"([2,[["images","1",{"Linux":["u",1,"s"],"windows-x86_64":["u",1,"s",[],{}]}]],""])",
  };
  auto expected = parse_manifest(reference);
  ASSERT_TRUE(expected) << fmt_pack_error(expected.error());
  // The payload leaves out the signature and writes every defaulted field explicitly.
  EXPECT_EQ(signed_payload(*expected),
            R"({"schema_version":2,"packs":[{"id":"images","version":"1","artifacts":{)"
            R"("Linux":{"url":"u","size_bytes":1,"sha256":"s","chunk_hashes":[],"engine_versions":{}},)"
            R"("windows-x86_64":{"url":"u","size_bytes":1,"sha256":"s","chunk_hashes":[],"engine_versions":{}}},)"
            R"("opt_in":false,"cisco_origin":false}]})");
  for (const auto& text : variants) {
    auto manifest = parse_manifest(text);
    ASSERT_TRUE(manifest) << text << "\n" << fmt_pack_error(manifest.error());
    EXPECT_EQ(*manifest, *expected) << text;
    EXPECT_EQ(signed_payload(*manifest), signed_payload(*expected));
  }
}

TEST(ManifestText, ValuesAndDefaults) {
  // The largest u64 is accepted and written back unchanged. A repeated engine_versions key keeps
  // its later value, while a repeated struct field such as id is rejected in the failure cases.
  auto manifest = parse_manifest(with_packs(
      R"({"id":"a","version":"1","artifacts":{"w":{"url":"/x","size_bytes":18446744073709551615,"sha256":"s",)"
      R"("chunk_hashes":["c1","c2"],"engine_versions":{"b":"2","a":"1","b":"3"}}},"opt_in":true})"));
  ASSERT_TRUE(manifest) << fmt_pack_error(manifest.error());
  const PackEntry& pack = manifest->packs.at(0);
  EXPECT_TRUE(pack.opt_in);
  EXPECT_FALSE(pack.cisco_origin);
  const PackArtifact& artifact = pack.artifacts.at("w");
  EXPECT_EQ(artifact.size_bytes, 18446744073709551615ull);
  EXPECT_EQ(artifact.chunk_hashes, (std::vector<std::string>{"c1", "c2"}));
  // The map holds its keys sorted, whatever their order in the text.
  EXPECT_EQ(artifact.engine_versions, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_NE(signed_payload(*manifest).find(R"("size_bytes":18446744073709551615,)"), std::string::npos);

  auto empty = parse_manifest(with_packs(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(signed_payload(*empty), R"({"schema_version":2,"packs":[]})");

  // Array form with all trailing optional fields left off.
  auto minimal = parse_manifest(R"([2,[["a","1",{"w":["u",0,"s"]}]]," sig \n"])");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->packs[0].opt_in);
  EXPECT_FALSE(minimal->packs[0].cisco_origin);
  EXPECT_TRUE(minimal->packs[0].artifacts.at("w").chunk_hashes.empty());
  EXPECT_TRUE(minimal->packs[0].artifacts.at("w").engine_versions.empty());
  EXPECT_EQ(minimal->signature, " sig \n");  // kept as read; verification trims it
}

TEST(VerifiedManifest, CheckOrderAndTrust) {
  Manifest manifest;
  manifest.schema_version = 2;
  manifest.packs.resize(1);
  manifest.packs[0].id = "images";
  manifest.packs[0].version = "1";
  // Non-ASCII and control bytes in a value must pass through signing and the payload unchanged.
  manifest.packs[0].artifacts["windows-x86_64"].url = "caf\xc3\xa9/\x1b.tar.zst";
  auto signed_text = test_signing::signed_manifest_text(manifest);
  ASSERT_TRUE(signed_text) << signed_text.error();
  auto key = parse_public_key(test_signing::test_public_key_text());
  ASSERT_TRUE(key);
  auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };

  auto verified = parse_verified_manifest(bytes(*signed_text), *key);
  ASSERT_TRUE(verified) << fmt_pack_error(verified.error());
  // The signature is the one field the test did not set, so it is copied in before comparing.
  manifest.signature = verified->signature;
  EXPECT_EQ(*verified, manifest);

  // Signed text reformatted: same values, same signature.
  std::string reformatted = *signed_text;
  // White space after the opening brace and at the end changes the bytes but not the payload.
  reformatted.insert(1, "\n  ");
  reformatted += "\n";
  EXPECT_TRUE(parse_verified_manifest(bytes(reformatted), *key));

  std::string tampered = *signed_text;
  // Changes a quoted value after signing, so only the signature check can catch it.
  tampered.replace(tampered.find("\"1\""), 3, "\"2\"");
  std::string schema3 = *signed_text;
  // Schema 3 is rejected before the signature is tried.
  schema3.replace(schema3.find(":2,"), 3, ":3,");
  // A well-formed key other than the test key.
  auto other_key = parse_public_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ordered by the checks: UTF-8 before parsing, parsing before the schema, the schema before the
  // signature. Messages are compared by prefix only, since parse errors also carry a position.
  struct Case {
    std::string text;
    const VerificationKey& key;
    std::string error;
  } cases[] = {
      {*signed_text + "\xff", *key, "fetch failed: manifest is not valid UTF-8"},
      {*signed_text + "x", *key, "trailing characters"},
      {schema3, *key, "manifest schema mismatch: app expects v2, manifest is v3"},
      {tampered, *key, "manifest signature is invalid or untrusted"},
      {*signed_text, *other_key, "manifest signature is invalid or untrusted"},
  };
  for (const auto& c : cases) {
    auto result = parse_verified_manifest(bytes(c.text), c.key);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(fmt_pack_error(result.error()).starts_with(c.error)) << fmt_pack_error(result.error());
  }
}

// sign_manifest_text adds a signature to a text that has none, and the result verifies with the
// test key.
TEST(SigningTool, SignsATextWithoutASignature) {
  auto signed_text = test_signing::sign_manifest_text(R"({"schema_version":2,"packs":[]})");
  ASSERT_TRUE(signed_text) << signed_text.error();
  auto key = parse_public_key(test_signing::test_public_key_text());
  EXPECT_TRUE(parse_verified_manifest(Bytes(signed_text->begin(), signed_text->end()), *key));
}
