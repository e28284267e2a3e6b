// Opening files of every schema version, failures at opening, and two connections on one file.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvane_store/store.hpp"
#include "corvane_store/test_support.hpp"

namespace corvane_store {
namespace {

using testing::raw_exec;
using testing::raw_open;
using testing::raw_rows;
using testing::raw_scalar;
using testing::table_names;
using testing::TempDir;
using testing::user_version;
using Rows = std::vector<std::vector<std::string>>;

// The tables of each schema step as older program versions created them.
const std::vector<std::vector<std::string>> kOldSchema = {
    {
        "CREATE TABLE installations (id TEXT PRIMARY KEY, pub_key BLOB NOT NULL, created_at "
        "TEXT NOT NULL)",
        "CREATE TABLE license_acceptances (installation_id TEXT NOT NULL, profile_id TEXT NOT "
        "NULL, accepted_at TEXT NOT NULL, PRIMARY KEY (installation_id, profile_id))",
        "CREATE TABLE ewma_observations (peer_id TEXT NOT NULL, metric TEXT NOT NULL, value REAL "
        "NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (peer_id, metric))",
        "CREATE TABLE job_accounting (request_id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, "
        "profile_id TEXT NOT NULL, outcome TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT "
        "NOT NULL, usage_digest TEXT NOT NULL)",
    },
    {
        "CREATE TABLE artifacts (profile_id TEXT PRIMARY KEY, path TEXT NOT NULL, sha256 TEXT NOT "
        "NULL, bytes INTEGER NOT NULL, state TEXT NOT NULL, verified_at TEXT NOT NULL)",
    },
    {
        "CREATE TABLE peer_metric_observations (peer_id TEXT NOT NULL, profile_id TEXT NOT NULL, "
        "metric TEXT NOT NULL, value REAL NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY "
        "(peer_id, profile_id, metric))",
    },
};

// Tables added by each schema step, where index 0 is step 1. The fourth entry has no counterpart
// in kOldSchema, which ends at step 3.
const std::vector<std::vector<std::string>> kStepTables = {
    {"ewma_observations", "installations", "job_accounting", "license_acceptances"},
    {"artifacts"},
    {"peer_metric_observations"},
    {"speculative_acceptance_observations"},
};

// Listed in name order, because the result is compared element by element with what table_names
// returns. It must hold the same seven names as kStepTables.
std::vector<std::string> all_tables() {
  return {"artifacts",
          "ewma_observations",
          "installations",
          "job_accounting",
          "license_acceptances",
          "peer_metric_observations",
          "speculative_acceptance_observations"};
}

// Writes a file at `version` holding the tables of steps 1..`tables_up_to`.
void write_old_file(const std::filesystem::path& path, int version, int tables_up_to) {
  // The version number and the tables are set independently, so a test can build a file whose
  // number and content disagree. tables_up_to may be at most 3, the number of steps in kOldSchema.
  // The connection closes on return, before a test opens the file through Store.
  auto db = raw_open(path);
  for (int step = 0; step < tables_up_to; ++step) {
    for (const auto& sql : kOldSchema[step]) {
      raw_exec(db, sql);
    }
  }
  raw_exec(db, fmt::format("PRAGMA user_version = {}", version));
}

// (column, declared type, not null, position in the primary key) of every column.
Rows columns_of(sqlite::Connection& db, const std::string& table) {
  // The table name is pasted into the SQL text, which is fine for the fixed names used here.
  // "notnull" is quoted because NOTNULL is an SQLite keyword. pk is 0 outside the primary key and
  // otherwise the column's place in it, counted from 1.
  Rows columns;
  for (auto& row :
       raw_rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "')")) {
    columns.push_back(row);
  }
  return columns;
}

// Compares the file with the full version 4 schema through a separate raw connection, so the
// result does not depend on Store's own reading code. A schema change has to be entered here as
// well as in all_tables and kStepTables.
void expect_current_schema(const std::filesystem::path& path) {
  EXPECT_EQ(user_version(path), "4");
  EXPECT_EQ(table_names(path), all_tables());
  auto db = raw_open(path);
  // A lone TEXT PRIMARY KEY shows "0" for not null, as with installations.id, because SQLite does
  // not imply NOT NULL for such a key. The columns of the composite keys declare it themselves and
  // show "1".
  const std::vector<std::pair<std::string, Rows>> expected = {
      {"installations",
       {{"id", "TEXT", "0", "1"}, {"pub_key", "BLOB", "1", "0"}, {"created_at", "TEXT", "1", "0"}}},
      {"license_acceptances",
       {{"installation_id", "TEXT", "1", "1"},
        {"profile_id", "TEXT", "1", "2"},
        {"accepted_at", "TEXT", "1", "0"}}},
      {"ewma_observations",
       {{"peer_id", "TEXT", "1", "1"},
        {"metric", "TEXT", "1", "2"},
        {"value", "REAL", "1", "0"},
        {"updated_at", "TEXT", "1", "0"}}},
      {"job_accounting",
       {{"request_id", "TEXT", "0", "1"},
        {"peer_id", "TEXT", "1", "0"},
        {"profile_id", "TEXT", "1", "0"},
        {"outcome", "TEXT", "1", "0"},
        {"started_at", "TEXT", "1", "0"},
        {"ended_at", "TEXT", "1", "0"},
        {"usage_digest", "TEXT", "1", "0"}}},
      {"artifacts",
       {{"profile_id", "TEXT", "0", "1"},
        {"path", "TEXT", "1", "0"},
        {"sha256", "TEXT", "1", "0"},
        {"bytes", "INTEGER", "1", "0"},
        {"state", "TEXT", "1", "0"},
        {"verified_at", "TEXT", "1", "0"}}},
      {"peer_metric_observations",
       {{"peer_id", "TEXT", "1", "1"},
        {"profile_id", "TEXT", "1", "2"},
        {"metric", "TEXT", "1", "3"},
        {"value", "REAL", "1", "0"},
        {"updated_at", "TEXT", "1", "0"}}},
      {"speculative_acceptance_observations",
       {{"peer_id", "TEXT", "1", "1"},
        {"profile_id", "TEXT", "1", "2"},
        {"acceptance_ewma", "REAL", "1", "0"},
        {"rounds", "INTEGER", "1", "0"},
        {"accepted_count", "INTEGER", "1", "0"},
        {"proposed_count", "INTEGER", "1", "0"},
        {"updated_at", "TEXT", "1", "0"}}},
  };
  // The table name is attached to each check, since a mismatch inside the loop would not tell
  // which table failed. The second check requires that no table declares a foreign key.
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(columns_of(db, table), columns) << table;
    EXPECT_EQ(raw_scalar(db, "SELECT count(*) FROM pragma_foreign_key_list('" + table + "')"), "0")
        << table;
  }
  // Only the tables themselves and the primary keys' own indexes.
  EXPECT_EQ(raw_rows(db,
                     "SELECT type, name FROM sqlite_master WHERE type <> 'table' AND "
                     "name NOT LIKE 'sqlite_autoindex_%'"),
            Rows{});
}

// GoogleTest builds a new fixture for each test, so tests do not share files. dir must stay
// declared before path, whose initializer uses it.
class MigrateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir.file("state.sqlite");
};

TEST_F(MigrateTest, FreshFileGetsTheWholeSchema) {
  // Guards the premise: if the file already existed, the test would no longer cover creation from
  // nothing.
  ASSERT_FALSE(std::filesystem::exists(path));
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().to_string();
  expect_current_schema(path);
}

TEST_F(MigrateTest, ReopeningKeepsRowsAndDoesNoSchemaWork) {
  {
    // The inner block destroys the first store, so the second open works on a file whose earlier
    // connection is closed.
    auto store = Store::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->record_license("inst", kPrivacyGateKey));
    ASSERT_TRUE(store->record_artifact("cvp1:x", "/m.gguf", "aa", 7, "verified"));
  }
  auto again = Store::open(path);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->has_license("inst", kPrivacyGateKey), true);
  EXPECT_EQ(again->get_artifact("cvp1:x"), (ArtifactRecord{"/m.gguf", "aa", 7, "verified"}));
  expect_current_schema(path);
}

// A file at version N gets exactly the tables of steps N+1 to 4: an earlier step that ran again
// would recreate the tables left out of these files on purpose.
TEST_F(MigrateTest, EachVersionRunsOnlyTheLaterSteps) {
  // These files carry a version number but no tables, so the tables found afterwards show exactly
  // which steps ran. Version 5 stands for a file newer than the program.
  for (int version = 0; version <= 5; ++version) {
    SCOPED_TRACE(version);
    const auto file = dir.file(fmt::format("v{}.sqlite", version));
    write_old_file(file, version, 0);
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().to_string();
    std::vector<std::string> expected;
    // For version 2 the loop adds entries 2 and 3, the tables of steps 3 and 4. For versions 4 and
    // 5 it adds nothing, and the file must stay without tables.
    for (int step = version; step < 4; ++step) {
      expected.insert(expected.end(), kStepTables[step].begin(), kStepTables[step].end());
    }
    // Joining the steps breaks name order: for version 0 "license_acceptances" comes before
    // "artifacts". Sorting makes the list comparable with table_names.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table_names(file), expected);
    // Older files are raised to 4, while version 5 keeps its own number and is not lowered.
    EXPECT_EQ(user_version(file), version <= 4 ? "4" : std::to_string(version));
  }
}

TEST_F(MigrateTest, EarlierVersionsKeepTheirRows) {
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    const auto file = dir.file(fmt::format("rows{}.sqlite", version));
    // Here number and tables agree, as in a file left by a complete earlier run.
    write_old_file(file, version, version);
    {
      // Scoped so that the raw connection is closed before Store opens the file.
      auto db = raw_open(file);
      raw_exec(db,
               "INSERT INTO installations VALUES ('inst', x'0102', 'then');"
               "INSERT INTO license_acceptances VALUES ('inst', 'privacy-gate', 'then');"
               "INSERT INTO ewma_observations VALUES ('peer', 'm', 0.5, 'then');"
               "INSERT INTO job_accounting VALUES ('r', 'p', 'q', 'ok', 's', 'e', 'd');");
      // The artifacts table exists from step 2 on, so inserting into it at version 1 would fail.
      // The same holds below for peer_metric_observations and step 3.
      if (version >= 2) {
        raw_exec(db, "INSERT INTO artifacts VALUES ('cvp1:a', '/a', 'h', 9, 'verified', 'then')");
      }
      if (version >= 3) {
        raw_exec(db, "INSERT INTO peer_metric_observations VALUES ('peer', 'q', 'm', 2, 'then')");
      }
    }
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().to_string();
    expect_current_schema(file);
    // The row was inserted with the literal 'privacy-gate', so this also ties the constant to the
    // spelling already stored in files.
    EXPECT_EQ(store->has_license("inst", kPrivacyGateKey), true);
    EXPECT_EQ(store->get_ewma("peer", "m"), 0.5);
    if (version >= 2) {
      EXPECT_EQ(store->get_artifact("cvp1:a"), (ArtifactRecord{"/a", "h", 9, "verified"}));
    }
    if (version >= 3) {
      // The value was inserted as the integer 2; the column's REAL affinity stores it as 2.0.
      EXPECT_EQ(store->peer_metrics_for("peer"), (std::vector<PeerMetricRecord>{{"q", "m", 2.0}}));
    }
    auto db = raw_open(file);
    // The blob x'0102' must come back as the same two bytes, untouched by the later steps.
    EXPECT_EQ(raw_rows(db, "SELECT * FROM installations"), (Rows{{"inst", "\x01\x02", "then"}}));
    EXPECT_EQ(raw_scalar(db, "SELECT count(*) FROM job_accounting"), "1");
  }
}

TEST_F(MigrateTest, InterruptedFirstStepAndNegativeVersionsStartOver) {
  // Tables of step 1 present but the version never written.
  write_old_file(path, 0, 1);
  {
    auto db = raw_open(path);
    // This row shows that rerunning step 1 accepts tables that already exist and keeps their
    // content instead of dropping and recreating them.
    raw_exec(db, "INSERT INTO license_acceptances VALUES ('inst', 'hosting-autostart', 't')");
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().to_string();
  expect_current_schema(path);
  EXPECT_EQ(store->has_license("inst", kHostingAutostartKey), true);

  const auto negative = dir.file("negative.sqlite");
  // A version below zero counts as no step done. With no tables in the file, the full schema can
  // appear only if all four steps run.
  write_old_file(negative, -7, 0);
  ASSERT_TRUE(Store::open(negative));
  expect_current_schema(negative);
}

TEST_F(MigrateTest, NewerFileIsUsedUnchecked) {
  // Version 9 with just the tables of step 1: opening succeeds and adds nothing.
  write_old_file(path, 9, 1);
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(user_version(path), "9");
  // The license table is there, so the lookup works and finds no row. The artifacts table is not,
  // and that shows up when it is first used, not at opening.
  EXPECT_EQ(store->has_license("inst", kPrivacyGateKey), false);
  auto missing = store->get_artifact("cvp1:a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "sqlite error: no such table: artifacts");
  // Four tables are those of step 1, so neither opening nor the failed lookup created one.
  EXPECT_EQ(table_names(path).size(), 4u);
}

TEST_F(MigrateTest, FailedStepLeavesTheLastCompletedVersion) {
  write_old_file(path, 2, 2);
  {
    auto db = raw_open(path);
    // SQLite keeps tables and indexes in one namespace, so an index with this name makes step 3
    // fail when it creates its table.
    raw_exec(db, "CREATE INDEX peer_metric_observations ON artifacts (path)");
  }
  auto store = Store::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(),
            "sqlite error: there is already an index named peer_metric_observations");
  // The version stays at 2, the last step that completed. The five tables are four from step 1 and
  // one from step 2, so step 4 did not run after the failure either.
  EXPECT_EQ(user_version(path), "2");
  EXPECT_EQ(table_names(path).size(), 5u);
}

TEST_F(MigrateTest, OpeningFailuresAreSqliteErrors) {
  {
    // 4096 bytes of 'x' lack the header of a database file, so SQLite refuses the content although
    // the file itself can be opened.
    std::ofstream junk(path, std::ios::binary);
    junk << std::string(4096, 'x');
  }
  struct Case {
    std::filesystem::path path;
    const char* message;
  };
  // The explicit length 13 keeps the NUL and what follows it: 5 characters, the NUL, then 7 more.
  // Without it the string would end at "state". The position in the message counts from 0.
  const Case cases[] = {
      {path, "sqlite error: file is not a database"},
      {dir.file("no-such-dir") / "state.sqlite", "sqlite error: unable to open database file"},
      {dir.path(), "sqlite error: unable to open database file"},
      {std::string("state\0.sqlite", 13), "sqlite error: path contains a NUL byte at position 5"},
  };
  for (const auto& c : cases) {
    auto store = Store::open(c.path);
    ASSERT_FALSE(store) << c.path;
    EXPECT_TRUE(store.error().kind() == StoreError::Kind::Sqlite);
    EXPECT_EQ(store.error().to_string(), c.message) << c.path;
  }
  // A failed open must not create the missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-dir")));
  // A path cut off at its NUL would have created a file named "state" in the working directory.
  EXPECT_FALSE(std::filesystem::exists("state"));
}

TEST_F(MigrateTest, TwoStoresOnOneFile) {
  auto first = Store::open(path);
  // The second open meets a file the first has already brought to the current version, while that
  // first connection is still open.
  auto second = Store::open(path);
  ASSERT_TRUE(first && second);
  // Writes and reads alternate between the two stores, so each has to see what the other
  // committed.
  ASSERT_TRUE(first->record_license("inst", kPrivacyGateKey));
  EXPECT_EQ(second->has_license("inst", kPrivacyGateKey), true);
  ASSERT_TRUE(second->upsert_ewma("peer", "m", 1.0));
  ASSERT_TRUE(first->upsert_peer_metric("peer", "prof", "m", 2.0));
  EXPECT_EQ(first->get_ewma("peer", "m"), 1.0);
  // The peer now has rows in two tables, yet its id is listed once.
  EXPECT_EQ(second->persisted_peer_ids(), std::vector<std::string>{"peer"});
}

// Another connection holds the write lock for a while; the store's write waits and succeeds.
TEST_F(MigrateTest, WriteWaitsForAnotherConnectionsLock) {
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  auto holder = raw_open(path);
  // BEGIN IMMEDIATE takes the write lock at once, so it is held before the other thread starts.
  raw_exec(holder, "BEGIN IMMEDIATE; INSERT INTO ewma_observations VALUES ('h', 'm', 1, 't')");

  std::atomic<bool> released{false};
  // The flag is read after record_license returns. If the write had not waited for the lock, the
  // flag would still be false.
  auto write = std::async(std::launch::async, [&] {
    auto result = store->record_license("inst", kPrivacyGateKey);
    return std::pair{std::move(result), released.load()};
  });
  // Gives the other thread time to reach the lock. The pause has to stay shorter than the store's
  // busy timeout, or the write would fail instead of waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Set before COMMIT on purpose: in the other order the write could finish between the two lines,
  // read false and fail the test by chance.
  released = true;
  raw_exec(holder, "COMMIT");

  auto [result, after_release] = write.get();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(after_release);
  EXPECT_EQ(store->has_license("inst", kPrivacyGateKey), true);
  // The holder's own row is visible too, so both transactions took effect.
  EXPECT_EQ(store->get_ewma("h", "m"), 1.0);
}

// A lock held past the busy timeout fails the statement with SQLite's busy error.
TEST_F(MigrateTest, LockHeldTooLongFailsWithBusy) {
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  auto holder = raw_open(path);
  // The lock is released on this same thread after the write returns, so the write cannot succeed
  // and has to run into the busy timeout.
  raw_exec(holder, "BEGIN EXCLUSIVE");
  auto result = store->upsert_ewma("peer", "m", 1.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), SQLITE_BUSY);
  EXPECT_EQ(result.error().to_string(), "sqlite error: database is locked");
  raw_exec(holder, "ROLLBACK");
  // After the rollback the store can be used again, and the refused write has left no row behind.
  EXPECT_EQ(store->get_ewma("peer", "m"), std::nullopt);
}

}  // namespace
}  // namespace corvane_store
