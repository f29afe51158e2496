/*
 * Tests the preset functions against a real database file. Each test opens a fresh store in its
 * own temporary folder through the fixture, saves presets with the helpers, and checks them
 * through get_preset, list_presets and delete_preset. RawDb opens the same file on a separate
 * connection, either to read the stored text or to plant rows and triggers that the store's own
 * functions would never write. The checks cover round trips, the fixed options text, replacement
 * under the same name, byte order of names, exact name matching, unreadable rows and refusals
 * before writing.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_db.h"

namespace vantorix::store {
namespace {

using namespace vantorix::store::testing;

class PresetsTest : public ::testing::Test {
 protected:
  // A failed open ends the test here, before any test body uses store().
  void SetUp() override {
    auto opened = open_store(file_);
    ASSERT_TRUE(opened.has_value()) << fmt_store_error(opened.error());
    store_.emplace(std::move(*opened));
  }

  Store& store() { return *store_; }

  // ASSERT_TRUE in a helper returns only from the helper, so a failed save is recorded but the
  // test body goes on.
  void save(const Preset& preset) {
    auto saved = save_preset(store(), preset);
    ASSERT_TRUE(saved.has_value()) << fmt_store_error(saved.error());
  }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    auto presets = list_presets(store());
    // EXPECT rather than ASSERT, so the helper still returns a list; after a failure that list is
    // empty.
    EXPECT_TRUE(presets.has_value()) << fmt_store_error(presets.error());
    if (presets) {
      for (const auto& p : *presets) names.push_back(p.name);
    }
    return names;
  }

  // Members are built in declaration order, so tmp_ exists before file_ is made from it. They are
  // destroyed in reverse order, so store_ closes its connection before tmp_ goes.
  TempFolder tmp_{"presets"};
  fs::path file_ = tmp_ / "vantorix.db";
  std::optional<Store> store_;
};

// A preset with default options and an empty naming pattern and output folder.
Preset simple(std::string name, std::string target) {
  return Preset{std::move(name), std::move(target), {}, "", ""};
}

TEST_F(PresetsTest, SaveAndGetRoundTrip) {
  Preset full{"Scans", "searchable-pdf", {}, "{name}-{date}", "/out/scans"};
  full.options.quality = 80;
  full.options.resolution = 300;
  full.options.ocr_lang = "eng+deu";
  // The largest 64-bit unsigned value, which must survive the options text unchanged.
  full.options.target_max_bytes = 18446744073709551615ull;
  full.options.archive_password = "s3cr\"et\n";
  // The duplicate is kept: the round trip compares equal to the list exactly as given.
  full.options.enabled_optin = {"vector-eps-ps", "ai-stt", "ai-stt"};
  full.options.stt_model = "turbo";
  full.options.extra = {{"b", "1"}, {"A", "ü"}};
  full.options.timeout = std::chrono::seconds(5);  // never stored
  save(full);
  save(simple("", ""));  // empty texts are stored as empty texts, not as null

  auto found = get_preset(store(), "Scans");
  ASSERT_TRUE(found.has_value()) << fmt_store_error(found.error());
  ASSERT_TRUE(found->has_value());
  // The expected preset differs from full only in timeout, which save drops.
  Preset expected = full;
  expected.options.timeout.reset();
  EXPECT_EQ(**found, expected);

  // An empty name is a valid key and is found again.
  auto empty = get_preset(store(), "");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, simple("", ""));
}

// Reads the options column directly: every field appears, unset ones as null or empty, in a fixed
// key order, and the password is stored as plain text.
TEST_F(PresetsTest, StoredOptionsTextIsTheFixedForm) {
  Preset preset = simple("zip", "7z");
  save(preset);
  preset.name = "locked";
  preset.options.archive_password = "hunter2";
  save(preset);

  RawDb db(file_);
  EXPECT_EQ(db.column("SELECT options FROM presets WHERE name = 'zip'"),
            std::vector<std::string>{
                R"({"quality":null,"resolution":null,"ocr_lang":null,"target_max_bytes":null,)"
                R"("archive_password":null,"enabled_optin":[],"stt_model":null,"extra":{}})"});
  // Other programs read the same column, so the password stays readable there.
  EXPECT_EQ(db.column("SELECT count(*) FROM presets WHERE name = 'locked' "
                      "AND instr(options, '\"archive_password\":\"hunter2\"') > 0"),
            std::vector<std::string>{"1"});
}

// The second save keeps one row and replaces every field, so quality goes back to unset because
// second never set it.
TEST_F(PresetsTest, SavingUnderAnExistingNameReplacesIt) {
  Preset first{"web", "webp", {}, "a", "b"};
  first.options.quality = 90;
  save(first);
  Preset second{"web", "avif", {}, "", "/out"};
  second.options.ocr_lang = "fra";
  save(second);

  auto presets = list_presets(store());
  ASSERT_TRUE(presets.has_value());
  ASSERT_EQ(presets->size(), 1u);
  EXPECT_EQ(presets->front(), second);
}

// Names sort by byte value: capitals come before small letters, and the two-byte é, whose lead
// byte is 0xC3, comes after all ASCII.
TEST_F(PresetsTest, ListingIsInByteOrderOfNames) {
  EXPECT_TRUE(listed_names().empty());
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "Z"}) save(simple(name, "png"));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"B", "Z", "a", "b", "\xc3\xa9"}));
}

// A different case, a trailing space and a prefix each miss for both lookup and delete; deleting a
// name that is already gone returns false, not an error.
TEST_F(PresetsTest, NamesMatchExactly) {
  save(simple("Photos", "jpg"));
  for (const char* other : {"photos", "PHOTOS", "Photos ", "Photo"}) {
    SCOPED_TRACE(other);
    auto found = get_preset(store(), other);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
    auto deleted = delete_preset(store(), other);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(*deleted);
  }
  EXPECT_EQ(listed_names(), std::vector<std::string>{"Photos"});
  auto deleted = delete_preset(store(), "Photos");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(listed_names().empty());
  EXPECT_FALSE(delete_preset(store(), "Photos").value());
}

// Each case plants one row the store could not have written. Listing must then fail with that
// row's message while the good preset stays reachable. The row is removed afterwards, so the next
// case starts with only good.
TEST_F(PresetsTest, UnreadableRowsFailTheListButNotOtherPresets) {
  struct BadRow {
    const char* what;
    const char* insert;  // values for (name, target_fmt, options, naming, out_dir)
    const char* name;    // how to reach the row again, as SQL
    std::string message;
    bool json;
  };
  // JSON positions count characters of the options text: '{"quality":' is 11 long, so parsing runs
  // out at column 11. For x'61ff', 0x61 is fine and 0xFF at index 1 fits no lead range.
  const BadRow rows[] = {
      {"options not JSON", "('bad', 'png', '{\"quality\":', '', '')", "'bad'",
       "EOF while parsing a value at line 1 column 11", true},
      {"options out of range", "('bad', 'png', '{\"quality\":256}', '', '')", "'bad'",
       "invalid value: integer `256`, expected u8 at line 1 column 14", true},
      {"null name", "(NULL, 'png', '{}', '', '')", "NULL",
       "Invalid column type Null at index: 0, name: name", false},
      {"blob options", "('bad', 'png', x'7b7d', '', '')", "'bad'",
       "Invalid column type Blob at index: 2, name: options", false},
      {"target not UTF-8", "('bad', CAST(x'61ff' AS TEXT), '{}', '', '')", "'bad'",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from "
       "index 1",
       false},
      {"naming cut off inside a character", "('bad', 'png', '{}', CAST(x'e282' AS TEXT), '')",
       "'bad'",
       "Conversion error from type Text at index: 3, incomplete utf-8 byte sequence from index 0",
       false},
  };
  save(simple("good", "jpg"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // The raw connection lives only in this block, so it is closed before the store reads the
      // file.
      RawDb db(file_);
      db.exec(std::string("INSERT INTO presets (name, target_fmt, options, naming, out_dir) "
                          "VALUES ") + row.insert);
    }
    auto presets = list_presets(store());
    ASSERT_FALSE(presets.has_value());
    EXPECT_EQ(fmt_store_error(presets.error()), row.message);
    EXPECT_EQ(std::holds_alternative<StoreError::Json>(presets.error().value), row.json);

    auto good = get_preset(store(), "good");
    ASSERT_TRUE(good.has_value() && good->has_value());
    // A row with a null name can't be reached through get_preset, so it is removed with raw SQL
    // instead.
    if (std::string(row.name) == "'bad'") {
      auto bad = get_preset(store(), "bad");
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(fmt_store_error(bad.error()), row.message);
      auto deleted = delete_preset(store(), "bad");
      ASSERT_TRUE(deleted.has_value());
      EXPECT_TRUE(*deleted);
    } else {
      RawDb db(file_);
      db.exec("DELETE FROM presets WHERE name IS NULL");
    }
    EXPECT_EQ(listed_names(), std::vector<std::string>{"good"});
  }
}

// The trigger fires on the upsert's update branch. The aborted save reports the trigger's message
// and leaves target_fmt as png.
TEST_F(PresetsTest, SaveFailureLeavesTheTableAsItWas) {
  save(simple("keep", "png"));
  {
    // Another program's rule that refuses a row this program would write.
    RawDb db(file_);
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON presets BEGIN "
            "SELECT RAISE(ABORT, 'presets are read-only here'); END");
  }
  auto saved = save_preset(store(), simple("keep", "gif"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(fmt_store_error(saved.error()), "presets are read-only here");
  EXPECT_EQ(get_preset(store(), "keep").value()->target_fmt, "png");
}

// Both presets fail the UTF-8 check before any statement is prepared.
TEST_F(PresetsTest, TextsThatAreNotUtf8AreRefusedBeforeWriting) {
  Preset bad_target = simple("p", "jp\xffg");
  Preset bad_password = simple("q", "zip");
  bad_password.options.archive_password = "\xc3";
  struct Case {
    const Preset* preset;
    std::string message;
  };
  // The password's index counts bytes of the written options text, not of the password. Its lone
  // 0xC3 lead is followed by a byte that does not continue it, so the bad sequence is 1 byte.
  const Case cases[] = {
      {&bad_target,
       "preset field `target_fmt` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 2"},
      {&bad_password,
       "preset field `options` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 94"},
  };
  for (const auto& c : cases) {
    auto saved = save_preset(store(), *c.preset);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(fmt_store_error(saved.error()), c.message);
  }
  // Nothing was stored, so the listing still works.
  EXPECT_TRUE(listed_names().empty());
}

}  // namespace
}  // namespace vantorix::store
