/*
 * Keeps installations, licence flags, artifacts, peer metrics and job accounting in one SQLite
 * file. Opening checks the path, sets the lock wait, migrates the schema and only then wraps the
 * connection in an `Impl` beside a mutex. Each later operation takes that mutex and hands an SQL
 * constant and its values to `run` or `execute`, which prepare, bind and step a statement and copy
 * the rows out as tuples. Errors travel back as `StoreError` values. Only `upsert_peer_metrics`
 * opens an explicit transaction.
 */
#include "corvane_store/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "corvane_store/sqlite.hpp"
#include "corvane_store/texts.hpp"

namespace corvane_store {

namespace {

// How long a statement keeps retrying while another connection holds the file's lock; after that
// it fails with SQLite's busy error.
constexpr int kBusyTimeoutMs = 5000;

// One batch per schema step; step N brings the file to version N. Every table is created only
// when missing, so a step interrupted before its version update can simply run again.
constexpr std::array<std::string_view, 4> kMigrationSteps = {
    // step 1
    "CREATE TABLE IF NOT EXISTS installations ("
    "id TEXT PRIMARY KEY, "
    "pub_key BLOB NOT NULL, "
    "created_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS license_acceptances ("
    "installation_id TEXT NOT NULL, "
    "profile_id TEXT NOT NULL, "
    "accepted_at TEXT NOT NULL, "
    "PRIMARY KEY (installation_id, profile_id));\n"
    "CREATE TABLE IF NOT EXISTS ewma_observations ("
    "peer_id TEXT NOT NULL, "
    "metric TEXT NOT NULL, "
    "value REAL NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (peer_id, metric));\n"
    "CREATE TABLE IF NOT EXISTS job_accounting ("
    "request_id TEXT PRIMARY KEY, "
    "peer_id TEXT NOT NULL, "
    "profile_id TEXT NOT NULL, "
    "outcome TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "ended_at TEXT NOT NULL, "
    "usage_digest TEXT NOT NULL);",
    // step 2
    "CREATE TABLE IF NOT EXISTS artifacts ("
    "profile_id TEXT PRIMARY KEY, "
    "path TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, "
    "state TEXT NOT NULL, "
    "verified_at TEXT NOT NULL);",
    // step 3
    "CREATE TABLE IF NOT EXISTS peer_metric_observations ("
    "peer_id TEXT NOT NULL, "
    "profile_id TEXT NOT NULL, "
    "metric TEXT NOT NULL, "
    "value REAL NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (peer_id, profile_id, metric));",
    // step 4
    "CREATE TABLE IF NOT EXISTS speculative_acceptance_observations ("
    "peer_id TEXT NOT NULL, "
    "profile_id TEXT NOT NULL, "
    "acceptance_ewma REAL NOT NULL, "
    "rounds INTEGER NOT NULL, "
    "accepted_count INTEGER NOT NULL, "
    "proposed_count INTEGER NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (peer_id, profile_id));",
};
// `migrate` indexes the array with step numbers up to kSchemaVersion, so a version raised without
// its step would read past the end. A new step and the new version have to be added together.
static_assert(kMigrationSteps.size() == kSchemaVersion);

// Selects a constant because only the existence of the row matters. The caller's `key` is matched
// against the profile_id column.
constexpr std::string_view kHasLicenseSql =
    "SELECT 1 FROM license_acceptances WHERE installation_id = ?1 AND profile_id = ?2";
// Recording the same pair again replaces the row, so accepted_at holds the latest time.
constexpr std::string_view kRecordLicenseSql =
    "INSERT OR REPLACE INTO license_acceptances (installation_id, profile_id, accepted_at) "
    "VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteLicenseSql =
    "DELETE FROM license_acceptances WHERE installation_id = ?1 AND profile_id = ?2";
// Only pub_key is updated on conflict. INSERT OR REPLACE would write a whole new row and lose the
// first created_at.
constexpr std::string_view kUpsertInstallationSql =
    "INSERT INTO installations (id, pub_key, created_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (id) DO UPDATE SET pub_key = excluded.pub_key";
// The column order must match the type list in `get_artifact`. verified_at is written by the
// statement below but not read here.
constexpr std::string_view kGetArtifactSql =
    "SELECT path, sha256, bytes, state FROM artifacts WHERE profile_id = ?1";
constexpr std::string_view kRecordArtifactSql =
    "INSERT OR REPLACE INTO artifacts (profile_id, path, sha256, bytes, state, verified_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kGetEwmaSql =
    "SELECT value FROM ewma_observations WHERE peer_id = ?1 AND metric = ?2";
constexpr std::string_view kUpsertEwmaSql =
    "INSERT OR REPLACE INTO ewma_observations (peer_id, metric, value, updated_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kPeerMetricsForSql =
    "SELECT profile_id, metric, value FROM peer_metric_observations WHERE peer_id = ?1 "
    "ORDER BY profile_id, metric";
// UNION, unlike UNION ALL, drops duplicates, so a peer found in both tables is listed once.
constexpr std::string_view kPersistedPeerIdsSql =
    "SELECT peer_id FROM ewma_observations UNION SELECT peer_id FROM peer_metric_observations "
    "ORDER BY peer_id";
constexpr std::string_view kUpsertPeerMetricSql =
    "INSERT INTO peer_metric_observations (peer_id, profile_id, metric, value, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (peer_id, profile_id, metric) DO UPDATE SET "
    "value = excluded.value, updated_at = excluded.updated_at";
// request_id is the primary key, so a second record for the same request replaces the first one
// entirely.
constexpr std::string_view kRecordJobAccountingSql =
    "INSERT OR REPLACE INTO job_accounting "
    "(request_id, peer_id, profile_id, outcome, started_at, ended_at, usage_digest) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Carries an error from a result of one value type into a function returning another. Call it only
// on a failed result, since reading the error of a successful one is undefined; the error is moved
// out of `result`.
template <typename T>
std::unexpected<StoreError> fail(std::expected<T, StoreError>& result) {
  return std::unexpected(std::move(result.error()));
}

// Declared without a body on purpose of type checking: only the string, 64-bit integer and double
// specialisations below exist, so asking for another column type does not build.
template <typename T>
std::expected<T, StoreError> column(const sqlite::Statement& statement, int index);
template <>
std::expected<std::string, StoreError> column(const sqlite::Statement& statement, int index) {
  return statement.column_text(index);
}
template <>
std::expected<std::int64_t, StoreError> column(const sqlite::Statement& statement, int index) {
  return statement.column_int64(index);
}
template <>
std::expected<double, StoreError> column(const sqlite::Statement& statement, int index) {
  return statement.column_double(index);
}

// Reads the current row's columns 0, 1, ... as `Columns`; the first bad column fails the row.
template <typename... Columns, std::size_t... Index>
std::expected<std::tuple<Columns...>, StoreError> read_row(const sqlite::Statement& statement,
                                                           std::index_sequence<Index...>) {
  // The tuple starts default-constructed and is filled in place, so it is returned only if no
  // column failed.
  std::tuple<Columns...> row;
  std::optional<StoreError> error;
  // The index arrives as a type so that it stays a compile-time constant, which std::get and the
  // column type lookup need. With no columns the fold below expands to nothing and the lambda goes
  // unused.
  [[maybe_unused]] auto read = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    // A fold over the comma operator cannot stop early, so the calls after a failure return here
    // and the first error is kept.
    if (error) {
      return;
    }
    auto cell = column<std::tuple_element_t<I, std::tuple<Columns...>>>(statement, I);
    if (cell) {
      std::get<I>(row) = std::move(*cell);
    } else {
      error = std::move(cell.error());
    }
  };
  (read(std::integral_constant<std::size_t, Index>{}), ...);
  if (error) {
    return std::unexpected(std::move(*error));
  }
  return row;
}

// `first` suits lookups that need at most one row; `all` steps the statement until it reports that
// it is done.
enum class Rows { first, all };

// Prepares `sql`, binds `values` to ?1, ?2, ... and steps it to the end, collecting each row's
// `Columns` (only the first row with Rows::first). A failure on any row fails the whole call.
template <typename... Columns, typename... Values>
std::expected<std::vector<std::tuple<Columns...>>, StoreError> execute(
    sqlite::Connection& connection, Rows rows, std::string_view sql, const Values&... values) {
  // The statement lives only for this call, so nothing of it stays open on the connection once the
  // rows have been copied out.
  auto statement = connection.prepare(sql);
  if (!statement) {
    return fail(statement);
  }
  if (auto bound = statement->bind_all(values...); !bound) {
    return fail(bound);
  }
  std::vector<std::tuple<Columns...>> result;
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return fail(more);
    }
    // A query that matches nothing ends here with an empty vector, which is a success; callers
    // translate it into "not found".
    if (!*more) {
      return result;
    }
    // With no `Columns` this gives an empty tuple for each row, so the size of the result still
    // tells whether a row was found.
    auto row = read_row<Columns...>(*statement, std::index_sequence_for<Columns...>{});
    if (!row) {
      return fail(row);
    }
    result.push_back(std::move(*row));
    if (rows == Rows::first) {
      return result;
    }
  }
}

// A statement without result columns.
template <typename... Values>
std::expected<void, StoreError> run(sqlite::Connection& connection, std::string_view sql,
                                    const Values&... values) {
  // Rows::all makes sure the statement is stepped to its end. The empty column list means no
  // values are read, and the row list is dropped.
  auto done = execute<>(connection, Rows::all, sql, values...);
  if (!done) {
    return fail(done);
  }
  return {};
}

// user_version is an integer SQLite keeps in the database header; it is 0 in a newly created file,
// which makes `migrate` start at step 1.
std::expected<std::int64_t, StoreError> read_user_version(sqlite::Connection& connection) {
  auto rows = execute<std::int64_t>(connection, Rows::first, "PRAGMA user_version");
  if (!rows) {
    return fail(rows);
  }
  if (rows->empty()) {
    return std::unexpected(
        StoreError::make<StoreError::Kind::Sqlite>(std::string(kNoUserVersionText))
            .with_detail(SQLITE_ERROR));
  }
  return std::get<0>(rows->front());
}

}  // namespace

// The length is counted in bytes: 64 pass, 65 do not. "rtt_ms" is accepted, while "RTT" fails at
// its first letter and an empty key fails before the loop.
bool valid_metric_key(std::string_view key) {
  if (key.empty() || key.size() > 64) {
    return false;
  }
  for (char c : key) {
    // Plain range checks keep the result independent of the locale, and the bytes of non-ASCII
    // UTF-8 characters fall outside all of them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Held through a pointer, so a Store can be moved although std::mutex cannot: the mutex and the
// connection keep their address.
struct Store::Impl {
  explicit Impl(sqlite::Connection c) : connection(std::move(c)) {}

  // The connection has no serialisation of its own: one operation at a time.
  std::mutex mutex;
  // Use it only with `mutex` held, and for a transaction keep the mutex until the transaction has
  // ended.
  sqlite::Connection connection;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source without an `Impl`. Its operations dereference that pointer, so a
// moved-from Store may only be assigned to or destroyed.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// `Impl`.
Store::~Store() = default;

std::expected<Store, StoreError> Store::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // SQLite reads the name as a C string, so "a\0b" would silently open the file "a". The message
  // reports the offset of the NUL, 1 in that example.
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        StoreError::make<StoreError::Kind::Sqlite>(fmt::format(kNulInPathText, nul))
            .with_detail(SQLITE_CANTOPEN));
  }
  // CREATE makes a missing file, URI lets a name starting with "file:" be read as a URI, and
  // NOMUTEX leaves out SQLite's own locking, which is why `Impl` carries a mutex.
  auto connection = sqlite::Connection::open(
      name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) {
    return fail(connection);
  }
  // Set before migrating, so that the schema statements also wait when another connection holds
  // the lock.
  if (auto ok = connection->set_busy_timeout(kBusyTimeoutMs); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // On failure the connection closes as it goes out of scope.
  if (auto ok = migrate(*connection); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return Store(std::make_unique<Impl>(std::move(*connection)));
}

// Runs the steps after the file's current version, in order. A file at version 2 gets step 3 from
// index 2 and step 4 from index 3; a file already at 4 or above gets none. Called from `open`
// before the connection is shared, so no mutex is taken.
std::expected<void, StoreError> Store::migrate(sqlite::Connection& connection) {
  auto version = read_user_version(connection);
  if (!version) {
    return fail(version);
  }
  // A negative version counts as a fresh file.
  const std::int64_t current = *version < 0 ? 0 : *version;
  for (std::int64_t step = current + 1; step <= kSchemaVersion; ++step) {
    // The tables come before the version number. In the reverse order, an interruption between the
    // two would leave a file that claims tables it does not have.
    if (auto ok = connection.exec(std::string(kMigrationSteps[step - 1])); !ok) {
      return ok;
    }
    if (auto ok = connection.exec(fmt::format("PRAGMA user_version = {}", step)); !ok) {
      return ok;
    }
  }
  return {};
}

// Asks for no columns: one empty tuple means the row exists, an empty list means it does not. A
// database failure stays an error and is not reported as false.
std::expected<bool, StoreError> Store::has_license(std::string_view installation_id,
                                                   std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  auto rows = execute<>(impl_->connection, Rows::first, kHasLicenseSql, installation_id, key);
  if (!rows) {
    return fail(rows);
  }
  return !rows->empty();
}

std::expected<void, StoreError> Store::record_license(std::string_view installation_id,
                                                      std::string_view key) const {
  // Taken before the lock, so the stored time marks the call and not the end of a wait for another
  // thread.
  const std::string now = now_rfc3339();
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kRecordLicenseSql, installation_id, key, std::string_view(now));
}

// Deleting a pair that is not there also succeeds, since SQLite does not treat zero affected rows
// as an error.
std::expected<void, StoreError> Store::delete_license(std::string_view installation_id,
                                                      std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kDeleteLicenseSql, installation_id, key);
}

std::expected<void, StoreError> Store::upsert_installation(
    std::string_view installation_id, std::span<const std::uint8_t> public_key) const {
  // Bound on every call but kept only when the row is new; the conflict branch leaves created_at
  // alone.
  const std::string now = now_rfc3339();
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kUpsertInstallationSql, installation_id, public_key,
             std::string_view(now));
}

std::expected<std::optional<ArtifactRecord>, StoreError> Store::get_artifact(
    std::string_view profile_id) const {
  std::lock_guard lock(impl_->mutex);
  // The types follow the SELECT list: path, sha256, bytes, state. A stored value of another type
  // fails the call instead of being converted.
  auto rows = execute<std::string, std::string, std::int64_t, std::string>(
      impl_->connection, Rows::first, kGetArtifactSql, profile_id);
  if (!rows) {
    return fail(rows);
  }
  // No row is a normal answer and gives an empty optional, so callers can tell "not recorded" from
  // a failed read.
  if (rows->empty()) {
    return std::nullopt;
  }
  // The names are references into the local row, so the strings can be moved into the record
  // without copying.
  auto& [path, sha256, bytes, state] = rows->front();
  return ArtifactRecord{std::move(path), std::move(sha256), bytes, std::move(state)};
}

// Replaces the profile's whole row, so every field, including verified_at, comes from the latest
// call.
std::expected<void, StoreError> Store::record_artifact(std::string_view profile_id,
                                                       std::string_view path,
                                                       std::string_view sha256, std::int64_t bytes,
                                                       std::string_view state) const {
  const std::string now = now_rfc3339();
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kRecordArtifactSql, profile_id, path, sha256, bytes, state,
             std::string_view(now));
}

// An empty optional means that nothing is stored for the pair, which keeps it distinct from a
// stored 0.0.
std::expected<std::optional<double>, StoreError> Store::get_ewma(std::string_view peer_id,
                                                                 std::string_view metric) const {
  std::lock_guard lock(impl_->mutex);
  auto rows = execute<double>(impl_->connection, Rows::first, kGetEwmaSql, peer_id, metric);
  if (!rows) {
    return fail(rows);
  }
  if (rows->empty()) {
    return std::nullopt;
  }
  return std::get<0>(rows->front());
}

// Keeps one row for each (peer, metric) and overwrites it; any smoothing has to be done before the
// call, as `value` is stored as given.
std::expected<void, StoreError> Store::upsert_ewma(std::string_view peer_id,
                                                   std::string_view metric, double value) const {
  const std::string now = now_rfc3339();
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kUpsertEwmaSql, peer_id, metric, value, std::string_view(now));
}

std::expected<std::vector<PeerMetricRecord>, StoreError> Store::peer_metrics_for(
    std::string_view peer_id) const {
  std::lock_guard lock(impl_->mutex);
  auto rows = execute<std::string, std::string, double>(impl_->connection, Rows::all,
                                                        kPeerMetricsForSql, peer_id);
  if (!rows) {
    return fail(rows);
  }
  std::vector<PeerMetricRecord> records;
  records.reserve(rows->size());
  // Turns the tuples into named records in the order the query delivered them; an unknown peer
  // yields an empty list.
  for (auto& [profile_id, metric, value] : *rows) {
    records.push_back({std::move(profile_id), std::move(metric), value});
  }
  return records;
}

std::expected<std::vector<std::string>, StoreError> Store::persisted_peer_ids() const {
  std::lock_guard lock(impl_->mutex);
  auto rows = execute<std::string>(impl_->connection, Rows::all, kPersistedPeerIdsSql);
  if (!rows) {
    return fail(rows);
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& [id] : *rows) {
    ids.push_back(std::move(id));
  }
  return ids;
}

std::expected<void, StoreError> Store::upsert_peer_metric(std::string_view peer_id,
                                                          std::string_view profile_id,
                                                          std::string_view metric,
                                                          double value) const {
  // A one-element batch, so the single form goes through the same key check and transaction as the
  // plural one. The array outlives the call that views it.
  const std::pair<std::string_view, double> one[] = {{metric, value}};
  return upsert_peer_metrics(peer_id, profile_id, one);
}

std::expected<void, StoreError> Store::upsert_peer_metrics(
    std::string_view peer_id, std::string_view profile_id,
    std::span<const std::pair<std::string_view, double>> values) const {
  // Checks the whole batch before taking the lock or starting a transaction, so a bad last key
  // leaves nothing written. The error is given the key's length, not its text.
  for (const auto& [metric, value] : values) {
    if (!valid_metric_key(metric))
      return std::unexpected(StoreError::make<StoreError::Kind::InvalidMetricKey>(metric.size()));
  }
  if (values.empty()) return {};
  const std::string now = now_rfc3339();
  // Held until after COMMIT or ROLLBACK. The connection is shared, so another thread's statement
  // would otherwise become part of this transaction.
  std::lock_guard lock(impl_->mutex);
  // IMMEDIATE asks for the write lock up front, so waiting for another writer happens here and not
  // after some rows have been written.
  if (auto begun = run(impl_->connection, "BEGIN IMMEDIATE"); !begun) return begun;
  // All rows share one timestamp. If a metric occurs twice, the later value wins through the
  // upsert.
  for (const auto& [metric, value] : values) {
    auto written = run(impl_->connection, kUpsertPeerMetricSql, peer_id, profile_id, metric, value,
                       std::string_view(now));
    // Without the rollback the connection would stay inside the transaction and the next BEGIN
    // would fail. Its own result is dropped so that the caller gets the error that caused it.
    if (!written) {
      (void)run(impl_->connection, "ROLLBACK");
      return written;
    }
  }
  auto committed = run(impl_->connection, "COMMIT");
  // A COMMIT that fails, for instance because the file is busy, can leave the transaction open, so
  // it is rolled back as well.
  if (!committed) (void)run(impl_->connection, "ROLLBACK");
  return committed;
}

// The fields are bound in the order of the SQL's column list. Both times come from the caller, so
// no clock is read here, and the views in `job` must stay valid until the call returns.
std::expected<void, StoreError> Store::record_job_accounting(const JobAccountingRecord& job) const {
  std::lock_guard lock(impl_->mutex);
  return run(impl_->connection, kRecordJobAccountingSql, job.request_id, job.peer_id,
             job.profile_id, job.outcome, job.started_at, job.ended_at, job.usage_digest);
}

}  // namespace corvane_store
