/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into StoreError values.
 * Connection::open yields the connection, prepare makes a Statement from one SQL text, and the
 * Statement is bound, stepped and then read column by column. Parameters are numbered from 1,
 * columns from 0. Failures found by SQLite carry its message and extended code, while the
 * wrapper's own checks report a misuse or mismatch code with their own text.
 */
#include "corvane_store/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "corvane_store/texts.hpp"

namespace corvane_store::sqlite {

namespace {

// With a connection, rc is ignored and the text and code come from the connection's last error.
// Call this right after the failure, before another SQLite call on that connection replaces it.
// Without a connection, rc is all there is to describe.
StoreError error_of(sqlite3* db, int rc) {
  if (db == nullptr) {
    return StoreError::make<StoreError::Kind::Sqlite>(sqlite3_errstr(rc)).with_detail(rc);
  }
  return StoreError::make<StoreError::Kind::Sqlite>(sqlite3_errmsg(db))
      .with_detail(sqlite3_extended_errcode(db));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

bool only_space(std::string_view text) {
  for (char c : text) {
    // The cast matters: passing a negative char to isspace is undefined behaviour.
    if (!std::isspace(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Connection ----

std::expected<Connection, StoreError> Connection::open(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so the error is built
    // first, and it must be closed afterwards.
    StoreError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// The source is left with null, which sqlite3_close_v2 accepts as a no-op, so the handle is closed
// once.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep the closed pointer.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 lets a statement that is still alive finish first; nothing leaks either way.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

std::expected<void, StoreError> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

std::expected<void, StoreError> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being freed. The statements in sql run
    // in order up to the first failure, and any rows are discarded.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(StoreError::make<StoreError::Kind::Sqlite>(std::move(text))
                               .with_detail(sqlite3_extended_errcode(db_)));
  }
  return {};
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed along, so sql need not end in a NUL.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  // SQLite reports success with a null statement when the text is empty or holds just a comment.
  if (raw == nullptr) {
    return std::unexpected(
        StoreError::make<StoreError::Kind::Sqlite>(std::string(kEmptyStatementText))
            .with_detail(SQLITE_MISUSE));
  }
  // Takes ownership now, so the refusals below finalize the statement as they return.
  Statement statement(db_, raw);
  // tail points just past the first statement. For "SELECT 1; " used is 9 and the remaining space
  // is accepted; "SELECT 1; SELECT 2" leaves a second statement and is refused.
  const auto used = static_cast<std::size_t>(tail - sql.data());
  if (!only_space(sql.substr(used))) {
    return std::unexpected(
        StoreError::make<StoreError::Kind::Sqlite>(std::string(kSeveralStatementsText))
            .with_detail(SQLITE_MISUSE));
  }
  // Anonymous (?) or named (:x) parameters would make the binding order implicit.
  const int count = sqlite3_bind_parameter_count(raw);
  // The count is the highest parameter number, so gaps are caught too: with ?1 and ?3 it is 3,
  // number 2 has no name, and the text is refused.
  for (int number = 1; number <= count; ++number) {
    const char* name = sqlite3_bind_parameter_name(raw, number);
    if (name == nullptr || fmt::format("?{}", number) != name) {
      return std::unexpected(StoreError::make<StoreError::Kind::Sqlite>(
                                 fmt::format(kUnnumberedParameterText, number, number))
                                 .with_detail(SQLITE_MISUSE));
    }
  }
  return statement;
}

StoreError Connection::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // As for Connection, a self-move would otherwise keep a finalized statement.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

std::expected<void, StoreError> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

// A null pointer would bind SQL NULL; an empty value must stay empty.
std::expected<void, StoreError> Statement::bind(int number, std::string_view text) {
  const char* data = text.empty() ? "" : text.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  return check_bind(
      sqlite3_bind_text64(stmt_, number, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, StoreError> Statement::bind(int number, std::span<const std::uint8_t> bytes) {
  const void* data = bytes.empty() ? static_cast<const void*>("") : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, number, data, bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, StoreError> Statement::bind(int number, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, number, value));
}

std::expected<void, StoreError> Statement::bind(int number, double value) {
  return check_bind(sqlite3_bind_double(stmt_, number, value));
}

// True means a row is ready to be read, false that the statement has finished.
std::expected<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_of(db_, rc));
}

// Compares the type of the stored value, not the column's declared type, so NULL is refused as
// well. It has to run before the value is read, because SQLite's column readers may convert it and
// leave the reported type undefined.
std::expected<void, StoreError> Statement::expect_type(int index, int type) const {
  const int actual = sqlite3_column_type(stmt_, index);
  if (actual != type) {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(StoreError::make<StoreError::Kind::Sqlite>(
                               fmt::format(kColumnTypeText, name != nullptr ? name : "?",
                                           type_name(actual), type_name(type)))
                               .with_detail(SQLITE_MISMATCH));
  }
  return {};
}

std::expected<std::string, StoreError> Statement::column_text(int index) const {
  if (auto ok = expect_type(index, SQLITE_TEXT); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const auto* data = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // The value is known to be TEXT here, so a null pointer means that memory ran out.
  if (data == nullptr) {
    return std::unexpected(error_of(db_, SQLITE_NOMEM));
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::expected<std::vector<std::uint8_t>, StoreError> Statement::column_blob(int index) const {
  if (auto ok = expect_type(index, SQLITE_BLOB); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for an empty blob, so the size is tested before null is taken as
  // a failure.
  if (size == 0) {
    return std::vector<std::uint8_t>{};
  }
  if (data == nullptr) {
    return std::unexpected(error_of(db_, SQLITE_NOMEM));
  }
  return std::vector<std::uint8_t>(data, data + size);
}

std::expected<std::int64_t, StoreError> Statement::column_int64(int index) const {
  if (auto ok = expect_type(index, SQLITE_INTEGER); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::expected<double, StoreError> Statement::column_double(int index) const {
  // Whole numbers may be stored as INTEGER, so they are widened instead of refused. Beyond 2^53
  // the result may be rounded.
  if (sqlite3_column_type(stmt_, index) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(stmt_, index));
  }
  if (auto ok = expect_type(index, SQLITE_FLOAT); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return sqlite3_column_double(stmt_, index);
}

}  // namespace corvane_store::sqlite
