#pragma once

// A small RAII layer over the SQLite C API: one connection, prepared statements bound by
// parameter number, and typed column reads that refuse a value of the wrong storage class.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane_store::sqlite {

class Statement;

class Connection {
 public:
  // Opens `name` (NUL-terminated, as SQLite wants it) with SQLite's open flags.
  // Extended result codes are turned on before anything else runs.
  static std::expected<Connection, StoreError> open(const std::string& name, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<void, StoreError> set_busy_timeout(int milliseconds);

  // Runs every statement of `sql` in order; the first failure stops the batch.
  std::expected<void, StoreError> exec(const std::string& sql);

  // Prepares exactly one statement. Parameters must be numbered (?1, ?2, ...) in order.
  std::expected<Statement, StoreError> prepare(std::string_view sql);

  // The connection's current error as a store error.
  StoreError last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter numbers start at 1. Texts are bound as TEXT, byte strings as BLOB; both are
  // copied, and an empty value stays an empty value (never NULL).
  std::expected<void, StoreError> bind(int number, std::string_view text);
  std::expected<void, StoreError> bind(int number, std::span<const std::uint8_t> bytes);
  std::expected<void, StoreError> bind(int number, std::int64_t value);
  std::expected<void, StoreError> bind(int number, double value);

  // Binds the values to ?1, ?2, ... in order.
  template <typename... Values>
  std::expected<void, StoreError> bind_all(const Values&... values) {
    int number = 0;
    std::expected<void, StoreError> result;
    ((result = result ? bind(++number, values) : result), ...);
    return result;
  }

  // true when a row is ready, false when the statement is done.
  std::expected<bool, StoreError> step();

  // Column indexes start at 0. A column whose value is not of the asked type fails.
  std::expected<std::string, StoreError> column_text(int index) const;
  std::expected<std::vector<std::uint8_t>, StoreError> column_blob(int index) const;
  std::expected<std::int64_t, StoreError> column_int64(int index) const;
  // An INTEGER value reads as its floating-point value.
  std::expected<double, StoreError> column_double(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::expected<void, StoreError> check_bind(int rc) const;
  std::expected<void, StoreError> expect_type(int index, int type) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace corvane_store::sqlite
