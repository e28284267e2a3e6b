/*
 * Runs a `Store` against a real SQLite file in a temporary directory and checks both what its
 * methods return and what lands in the tables. The fixture opens the store before each test; its
 * helpers open a second, raw connection to the same file to read columns or to plant rows, stale
 * times and triggers. Many tests therefore write through the store, change the file from outside,
 * then go through the store again. A raw write needs the store to have no write transaction open
 * at that moment. Expected values are compared as text when they come from the raw side.
 */
#include "corvane_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_store/test_support.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_store {
namespace {

using testing::raw_exec;
using testing::raw_open;
using testing::raw_rows;
using testing::raw_scalar;
using testing::TempDir;

// Checks shape only: a fraction of one to nine digits may follow the seconds but must not end in
// zero, so "…:00.5Z" passes and "…:00.50Z" does not. A month of 99 would still match.
bool is_time_text(const std::string& text) {
  return std::regex_match(text, std::regex(testing::kTimeTextPattern));
}

// Folds the outcome into one number so that a single comparison checks both error kind and length.
// Success and other error kinds map to the two largest `size_t` values, which no key length used
// here can equal.
std::size_t invalid_key_length(const std::expected<void, StoreError>& result) {
  if (result) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto& e = result.error();
  return e.kind() != StoreError::Kind::InvalidMetricKey
             ? std::numeric_limits<std::size_t>::max() - 1
             : static_cast<std::size_t>(e.detail());
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference `store`
  // without checking it.
  void SetUp() override {
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store.emplace(std::move(*opened));
  }

  std::string scalar(const std::string& sql) {
    auto db = raw_open(path);
    return raw_scalar(db, sql);
  }
  // Throws when the statement fails, so a broken setup statement fails the test instead of passing
  // unnoticed.
  void exec(const std::string& sql) {
    auto db = raw_open(path);
    raw_exec(db, sql);
  }

  // Declaration order matters: `path` is built from `dir`, and destruction in reverse order ends
  // the store before the directory is removed.
  TempDir dir;
  std::filesystem::path path = dir.file("state.sqlite");
  // Optional because it is empty until `SetUp` succeeds, and because a test can reset it to let go
  // of the file early.
  std::optional<Store> store;
};

TEST(StoreErrorTest, MessagesAreFixed) {
  // The numeric detail travels beside the message and does not show up in the text.
  EXPECT_EQ(StoreError::make<StoreError::Kind::Sqlite>("database is locked")
                .with_detail(SQLITE_BUSY)
                .to_string(),
            "sqlite error: database is locked");
  EXPECT_EQ(StoreError::make<StoreError::Kind::InvalidMetricKey>(65).to_string(),
            "invalid metric key (length 65): empty, >64 bytes, or characters outside [a-z0-9_] "
            "\xE2\x80\x94 the observation-key vocabulary is closed");
  EXPECT_EQ(fmt::format("[{}]", StoreError::make<StoreError::Kind::InvalidMetricKey>(0)),
            "[invalid metric key (length 0): empty, >64 bytes, or characters outside [a-z0-9_] "
            "\xE2\x80\x94 the observation-key vocabulary is closed]");
}

TEST(StoreTimeTest, NowIsUtcTimeText) {
  const std::string now = now_rfc3339();
  EXPECT_TRUE(is_time_text(now)) << now;
  // The pattern cannot tell a real date from an impossible one, so the text is parsed as well.
  auto parsed = platform::codec::parse_rfc3339(now);
  ASSERT_TRUE(parsed) << now;
  EXPECT_EQ(parsed->offset_seconds, 0);
}

TEST_F(StoreTest, LicenseRowsAreFlags) {
  EXPECT_EQ(store->has_license("inst-1", kPrivacyGateKey), false);
  ASSERT_TRUE(store->record_license("inst-1", kPrivacyGateKey));
  EXPECT_EQ(store->has_license("inst-1", kPrivacyGateKey), true);
  // A flag belongs to the pair of installation and key: changing either one must find nothing.
  EXPECT_EQ(store->has_license("inst-1", kHostingAutostartKey), false);
  EXPECT_EQ(store->has_license("inst-2", kPrivacyGateKey), false);
  EXPECT_TRUE(is_time_text(scalar("SELECT accepted_at FROM license_acceptances")));

  ASSERT_TRUE(store->delete_license("inst-1", kPrivacyGateKey));
  EXPECT_EQ(store->has_license("inst-1", kPrivacyGateKey), false);
  // Deleting what is not there is not an error.
  EXPECT_TRUE(store->delete_license("inst-1", kPrivacyGateKey));
  EXPECT_TRUE(store->delete_license("nobody", "nothing"));
}

TEST_F(StoreTest, RecordingALicenseAgainMovesItsTime) {
  ASSERT_TRUE(store->record_license("inst", kHostingAutostartKey));
  // Plants a text that is not a time, so a refreshed column is recognisable without waiting for
  // the clock to advance.
  exec("UPDATE license_acceptances SET accepted_at = 'earlier'");
  ASSERT_TRUE(store->record_license("inst", kHostingAutostartKey));
  EXPECT_EQ(scalar("SELECT count(*) FROM license_acceptances"), "1");
  const std::string accepted = scalar("SELECT accepted_at FROM license_acceptances");
  EXPECT_TRUE(is_time_text(accepted)) << accepted;
}

TEST_F(StoreTest, InstallationKeepsItsFirstTimeAndTakesTheLatestKey) {
  const std::vector<std::uint8_t> first(32, 0x11);
  // The key starts with 31 zero bytes and ends in 0x27, so its hex form is 62 zeros and "27". Code
  // that treated the key as NUL-terminated text would lose it.
  std::vector<std::uint8_t> second(32, 0x00);
  second[31] = 0x27;
  ASSERT_TRUE(store->upsert_installation("inst", first));
  EXPECT_TRUE(is_time_text(scalar("SELECT created_at FROM installations")));
  // The marker must survive the second upsert, unlike the time of a license row, which moves.
  exec("UPDATE installations SET created_at = 'first-recording'");
  ASSERT_TRUE(store->upsert_installation("inst", second));

  EXPECT_EQ(scalar("SELECT count(*) FROM installations"), "1");
  EXPECT_EQ(scalar("SELECT created_at FROM installations"), "first-recording");
  EXPECT_EQ(scalar("SELECT typeof(pub_key) || ':' || hex(pub_key) FROM installations"),
            "blob:" + std::string(62, '0') + "27");
  // An empty key must become a zero-length blob. SQLite turns a blob bound from a null pointer
  // into NULL, and an empty vector may have a null `data()`.
  ASSERT_TRUE(store->upsert_installation("other", {}));
  EXPECT_EQ(scalar("SELECT typeof(pub_key) FROM installations WHERE id = 'other'"), "blob");
}

TEST_F(StoreTest, ArtifactsAreReplacedWhole) {
  // An unknown id is a successful read holding `nullopt`; an error result would not compare equal
  // to it.
  EXPECT_EQ(store->get_artifact("cvp1:none"), std::nullopt);
  ASSERT_TRUE(store->record_artifact("cvp1:a", "/models/a.gguf", "ab12", 1234, "verified"));
  EXPECT_EQ(store->get_artifact("cvp1:a"),
            (ArtifactRecord{"/models/a.gguf", "ab12", 1234, "verified"}));
  EXPECT_TRUE(is_time_text(scalar("SELECT verified_at FROM artifacts")));

  // The largest 64-bit value cannot pass through a double unchanged, so reading it back exactly,
  // with storage type integer, shows that it stayed an integer throughout.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(store->record_artifact("cvp1:a", "/other.gguf", "cd34", huge, "verified"));
  EXPECT_EQ(store->get_artifact("cvp1:a"),
            (ArtifactRecord{"/other.gguf", "cd34", huge, "verified"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM artifacts"), "1");
  EXPECT_EQ(scalar("SELECT typeof(bytes) FROM artifacts"), "integer");
}

TEST_F(StoreTest, EwmaTakesAnyMetricText) {
  EXPECT_EQ(store->get_ewma("peer", "latency_ms"), std::nullopt);
  ASSERT_TRUE(store->upsert_ewma("peer", "latency_ms", 12.5));
  // The empty name and the one with capitals and spaces would be refused by `upsert_peer_metric`;
  // here they are ordinary, separate rows.
  ASSERT_TRUE(store->upsert_ewma("peer", "", -3.0));
  ASSERT_TRUE(store->upsert_ewma("peer", "Not A Key!", 1e300));
  EXPECT_EQ(store->get_ewma("peer", "latency_ms"), 12.5);
  EXPECT_EQ(store->get_ewma("peer", ""), -3.0);
  EXPECT_EQ(store->get_ewma("peer", "Not A Key!"), 1e300);

  // Marks every row as old, so the later check must pick out the one metric that was written
  // again.
  exec("UPDATE ewma_observations SET updated_at = 'old'");
  ASSERT_TRUE(store->upsert_ewma("peer", "latency_ms", 0.1));
  EXPECT_EQ(store->get_ewma("peer", "latency_ms"), 0.1);
  EXPECT_TRUE(
      is_time_text(scalar("SELECT updated_at FROM ewma_observations WHERE metric = 'latency_ms'")));
  EXPECT_EQ(scalar("SELECT count(*) FROM ewma_observations"), "3");
}

TEST_F(StoreTest, PeerMetricKeysAreAClosedVocabulary) {
  // `length` is the size in bytes that the error has to report.
  struct Case {
    std::string key;
    std::size_t length;
  };
  // Length counts bytes, not characters, so "é" reports 2. The last key needs its explicit size:
  // without it the string would end at the NUL and become the valid key "a".
  const Case refused[] = {
      {"", 0},
      {std::string(65, 'a'), 65},
      {"abCd", 4},
      {"\xC3\xA9", 2},  // é
      {"tok-s", 5},
      {"a b", 3},
      {std::string("a\0b", 3), 3},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(invalid_key_length(store->upsert_peer_metric("peer", "prof", c.key, 1.0)), c.length)
        << c.key;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM peer_metric_observations"), "0");

  // 54 letters and 10 digits make exactly 64 bytes, the longest key accepted, next to the refused
  // one of 65.
  const std::string longest = std::string(54, 'z') + "0123456789";
  ASSERT_EQ(longest.size(), 64u);
  ASSERT_TRUE(store->upsert_peer_metric("peer", "prof", longest, 2.0));
  ASSERT_TRUE(store->upsert_peer_metric("peer", "prof", "tokens_per_s_9", 3.0));
  EXPECT_EQ(
      store->peer_metrics_for("peer"),
      (std::vector<PeerMetricRecord>{{"prof", "tokens_per_s_9", 3.0}, {"prof", longest, 2.0}}));
}

TEST_F(StoreTest, PeerMetricUpdateKeepsOneRow) {
  ASSERT_TRUE(store->upsert_peer_metric("peer", "prof", "ttft_ms", 100.0));
  exec("UPDATE peer_metric_observations SET updated_at = 'old'");
  // The new value replaces the old one instead of being averaged with it: 70 is read back, not 85.
  ASSERT_TRUE(store->upsert_peer_metric("peer", "prof", "ttft_ms", 70.0));
  EXPECT_EQ(scalar("SELECT count(*) FROM peer_metric_observations"), "1");
  EXPECT_EQ(store->peer_metrics_for("peer"),
            (std::vector<PeerMetricRecord>{{"prof", "ttft_ms", 70.0}}));
  EXPECT_TRUE(is_time_text(scalar("SELECT updated_at FROM peer_metric_observations")));
}

TEST_F(StoreTest, PeerMetricsWrittenTogetherLandTogetherOrNotAtAll) {
  using Values = std::vector<std::pair<std::string_view, double>>;
  // Given in the opposite order to the one read back: "total_ms" sorts before "ttft_ms" because
  // 'o' precedes 't'.
  ASSERT_TRUE(store->upsert_peer_metrics("peer", "prof", Values{{"ttft_ms", 1}, {"total_ms", 2}}));
  EXPECT_EQ(store->peer_metrics_for("peer"),
            (std::vector<PeerMetricRecord>{{"prof", "total_ms", 2}, {"prof", "ttft_ms", 1}}));

  // A key outside the vocabulary refuses the lot before anything is written.
  auto refused = store->upsert_peer_metrics("peer", "prof", Values{{"ttft_ms", 5}, {"a b", 6}});
  // The bad key comes second, so the valid one ahead of it must not have been written; the last
  // check of this test confirms that `ttft_ms` is still 1, not 5.
  EXPECT_EQ(invalid_key_length(refused), 3u);

  // A write that fails half-way takes the earlier ones back, and leaves no transaction open.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON peer_metric_observations WHEN NEW.metric = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // "a" gets past the trigger and "b" is aborted. ABORT undoes only the failing statement, so the
  // zero count for this peer depends on the whole transaction being rolled back.
  auto failed = store->upsert_peer_metrics("other", "prof", Values{{"a", 1}, {"b", 2}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(scalar("SELECT count(*) FROM peer_metric_observations WHERE peer_id = 'other'"), "0");
  // The trigger is still installed but ignores "a", so this succeeds if the failed call left the
  // connection usable.
  ASSERT_TRUE(store->upsert_peer_metrics("other", "prof", Values{{"a", 3}}));
  EXPECT_EQ(store->peer_metrics_for("other"),
            (std::vector<PeerMetricRecord>{{"prof", "a", 3}}));
  EXPECT_EQ(store->peer_metrics_for("peer"),
            (std::vector<PeerMetricRecord>{{"prof", "total_ms", 2}, {"prof", "ttft_ms", 1}}));
}

TEST_F(StoreTest, PeerMetricsComeSortedByProfileThenMetric) {
  EXPECT_EQ(store->peer_metrics_for("peer"), std::vector<PeerMetricRecord>{});
  ASSERT_TRUE(store->upsert_peer_metric("peer", "p2", "a", 1));
  ASSERT_TRUE(store->upsert_peer_metric("peer", "p1", "b", 2));
  // Another peer's profile that would sort among these rows must not appear in the list.
  ASSERT_TRUE(store->upsert_peer_metric("other", "p0", "a", 9));
  ASSERT_TRUE(store->upsert_peer_metric("peer", "p1", "a", 3));
  // Order is by byte, so "P9" (0x50) comes before "p1" (0x70).
  ASSERT_TRUE(store->upsert_peer_metric("peer", "P9", "a", 4));
  EXPECT_EQ(store->peer_metrics_for("peer"),
            (std::vector<PeerMetricRecord>{
                {"P9", "a", 4}, {"p1", "a", 3}, {"p1", "b", 2}, {"p2", "a", 1}}));
}

TEST_F(StoreTest, PersistedPeerIdsAreUniqueInByteOrder) {
  EXPECT_EQ(store->persisted_peer_ids(), std::vector<std::string>{});
  // "a" gets two rows here and one in the peer metrics, yet must be listed once; "B" exists only
  // in the peer metrics and "c" only in the averages.
  ASSERT_TRUE(store->upsert_ewma("a", "m", 1));
  ASSERT_TRUE(store->upsert_ewma("a", "n", 1));
  ASSERT_TRUE(store->upsert_peer_metric("a", "p", "m", 1));
  ASSERT_TRUE(store->upsert_peer_metric("B", "p", "m", 1));
  ASSERT_TRUE(store->upsert_ewma("\xC3\xA9", "m", 1));
  ASSERT_TRUE(store->upsert_ewma("c", "m", 1));
  // First bytes are 0x42, 0x61, 0x63 and 0xC3, so the capital leads and the non-ASCII id comes
  // last.
  EXPECT_EQ(store->persisted_peer_ids(), (std::vector<std::string>{"B", "a", "c", "\xC3\xA9"}));
}

TEST_F(StoreTest, JobAccountingReplacesARequestsRow) {
  // Times are kept as given, with no check that they are times.
  ASSERT_TRUE(store->record_job_accounting({.request_id = "req-1",
                                            .peer_id = "peer",
                                            .profile_id = "prof",
                                            .outcome = "ok",
                                            .started_at = "not a time at all",
                                            .ended_at = "",
                                            .usage_digest = "d1"}));
  ASSERT_TRUE(store->record_job_accounting({.request_id = "req-1",
                                            .peer_id = "peer2",
                                            .profile_id = "prof2",
                                            .outcome = "cancelled",
                                            .started_at = "s",
                                            .ended_at = "e",
                                            .usage_digest = "d2"}));
  ASSERT_TRUE(store->record_job_accounting({.request_id = "req-2",
                                            .peer_id = "p",
                                            .profile_id = "q",
                                            .outcome = "failed",
                                            .started_at = "s",
                                            .ended_at = "",
                                            .usage_digest = ""}));
  auto db = raw_open(path);
  // `raw_rows` shows a null as "NULL", so the empty strings expected here also prove that empty
  // fields are not stored as null. `SELECT *` ties the expectation to the table's column order.
  EXPECT_EQ(raw_rows(db, "SELECT * FROM job_accounting ORDER BY request_id"),
            (std::vector<std::vector<std::string>>{
                {"req-1", "peer2", "prof2", "cancelled", "s", "e", "d2"},
                {"req-2", "p", "q", "failed", "s", "", ""}}));
}

// Values an attacker could choose (peer ids, profile ids, paths) never steer the SQL.
TEST_F(StoreTest, HostileTextIsStoredAndReadBackUnchanged) {
  // Covers quotes, comment marks, parameter syntax, wildcards, backslashes, multi-byte and control
  // characters, and a long run of quotes.
  const std::vector<std::string> hostile = {
      "'; DROP TABLE artifacts; --",
      "\" OR 1=1 --",
      "Robert'); DELETE FROM license_acceptances WHERE ('1'='1",
      "?1 ?2 :name @x $y",
      "%",
      "_",
      "*",
      "x' UNION SELECT peer_id FROM ewma_observations --",
      "back\\slash \\' \\\"",
      "\xF0\x9F\x94\xA5 \xE2\x80\x94 \xC3\xA9\t\r\n",
      "\x01\x1B[2J",
      std::string(10000, '\''),
  };
  // All values are written before any is read, so one that harmed a table or overwrote another
  // value's row shows up in the second loop.
  for (const auto& value : hostile) {
    ASSERT_TRUE(store->record_license(value, value));
    ASSERT_TRUE(store->record_artifact(value, value, value, -1, value));
    ASSERT_TRUE(store->upsert_ewma(value, value, 4.25));
    ASSERT_TRUE(store->upsert_peer_metric(value, value, "m", 1.5));
  }
  for (const auto& value : hostile) {
    EXPECT_EQ(store->has_license(value, value), true) << value;
    // One trailing space makes a different key, so lookups must compare the full text.
    EXPECT_EQ(store->has_license(value, value + " "), false) << value;
    EXPECT_EQ(store->get_artifact(value), (ArtifactRecord{value, value, -1, value})) << value;
    EXPECT_EQ(store->get_ewma(value, value), 4.25) << value;
    EXPECT_EQ(store->peer_metrics_for(value), (std::vector<PeerMetricRecord>{{value, "m", 1.5}}))
        << value;
  }
  // Wildcards match only themselves.
  EXPECT_EQ(store->has_license("anything", "%"), false);
  EXPECT_EQ(store->get_artifact("x"), std::nullopt);

  auto ids = store->persisted_peer_ids();
  ASSERT_TRUE(ids);
  // Each value is a peer id in both tables, so the merged list has one entry per value.
  EXPECT_EQ(ids->size(), hostile.size());
  EXPECT_EQ(scalar("SELECT count(*) FROM license_acceptances"), std::to_string(hostile.size()));
  EXPECT_EQ(scalar("SELECT count(*) FROM artifacts"), std::to_string(hostile.size()));
  // A table dropped or added by one of the texts would change this count.
  EXPECT_EQ(testing::table_names(path).size(), 7u);
}

TEST_F(StoreTest, RowOfTheWrongTypeFailsTheRead) {
  // SQLite accepts the text 'many' in this column, so the wrong type is only noticed when the
  // store reads the row.
  exec("INSERT INTO artifacts VALUES ('cvp1:bad', '/p', 'h', 'many', 'verified', 't')");
  auto artifact = store->get_artifact("cvp1:bad");
  ASSERT_FALSE(artifact);
  EXPECT_TRUE(artifact.error().kind() == StoreError::Kind::Sqlite);
  EXPECT_EQ(artifact.error().to_string(),
            "sqlite error: datatype mismatch: column bytes holds TEXT, expected INTEGER");

  // SQLite's own conversion would read 'high' as 0.0, a believable average; the store has to fail
  // instead.
  exec("INSERT INTO ewma_observations VALUES ('peer', 'm', 'high', 't')");
  EXPECT_FALSE(store->get_ewma("peer", "m"));

  // One bad row fails the whole list; a good row before it is not returned on its own.
  ASSERT_TRUE(store->upsert_peer_metric("peer", "a", "m", 1.0));
  exec("INSERT INTO peer_metric_observations VALUES ('peer', 'b', 'm', x'00', 't')");
  auto metrics = store->peer_metrics_for("peer");
  ASSERT_FALSE(metrics);
  EXPECT_TRUE(metrics.error().kind() == StoreError::Kind::Sqlite);
}

TEST_F(StoreTest, FailedWriteReportsSqlitesOwnErrorAndChangesNothing) {
  // Installed through the other connection while the store is already open; SQLite notices the
  // schema change on its next statement.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON job_accounting "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto result = store->record_job_accounting({.request_id = "r",
                                              .peer_id = "p",
                                              .profile_id = "q",
                                              .outcome = "ok",
                                              .started_at = "s",
                                              .ended_at = "e",
                                              .usage_digest = "d"});
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), StoreError::Kind::Sqlite);
  // This is an extended result code, more specific than plain SQLITE_CONSTRAINT.
  EXPECT_EQ(result.error().detail(), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(result.error().to_string(), "sqlite error: refused by test");
  EXPECT_EQ(scalar("SELECT count(*) FROM job_accounting"), "0");
}

TEST_F(StoreTest, ReadOnlyFileRefusesWrites) {
  ASSERT_TRUE(store->record_license("inst", kPrivacyGateKey));
  // Lets go of the writable store first, so the read-only one is the only store on the file.
  store.reset();
  auto read_only = Store::open("file:" + path.string() + "?mode=ro");
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  EXPECT_EQ(read_only->has_license("inst", kPrivacyGateKey), true);
  auto write = read_only->record_license("inst", kHostingAutostartKey);
  ASSERT_FALSE(write);
  // The low eight bits of an extended code hold the primary one, so the check accepts any
  // read-only variant.
  EXPECT_EQ(write.error().detail() & 0xff, SQLITE_READONLY);
  EXPECT_EQ(write.error().to_string(), "sqlite error: attempt to write a readonly database");
}

// The connection has no serialisation of its own; the store's mutex must provide it.
TEST_F(StoreTest, OneStoreSharedByThreads) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 20;
  std::vector<std::thread> threads;
  // Worker threads only count failures; the main thread asserts on the total after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads start; the references stay valid
    // because every thread is joined before the locals go away.
    threads.emplace_back([&, t] {
      const std::string peer = fmt::format("peer-{}", t);
      for (int i = 0; i < kWrites; ++i) {
        // Each negation tests for an error, not for a missing value. The calls mix reads and
        // writes so that different operations overlap on the one connection.
        if (!store->upsert_peer_metric(peer, "prof", fmt::format("m{}", i), i) ||
            !store->upsert_ewma(peer, "m", i) || !store->get_ewma(peer, "m") ||
            !store->peer_metrics_for(peer)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Each thread writes 20 distinct metrics under its own peer, so 8 × 20 = 160 rows must exist; a
  // lost write would lower the count.
  EXPECT_EQ(scalar("SELECT count(*) FROM peer_metric_observations"),
            std::to_string(kThreads * kWrites));
  EXPECT_EQ(store->persisted_peer_ids()->size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace corvane_store
