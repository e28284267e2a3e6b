/*
 * Exercises the SQLite wrapper against a real database file, a new one for each test. The tests
 * prepare statements, bind and step them, then compare column values or the error's code and text.
 * Between them they pin down which values survive a round trip, which column reads and statements
 * are refused, and that SQLite's extended result codes reach the caller.
 */
#include "corvane_store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane_store/test_support.hpp"

namespace corvane_store::sqlite {
namespace {

using corvane_store::testing::raw_open;
using corvane_store::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  // Has to stay above `db`, whose initialiser asks it for a path; members are destroyed in
  // reverse, so the connection closes first.
  TempDir dir;
  Connection db = raw_open(dir.file("raw.sqlite"));
};

TEST_F(SqliteTest, ValuesRoundTripWithTheirStorageClass) {
  // The explicit length keeps the embedded NUL: without it the string would end after "a".
  const std::string text_with_nul("a\0b'\"", 5);
  const std::vector<std::uint8_t> blob = {0x00, 0xff, 0x27, 0x00};
  // Each value is followed by its type, so ?n sits in column 2(n-1) and its typeof in the next: ?4
  // is read from column 6 and its type from 7. ?7 has no typeof and lands in column 12.
  auto statement = db.prepare(
      "SELECT ?1, typeof(?1), ?2, typeof(?2), ?3, typeof(?3), ?4, typeof(?4), ?5, typeof(?5), "
      "?6, typeof(?6), ?7");
  ASSERT_TRUE(statement) << statement.error().to_string();
  // A default-constructed view or span has a null data pointer, which SQLite's own bind calls take
  // as NULL; ?2 and ?4 cover that case.
  ASSERT_TRUE(statement->bind_all(
      std::string_view(text_with_nul), std::string_view(), std::span<const std::uint8_t>(blob),
      std::span<const std::uint8_t>(), std::numeric_limits<std::int64_t>::min(), -0.125,
      std::numeric_limits<std::int64_t>::max()));
  // Compared with true because a plain truth test on the result would only say that no error
  // occurred, not that a row is ready.
  ASSERT_EQ(statement->step(), true);

  EXPECT_EQ(statement->column_text(0), text_with_nul);
  // Empty values must not turn into NULL: the store's columns are NOT NULL.
  EXPECT_EQ(statement->column_text(2), "");
  EXPECT_EQ(statement->column_text(3), "text");
  EXPECT_EQ(statement->column_blob(4), blob);
  EXPECT_EQ(statement->column_text(5), "blob");
  EXPECT_EQ(statement->column_blob(6), std::vector<std::uint8_t>{});
  EXPECT_EQ(statement->column_text(7), "blob");
  EXPECT_EQ(statement->column_int64(8), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(statement->column_double(10), -0.125);
  EXPECT_EQ(statement->column_int64(12), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(statement->step(), false);
}

TEST_F(SqliteTest, ColumnOfTheWrongTypeFails) {
  auto statement = db.prepare("SELECT 'abc' AS word, NULL AS empty_value, 3 AS three, x'00' AS b");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->step(), true);

  // SQLite's own integer read would quietly turn 'abc' into 0; the wrapper has to report a
  // mismatch instead.
  auto as_int = statement->column_int64(0);
  ASSERT_FALSE(as_int);
  ASSERT_EQ(as_int.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(as_int.error().detail(), SQLITE_MISMATCH);
  EXPECT_EQ(as_int.error().to_string(),
            "sqlite error: datatype mismatch: column word holds TEXT, expected INTEGER");

  EXPECT_FALSE(statement->column_text(1));
  EXPECT_FALSE(statement->column_double(0));
  EXPECT_FALSE(statement->column_text(3));
  EXPECT_FALSE(statement->column_blob(0));
  // A whole number in a REAL column is still a number.
  EXPECT_EQ(statement->column_double(2), 3.0);
}

TEST_F(SqliteTest, PrepareAcceptsOnlyOneStatementWithNumberedParameters) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The expected message names the first parameter that breaks the sequence: "?1, ?3" leaves a gap
  // at 2, while a lone "?2" already fails at 1.
  const Case cases[] = {
      {"SELECT ?", "sqlite error: statement parameter 1 is not written as ?1"},
      {"SELECT :name", "sqlite error: statement parameter 1 is not written as ?1"},
      {"SELECT @a, $b", "sqlite error: statement parameter 1 is not written as ?1"},
      {"SELECT ?2", "sqlite error: statement parameter 1 is not written as ?1"},
      {"SELECT ?1, ?3", "sqlite error: statement parameter 2 is not written as ?2"},
      {"SELECT 1; SELECT 2", "sqlite error: more than one statement"},
      {"   ", "sqlite error: empty statement"},
      {"SELEC 1", "sqlite error: near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    auto statement = db.prepare(c.sql);
    ASSERT_FALSE(statement) << c.sql;
    EXPECT_EQ(statement.error().to_string(), c.message) << c.sql;
  }
  // Using ?1 twice and ending in spaces are both fine; neither counts as a gap or a second
  // statement.
  EXPECT_TRUE(db.prepare("SELECT ?1, ?2, ?1  "));
}

TEST_F(SqliteTest, ErrorsCarryExtendedResultCodes) {
  testing::raw_exec(db,
                    "CREATE TABLE t (x TEXT NOT NULL);"
                    "CREATE TRIGGER no_insert BEFORE INSERT ON t "
                    "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto statement = db.prepare("INSERT INTO t (x) VALUES (?1)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, std::string_view("v")));
  // The trigger fires only when the insert runs, so preparing and binding succeed and the error
  // appears here.
  auto stepped = statement->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().detail(), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(stepped.error().to_string(), "sqlite error: refused here");

  auto batch = db.exec("INSERT INTO t (x) VALUES ('a')");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().detail(), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(batch.error().to_string(), "sqlite error: refused here");
}

TEST_F(SqliteTest, BindOutOfRangeFails) {
  auto statement = db.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  // The explicit type picks the integer overload; a plain int would be ambiguous between it and
  // the double one.
  auto bound = statement->bind(2, std::int64_t{1});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().detail(), SQLITE_RANGE);
}

}  // namespace
}  // namespace corvane_store::sqlite
