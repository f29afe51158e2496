/*
 * Tests open_store on new, old, current and broken database files. Each test works in its own
 * temporary folder and builds the starting file with RawDb where needed. It then opens the file
 * through open_store and inspects it again with RawDb: the user_version, each table's column list,
 * the index, the file and folder modes, and the file's raw bytes. The column lists below give the
 * full version 4 schema and the shorter lists the first tables had, which the migration cases
 * compare against.
 */
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_db.h"

namespace vantorix::store {
namespace {

using namespace vantorix::store::testing;
using Columns = std::vector<std::string>;

// Columns are listed in the order they were created and appended, which is the order columns_of
// returns.
const Columns PRESETS_V4 = {"name", "target_fmt", "options", "naming", "out_dir"};
const Columns WATCH_FOLDERS_V4 = {"id", "path", "preset", "enabled", "recursive", "includes"};
const Columns JOBS_V4 = {"id",         "created_at", "input",       "source_fmt",
                         "target_fmt", "status",     "output",      "input_bytes",
                         "output_bytes", "error",    "input_sha256", "output_sha256"};
// The first 3, 4 and 10 columns of each table, before any later column was appended.
const Columns PRESETS_FIRST(PRESETS_V4.begin(), PRESETS_V4.begin() + 3);
const Columns WATCH_FOLDERS_FIRST(WATCH_FOLDERS_V4.begin(), WATCH_FOLDERS_V4.begin() + 4);
const Columns JOBS_FIRST(JOBS_V4.begin(), JOBS_V4.begin() + 10);

// Keeps only the permission bits of the mode, so results compare directly with 0600 or 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Both missing folders are made with mode 0700, and the new file is made with 0600 through the
// private VFS.
TEST(OpenStore, NewDatabaseGetsFoldersFileAndWholeSchema) {
  TempFolder tmp("new");
  const auto file = tmp / "data" / "nested" / "vantorix.db";
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << fmt_store_error(store.error());

  RawDb db(file);
  EXPECT_EQ(db.user_version(), "4");
  EXPECT_EQ(db.columns_of("presets"), PRESETS_V4);
  EXPECT_EQ(db.columns_of("watch_folders"), WATCH_FOLDERS_V4);
  EXPECT_EQ(db.columns_of("jobs"), JOBS_V4);
  EXPECT_EQ(db.column("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_jobs_created_at'"),
            Columns{"jobs"});
  // Presets may hold an archive password: only the user may read them.
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(tmp / "data" / "nested"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// Only what opening creates is made private: a folder at 0755 and a file at 0644 that already
// exist keep their modes.
TEST(OpenStore, ExistingFoldersAndFilesKeepTheirModes) {
  TempFolder tmp("modes");
  fs::permissions(tmp.path(), fs::perms(0755));
  const auto file = tmp / "shared.db";
  { RawDb db(file); }
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(open_store(file).has_value());
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_EQ(mode_of(file), 0644u);
}

// A file as an older (or newer) program left it, and what opening makes of it.
struct MigrationCase {
  const char* what;
  int version;
  std::string fixture;  // SQL run on an empty file before the version is set
  Columns presets, watch_folders, jobs;
};

// version_lacks gives any version up to 4 the columns added after it, and any version above 4 none
// at all. CREATE TABLE IF NOT EXISTS still makes missing tables, with their first columns only. So
// version -1 gets every column, version 3 only the two job digests, and version 7 only the missing
// jobs table.
TEST(OpenStore, MigratesOlderAndNewerFiles) {
  const std::string first_all = std::string(FIRST_PRESETS) + FIRST_WATCH_FOLDERS + FIRST_JOBS;
  const MigrationCase cases[] = {
      {"negative version is a new file", -1, "", PRESETS_V4, WATCH_FOLDERS_V4, JOBS_V4},
      {"version 0 with the first tables", 0, first_all, PRESETS_V4, WATCH_FOLDERS_V4, JOBS_V4},
      {"version 2 adds the preset and job columns", 2, first_all, PRESETS_V4,
       WATCH_FOLDERS_FIRST, JOBS_V4},
      {"version 2 whose presets already have naming", 2,
       first_all + "ALTER TABLE presets ADD COLUMN naming TEXT NOT NULL DEFAULT '';",
       PRESETS_V4, WATCH_FOLDERS_FIRST, JOBS_V4},
      {"version 3 adds the job digests only", 3, first_all, PRESETS_FIRST, WATCH_FOLDERS_FIRST,
       JOBS_V4},
      {"version 7 adds no column and makes the missing jobs table", 7,
       std::string(FIRST_PRESETS) + FIRST_WATCH_FOLDERS, PRESETS_FIRST, WATCH_FOLDERS_FIRST,
       JOBS_FIRST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp("migrate");
    const auto file = tmp / "old.db";
    {
      RawDb db(file);
      // An empty fixture leaves the file without tables, so opening creates all of them.
      if (!c.fixture.empty()) db.exec(c.fixture);
      // The version is set after the fixture, the way the older program would have left it.
      db.exec(fmt::format("PRAGMA user_version={}", c.version));
    }
    auto store = open_store(file);
    ASSERT_TRUE(store.has_value()) << fmt_store_error(store.error());
    RawDb db(file);
    EXPECT_EQ(db.user_version(), "4");
    EXPECT_EQ(db.columns_of("presets"), c.presets);
    EXPECT_EQ(db.columns_of("watch_folders"), c.watch_folders);
    EXPECT_EQ(db.columns_of("jobs"), c.jobs);
    // The index is made in every case, even for a newer version that gets no columns.
    EXPECT_EQ(db.column("SELECT count(*) FROM sqlite_master WHERE name = 'idx_jobs_created_at'"),
              Columns{"1"});
  }
}

// Rows survive the migration, and the added naming and out_dir columns take their default empty
// text.
TEST(OpenStore, MigrationKeepsExistingRows) {
  TempFolder tmp("rows");
  const auto file = tmp / "old.db";
  {
    RawDb db(file);
    db.exec(std::string(FIRST_PRESETS) + FIRST_WATCH_FOLDERS + FIRST_JOBS);
    db.exec("INSERT INTO presets VALUES ('web', 'webp', '{}'); PRAGMA user_version=1");
  }
  auto store = open_store(file);
  ASSERT_TRUE(store.has_value()) << fmt_store_error(store.error());
  auto preset = get_preset(*store, "web");
  ASSERT_TRUE(preset.has_value()) << fmt_store_error(preset.error());
  ASSERT_TRUE(preset->has_value());
  EXPECT_EQ((*preset)->target_fmt, "webp");
  EXPECT_EQ((*preset)->naming, "");
  EXPECT_EQ((*preset)->out_dir, "");
}

// The first open leaves the file at version 4. The second open, while another connection holds the
// write lock, must succeed without a transaction and change no byte.
TEST(OpenStore, CurrentFileIsOnlyRead) {
  TempFolder tmp("current");
  const auto file = tmp / "vantorix.db";
  ASSERT_TRUE(open_store(file).has_value());
  const auto before = read_bytes(file);

  // Another connection holds the write lock: a second open that began a transaction would
  // wait out the busy timeout and fail with "database is locked".
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");
  auto again = open_store(file);
  ASSERT_TRUE(again.has_value()) << fmt_store_error(again.error());
  other.exec("ROLLBACK");
  EXPECT_EQ(read_bytes(file), before);
}

// With a view named presets, CREATE TABLE IF NOT EXISTS presets does nothing, and adding a column
// to the view then fails. The rollback undoes the two tables made before that, the version stays
// 0, and the file matches its earlier bytes.
TEST(OpenStore, FailedMigrationIsRolledBackWhole) {
  TempFolder tmp("rollback");
  const auto file = tmp / "odd.db";
  {
    // A view where the presets table belongs: the tables before it are made, then adding
    // the preset columns fails.
    RawDb db(file);
    db.exec("CREATE VIEW presets AS SELECT 'a' AS name, 'b' AS target_fmt, '{}' AS options");
  }
  const auto before = read_bytes(file);
  auto store = open_store(file);
  ASSERT_FALSE(store.has_value());
  ASSERT_TRUE(std::holds_alternative<StoreError::Sqlite>(store.error().value));
  EXPECT_EQ(fmt_store_error(store.error()), "Cannot add a column to a view");
  RawDb db(file);
  EXPECT_EQ(db.user_version(), "0");
  EXPECT_TRUE(db.columns_of("watch_folders").empty());
  EXPECT_TRUE(db.columns_of("jobs").empty());
  EXPECT_EQ(read_bytes(file), before);
}

// Each case checks the error text, and whether the error is an I/O error from making folders
// rather than a SQLite error.
TEST(OpenStore, Failures) {
  TempFolder tmp("fail");
  const std::string not_a_database(600, 'x');
  std::ofstream(tmp / "notes.db") << not_a_database;
  std::ofstream(tmp / "blocker") << "a file where a folder should be";
  fs::create_directory(tmp / "folder.db");

  struct FailureCase {
    const char* what;
    fs::path path;
    std::string message;
    bool io;
  };
  // The NUL comes after tmp and "/a", so it sits at tmp's length plus 2. That check runs before
  // anything is made, so no file cut short at the NUL appears. The non-UTF-8 path is refused
  // before SQLite sees it and is shown with the replacement character.
  const FailureCase cases[] = {
      {"not a database", tmp / "notes.db", "file is not a database", false},
      {"a file in the way of the folder", tmp / "blocker" / "sub" / "vantorix.db",
       "Not a directory (os error 20)", true},
      {"a folder in the file's place", tmp / "folder.db",
       "unable to open database file: " + (tmp / "folder.db").string(), false},
      {"NUL in the path", fs::path(tmp.path().string() + std::string("/a\0b.db", 7)),
       fmt::format("nul byte found in provided data at position: {}",
                   tmp.path().string().size() + 2),
       false},
      {"path not valid UTF-8", tmp / "bad\xff.db",
       "Invalid path: " + (tmp / "bad\xEF\xBF\xBD.db").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = open_store(c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(fmt_store_error(store.error()), c.message);
    EXPECT_EQ(std::holds_alternative<StoreError::Io>(store.error().value), c.io);
  }
  // A file that is not a database is left untouched, and no journal is left beside it.
  EXPECT_EQ(read_bytes(tmp / "notes.db"), not_a_database);
  EXPECT_FALSE(fs::exists(tmp / "notes.db-journal"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_FALSE(fs::exists(tmp / "bad\xff.db"));
}

// A file: URI skips folder creation, so no folder named after the URI text appears, yet the
// private VFS still makes the file 0600.
TEST(OpenStore, FileUriNamesTheFileItself) {
  TempFolder tmp("uri");
  const auto file = tmp / "by-uri.db";
  auto store = open_store("file:" + file.string() + "?cache=private");
  ASSERT_TRUE(store.has_value()) << fmt_store_error(store.error());
  RawDb db(file);
  EXPECT_EQ(db.user_version(), "4");
  EXPECT_FALSE(fs::exists("file:" + tmp.path().string()));
  // Made through a URI, the file is the user's alone all the same.
  EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace vantorix::store
