/*
 * Tests building and verifying offline bundles and the text of bundle.json. Each fixture test gets
 * its own temporary folder with a signed pack source of four packs whose artifact urls are plain
 * local paths; build_bundle copies from them into a bundle folder, and verify_bundle, usually
 * through verify_error, checks the result. Table-driven tests rebuild a fresh source or bundle for
 * every case, change one thing, and compare the formatted error. The BundleIndexText tests need no
 * fixture and cover only writing and reading the index text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_servers.h"
#include "pack-manager/test_signing.h"

using namespace vantorix::pack_manager;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than a failure.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of the
// statement.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Replaces only the first occurrence, and fails the current test when `from` is absent, so a
// tamper step can never quietly change nothing.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// A pack source folder: two packs to bundle, one opt-in and one of Cisco origin, signed
// with the build tree's test key.
class BundleTest : public ::testing::Test {
 protected:
  // The folder name carries the process id and test name so concurrent runs and separate tests
  // never share a root; anything left from an earlier run is removed before it is recreated.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantorix-bundle-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    source_ = root_ / "source";
    out_ = root_ / "bundle";
    fs::remove_all(root_);
    fs::create_directories(source_ / "files");
    write_text(source_ / "pack-signing.pub", test_signing::test_public_key_text() + "\n");
    add_pack("images", "images.tar.zst", "image pack bytes");
    add_pack("video", "video.tar.zst", "video pack bytes");
    // add_pack returns a reference into manifest_.packs, so the flag is set right away, before any
    // later push_back could move the elements.
    add_pack("ghostscript", "ghostscript.tar.zst", "gs bytes").opt_in = true;
    add_pack("openh264", "openh264.dll.bz2", "h264 bytes").cisco_origin = true;
    // Signing comes after every pack is added so that manifest.json covers the final flags.
    sign_source();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives the pack one artifact, for the host target only; its size and digest come from the
  // content just written, so the source starts out consistent with its manifest.
  PackEntry& add_pack(const std::string& id, const std::string& file, const std::string& content) {
    write_text(source_ / "files" / file, content);
    PackEntry pack;
    pack.id = id;
    pack.version = "1.0";
    PackArtifact& artifact = pack.artifacts[platform_target()];
    artifact.url = (source_ / "files" / file).string();
    artifact.size_bytes = content.size();
    artifact.sha256 = sha256_hex(content);
    manifest_.schema_version = 2;
    manifest_.packs.push_back(pack);
    return manifest_.packs.back();
  }
  // Must be re-run after any change to manifest_, since manifest.json reflects manifest_ only as
  // of the last signing.
  void sign_source() {
    auto text = test_signing::signed_manifest_text(manifest_);
    ASSERT_TRUE(text) << text.error();
    write_text(source_ / "manifest.json", *text);
  }
  // Collapses the result to one string so tests compare success and failure the same way.
  std::string verify_error() {
    auto result = verify_bundle(out_);
    return result ? std::string("verified") : fmt_pack_error(result.error());
  }

  fs::path root_;
  fs::path source_;
  fs::path out_;
  Manifest manifest_;
};

}  // namespace

TEST_F(BundleTest, BuiltBundleVerifiesAndCarriesOnlyIncludedPacks) {
  auto built = build_bundle(source_, out_);
  ASSERT_TRUE(built) << fmt_pack_error(built.error());
  EXPECT_TRUE(is_bundle_dir(out_));
  // Manifest and key are copied byte for byte, so the bundle's manifest still verifies against its
  // own key.
  EXPECT_EQ(read_text(out_ / "manifest.json"), read_text(source_ / "manifest.json"));
  EXPECT_EQ(read_text(out_ / "pack-signing.pub"), read_text(source_ / "pack-signing.pub"));
  EXPECT_EQ(read_text(out_ / "packs" / "images.tar.zst"), "image pack bytes");
  // Opt-in and origin-flagged packs are listed in the index as excluded, but their files are never
  // fetched.
  EXPECT_FALSE(fs::exists(out_ / "packs" / "ghostscript.tar.zst"));
  EXPECT_FALSE(fs::exists(out_ / "packs" / "openh264.dll.bz2"));
  ASSERT_EQ(built->included.size(), 2u);
  ASSERT_EQ(built->excluded.size(), 2u);

  auto verified = verify_bundle(out_);
  ASSERT_TRUE(verified) << fmt_pack_error(verified.error());
  // Verification rebuilds and returns the same index the build wrote.
  EXPECT_EQ(*verified, *built);

  // As a pack origin, the bundle is a folder whose manifest is trusted against the program's key.
  ManifestCache cache(ManifestCache::Settings{[] { return std::chrono::steady_clock::now(); }, nullptr,
                                              test_signing::test_public_key_text()});
  // The whole manifest loads, so all four packs appear even though only two artifacts are in the
  // folder.
  auto loaded = cache.load(out_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->packs.size(), 4u);

  // Installing from the bundle reads the artifact by its file name.
  auto bytes = BundleFetcher(out_ / "packs").fetch(manifest_.packs[0].artifacts[platform_target()].url);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "image pack bytes");
}

TEST_F(BundleTest, UpperCaseDigestsInTheManifestBuildAndVerify) {
  for (auto& pack : manifest_.packs) {
    for (auto& [target, artifact] : pack.artifacts) {
      // Only the manifest's recorded digests change case, not the file contents, so the build and
      // verification pass only if artifact digests are compared without regard to letter case.
      for (char& c : artifact.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  sign_source();
  ASSERT_TRUE(build_bundle(source_, out_));
  EXPECT_EQ(verify_error(), "verified");
}

TEST_F(BundleTest, TamperedBundlesAreRefused) {
  // Only a path here; each case's bundle is built fresh inside the loop below.
  const fs::path index_file = out_ / "bundle.json";
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string message;
  } cases[] = {
      {"changed artifact", [&] { write_text(out_ / "packs" / "video.tar.zst", "video pack bytez"); },
       "integrity check failed for pack `video` (sha256 mismatch)"},
      {"truncated artifact", [&] { write_text(out_ / "packs" / "images.tar.zst", "image"); },
       "integrity check failed for pack `images` (sha256 mismatch)"},
      {"missing artifact", [&] { fs::remove(out_ / "packs" / "video.tar.zst"); },
       "fetch failed: missing bundled artifact for video"},
      {"excluded pack's file present", [&] { write_text(out_ / "packs" / "ghostscript.tar.zst", "left over"); },
       "integrity check failed for pack `excluded pack `ghostscript` must not be in the offline bundle` "
       "(sha256 mismatch)"},
      {"index lost an included pack",
       [&] {
         // Drops the last included pack but writes a well-formed index, so only the comparison
         // with the rebuilt index can catch it.
         auto index = read_bundle_index(read_text(index_file));
         index->included.pop_back();
         write_text(index_file, *write_bundle_index(*index));
       },
       "integrity check failed for pack `bundle drifted from manifest` (sha256 mismatch)"},
      {"index lost an excluded pack",
       [&] {
         auto index = read_bundle_index(read_text(index_file));
         index->excluded.pop_back();
         write_text(index_file, *write_bundle_index(*index));
       },
       "integrity check failed for pack `bundle drifted from manifest` (sha256 mismatch)"},
      {"manifest digest in upper case",
       [&] {
         auto index = read_bundle_index(read_text(index_file));
         // The manifest digest is compared as an exact string, unlike artifact digests, so an
         // upper-cased copy fails as a signature error.
         for (char& c : index->manifest_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_text(index_file, *write_bundle_index(*index));
       },
       "manifest signature is invalid or untrusted"},
      {"manifest replaced by another signed one",
       [&] {
         // This change to manifest_ persists and the loop re-signs manifest_ for every later case.
         // The newly signed manifest passes its own signature check but no longer matches
         // manifest_sha256 in bundle.json, and that check comes before any artifact is opened, as
         // the removed file shows.
         manifest_.packs[0].version = "1.1";
         fs::remove(out_ / "packs" / "video.tar.zst");  // the digest is checked before any file
         write_text(out_ / "manifest.json", *test_signing::signed_manifest_text(manifest_));
       },
       "manifest signature is invalid or untrusted"},
      {"manifest edited without a new signature",
       [&] {
         std::string text = read_text(out_ / "manifest.json");
         // Edits the first "1.0" in the signed text, which breaks the signature rather than the
         // index.
         replace_once(text, "\"1.0\"", "\"1.1\"");
         write_text(out_ / "manifest.json", text);
       },
       "manifest signature is invalid or untrusted"},
      {"key replaced",
       [&] { write_text(out_ / "pack-signing.pub", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"); },
       "manifest signature is invalid or untrusted"},
      {"key unreadable", [&] { write_text(out_ / "pack-signing.pub", "not a key"); }, "malformed Ed25519 public key"},
      {"index missing", [&] { fs::remove(index_file); }, "No such file or directory (os error 2)"},
      // What is not a regular file is refused without waiting on it, and an artifact is read
      // no further than its stated size allows.
      {"index is a FIFO",
       [&] {
         // A plain open of a FIFO would block until a writer appears; the expected message shows
         // it is refused by file type instead.
         fs::remove(index_file);
         ::mkfifo(index_file.c_str(), 0600);
       },
       index_file.string() + " is not a regular file"},
      {"artifact is a FIFO",
       [&] {
         fs::remove(out_ / "packs" / "video.tar.zst");
         ::mkfifo((out_ / "packs" / "video.tar.zst").c_str(), 0600);
       },
       "fetch failed: missing bundled artifact for video"},
      {"artifact is huge",
       [&] { fs::resize_file(out_ / "packs" / "video.tar.zst", std::uint64_t{1} << 40); },
       "integrity check failed for pack `video` (sha256 mismatch)"},
      {"reason in lower case",
       [&] {
         std::string text = read_text(index_file);
         // Variant names are matched with their case, so the lower-case spelling is rejected when
         // the index is read.
         replace_once(text, "\"OptIn\"", "\"optin\"");
         write_text(index_file, text);
       },
       "unknown variant `optin`, expected `CiscoOrigin` or `OptIn`"},
  };
  // Every case starts from a freshly signed source and a new bundle, so earlier tampering cannot
  // leak into later cases; only the start of each error message is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    sign_source();
    ASSERT_TRUE(build_bundle(source_, out_));
    c.tamper();
    const std::string error = verify_error();
    EXPECT_TRUE(error.starts_with(c.message)) << error;
  }
}

TEST_F(BundleTest, IndexForAnotherTargetIsCheckedAgainstThatTarget) {
  for (auto& pack : manifest_.packs) {
    // The copy's url ends in ".linux", so its artifact file name differs from the host one while
    // size and digest stay the same.
    PackArtifact other = pack.artifacts[platform_target()];
    other.url += ".linux";
    pack.artifacts["linux-x86_64"] = other;
  }
  sign_source();
  ASSERT_TRUE(build_bundle(source_, out_));
  auto index = build_bundle_index(manifest_, "linux-x86_64");
  ASSERT_TRUE(index);
  // The files in packs were fetched under host names, but the rewritten index names the linux
  // target, so verify_bundle looks for the ".linux" names and reports the first included pack.
  write_text(out_ / "bundle.json", *write_bundle_index(*index));
  EXPECT_EQ(verify_error(), "fetch failed: missing bundled artifact for images");
  for (const auto& included : index->included) {
    // Dropping the last 6 characters removes ".linux", so each host file is copied under its linux
    // name; bytes and digests agree and the manifest digest is unchanged, so the bundle verifies.
    fs::copy_file(out_ / "packs" / included.artifact_file.substr(0, included.artifact_file.size() - 6),
                  out_ / "packs" / included.artifact_file);
  }
  EXPECT_EQ(verify_error(), "verified");
}

TEST_F(BundleTest, BuildFailures) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"artifact missing", [&] { fs::remove(source_ / "files" / "video.tar.zst"); },
       "fetch failed: not found: " + (source_ / "files" / "video.tar.zst").string()},
      {"artifact changed", [&] { write_text(source_ / "files" / "images.tar.zst", "other bytes"); },
       "integrity check failed for pack `images` (sha256 mismatch)"},
      {"included pack without an artifact for the platform",
       [&] {
         // With no artifacts for pack 1 (video), build_bundle_index fails before anything is
         // fetched; the expected text spells out the target string the error carries.
         manifest_.packs[1].artifacts.clear();
         sign_source();
       },
       "no artifact for platform `video for windows-x86_64`"},
      {"source without a key", [&] { fs::remove(source_ / "pack-signing.pub"); },
       "No such file or directory (os error 2)"},
      {"manifest is a FIFO",
       [&] {
         fs::remove(source_ / "manifest.json");
         ::mkfifo((source_ / "manifest.json").c_str(), 0600);
       },
       (source_ / "manifest.json").string() + " is not a regular file"},
      {"artifact is a link to an endless device",
       [&] {
         fs::remove(source_ / "files" / "video.tar.zst");
         // The link resolves to a device that never ends; the build refuses it as not a regular
         // file instead of reading it.
         fs::create_symlink("/dev/zero", source_ / "files" / "video.tar.zst");
       },
       (source_ / "files" / "video.tar.zst").string() + " is not a regular file"},
      {"artifact is huge",
       [&] { fs::resize_file(source_ / "files" / "video.tar.zst", std::uint64_t{1} << 40); },
       "integrity check failed for pack `video` (sha256 mismatch)"},
  };
  // Each case rebuilds the fixture from nothing: root removed, manifest_ emptied, SetUp run again;
  // every failed build must also leave out_ not recognised as a bundle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    manifest_ = {};
    SetUp();
    c.prepare();
    auto result = build_bundle(source_, out_);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt_pack_error(result.error()), c.message);
    EXPECT_FALSE(is_bundle_dir(out_));
  }
}

TEST_F(BundleTest, ArtifactsWithHttpUrlsAreFetchedOverHttp) {
  namespace servers = vantorix::pack_manager::testing;
  const std::string content = "image pack bytes";
  // Every request, whatever its path, gets the same 200 reply whose Content-Length matches the
  // body.
  servers::ScriptedServer server([&](std::size_t, const std::string&) {
    return servers::ScriptedReply{servers::reply_head(200, {"Content-Length: " + std::to_string(content.size())}),
                                  content};
  });
  // Only the images pack is served over HTTP; the file name in packs still comes from the url's
  // last path segment.
  manifest_.packs[0].artifacts[platform_target()].url = server.url("/packs/images.tar.zst");
  sign_source();
  auto built = build_bundle(source_, out_);
  ASSERT_TRUE(built) << fmt_pack_error(built.error());
  EXPECT_EQ(read_text(out_ / "packs" / "images.tar.zst"), content);
  EXPECT_EQ(verify_error(), "verified");
}

// Two packs whose artifact urls end in the same file name would share one file in "packs".
TEST_F(BundleTest, PacksThatShareAnArtifactFileNameAreRefusedBeforeAnythingIsWritten) {
  fs::create_directories(source_ / "other");
  write_text(source_ / "other" / "images.tar.zst", "video pack bytes");
  // Same file name but different content, hence a different digest, which is what makes the
  // shared-name check refuse the build.
  manifest_.packs[1].artifacts[platform_target()].url = (source_ / "other" / "images.tar.zst").string();
  sign_source();
  auto built = build_bundle(source_, out_);
  ASSERT_FALSE(built);
  EXPECT_EQ(fmt_pack_error(built.error()),
            "packs `images` and `video` both name the artifact file `images.tar.zst`; an offline "
            "bundle keeps one file per name");
  // The shared-name check runs before out_ is created, so not even the folder exists.
  EXPECT_FALSE(fs::exists(out_));
}

// A bundle is a pack source too: rebuilt in place it stays a bundle, whether the rebuild
// succeeds or fails.
TEST_F(BundleTest, RebuildInPlaceKeepsTheBundle) {
  ASSERT_TRUE(build_bundle(source_, out_));
  // Source and output are the same folder: its own manifest and key are reused, copying them onto
  // themselves is skipped, and bundle.json is not removed first.
  auto rebuilt = build_bundle(out_, out_);
  ASSERT_TRUE(rebuilt) << fmt_pack_error(rebuilt.error());
  EXPECT_EQ(verify_error(), "verified");
  EXPECT_EQ(read_text(out_ / "manifest.json"), read_text(source_ / "manifest.json"));

  // The manifest's url for video still points into the source files folder, so removing that file
  // makes the in-place rebuild fail while fetching video.
  fs::remove(source_ / "files" / "video.tar.zst");  // where the manifest's url points
  ASSERT_FALSE(build_bundle(out_, out_));
  // The failed rebuild kept bundle.json and both artifacts, and the failed download's temporary
  // .part file was removed, so packs holds exactly the two artifact names.
  EXPECT_EQ(verify_error(), "verified");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out_ / "packs")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"images.tar.zst", "video.tar.zst"}));
}

TEST_F(BundleTest, FailedRebuildLeavesNoBundleBehind) {
  ASSERT_TRUE(build_bundle(source_, out_));
  ASSERT_TRUE(is_bundle_dir(out_));
  // The changed bytes no longer match the digest in the signed manifest.
  write_text(source_ / "files" / "video.tar.zst", "changed");
  ASSERT_FALSE(build_bundle(source_, out_));
  // Building into a different folder removes the old bundle.json first, so after the failed
  // download the folder no longer counts as a bundle.
  EXPECT_FALSE(is_bundle_dir(out_));
}

TEST(BundleIndexText, WrittenIndentedAndReadBack) {
  BundleIndex index;
  index.target = "windows-x86_64";
  index.manifest_sha256 = "ab";
  // The digest field carries a quote and a tab to check that strings are escaped when written and
  // restored when read.
  index.included = {{"images", "1.0", "images.tar.zst", "\"q\"\t"}};
  index.excluded = {{"gs", ExclusionReason::OptIn}, {"h264", ExclusionReason::CiscoOrigin}};
  const std::string expected = R"({
  "format_version": 1,
  "target": "windows-x86_64",
  "manifest_sha256": "ab",
  "included": [
    {
      "id": "images",
      "version": "1.0",
      "artifact_file": "images.tar.zst",
      "sha256": "\"q\"\t"
    }
  ],
  "excluded": [
    {
      "id": "gs",
      "reason": "OptIn"
    },
    {
      "id": "h264",
      "reason": "CiscoOrigin"
    }
  ]
})";
  auto text = write_bundle_index(index);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  auto read = read_bundle_index(*text);
  ASSERT_TRUE(read) << fmt_pack_error(read.error());
  EXPECT_EQ(*read, index);

  // A default-constructed index still writes format_version 1, with empty strings and empty
  // arrays.
  BundleIndex empty;
  empty.target = "t";
  EXPECT_EQ(*write_bundle_index(empty),
            "{\n  \"format_version\": 1,\n  \"target\": \"t\",\n  \"manifest_sha256\": \"\",\n"
            "  \"included\": [],\n  \"excluded\": []\n}");
}

TEST(BundleIndexText, ReadingRules) {
  BundleIndex expected;
  expected.format_version = 7;
  expected.target = "t";
  expected.manifest_sha256 = "m";
  expected.included = {{"a", "1", "a.tar.zst", "s"}};
  expected.excluded = {{"gs", ExclusionReason::OptIn}};
  // Each case pairs a text with an expected error message, an empty string for texts that must
  // read as `expected`, or "drift" for texts that read but must differ from it.
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
  } cases[] = {
      {R"({"excluded":[{"reason":"OptIn","id":"gs"}],"extra":{"x":[1]},"included":[{"sha256":"s","artifact_file":"a.tar.zst","version":"1","id":"a"}],"manifest_sha256":"m","target":"t","format_version":7})",
       ""},
      {R"([7,"t","m",[["a","1","a.tar.zst","s"]],[["gs",{"OptIn":null}]]])", ""},
      {" \n" R"({"format_version":7,"target":"t","manifest_sha256":"m","included":[],"excluded":[]})" "\n",
       "drift"},
      {R"({"format_version":7,"target":"t","manifest_sha256":"m","included":[]})", "missing field `excluded` at line 1 column 69"},
      {R"({"format_version":7,"target":"t","target":"u"})", "duplicate field `target` at line 1 column 41"},
      {R"([7,"t","m",[["a","1","a.tar.zst"]],[]])", "invalid length 3, expected struct IncludedPack with 4 elements at line 1 column 33"},
      {R"([7,"t"])", "invalid length 2, expected struct BundleIndex with 5 elements at line 1 column 7"},
      {R"({"format_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"format_version":1,"target":1})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {"{} x", "missing field `format_version` at line 1 column 2"},
      {R"([7,"t","m",[],[]] x)", "trailing characters at line 1 column 19"},
      {R"("index")", "invalid type: string \"index\", expected struct BundleIndex at line 1 column 7"},
  };
  // Accepted texts show fields in any order, unknown fields skipped, and the positional array form
  // with the reason written as {"OptIn":null}; failures report line and column, and "{} x" reports
  // the missing field before the trailing characters.
  for (const auto& c : cases) {
    auto read = read_bundle_index(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << fmt_pack_error(read.error());
      EXPECT_EQ(*read, expected) << c.text;
    } else if (c.error == "drift") {
      ASSERT_TRUE(read) << c.text;
      EXPECT_NE(*read, expected);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(fmt_pack_error(read.error()), c.error) << c.text;
    }
  }
}
