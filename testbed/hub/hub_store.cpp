/*
 * Keeps hub state in one SQLite database: installations, device codes, sessions, nonces,
 * registrations, challenges, leases, job results and model requests. HubStore::open applies the
 * schema and hands the connection to a new store, whose methods prepare, bind and step SQL on it.
 * A lookup that matches no row gives an empty optional, while a database failure travels back as a
 * string through fail and HUB_TRY. Inserts that tolerate duplicates, and some updates, learn what
 * happened from sqlite3_changes, which must be read before another write runs on the same
 * connection. Replacing a registration and completing a challenge wrap their two writes in a
 * transaction.
 */
#include "testbed/hub/hub_store.hpp"

#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cstring>

namespace testbed::hub {
namespace {

namespace json = boost::json;
using corvane_store::sqlite::Connection;
using corvane_store::sqlite::Statement;

// Runs on every open, so each CREATE carries IF NOT EXISTS. The journal mode persists in the
// database file, but synchronous belongs to the connection and has to be set again each time. With
// WAL and NORMAL, a power cut may lose the latest commits without corrupting the database. Several
// methods lean on the uniqueness rules here: one registration per installation, one nonce per
// installation, and one model request per repository, revision and path.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS installations(
  installation_id TEXT PRIMARY KEY, public_key BLOB NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_codes(
  code_hash TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE, installation_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL, approved INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY, installation_id TEXT NOT NULL, created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS nonces(
  installation_id TEXT NOT NULL, nonce TEXT NOT NULL, seen_at INTEGER NOT NULL,
  PRIMARY KEY(installation_id, nonce)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS nonces_seen ON nonces(seen_at);
CREATE TABLE IF NOT EXISTS registrations(
  lease_id TEXT PRIMARY KEY, installation_id TEXT NOT NULL UNIQUE, peer_id TEXT NOT NULL,
  addresses TEXT NOT NULL, profiles TEXT NOT NULL, runtime TEXT NOT NULL,
  max_slots INTEGER NOT NULL, free_slots INTEGER NOT NULL, queue_ms INTEGER NOT NULL,
  draining INTEGER NOT NULL, active_profiles TEXT NOT NULL, last_seen INTEGER NOT NULL,
  lease_expires_at INTEGER NOT NULL, capacity_class TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS challenges(
  challenge_id TEXT PRIMARY KEY, lease_id TEXT NOT NULL, profile_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, completed_at INTEGER NOT NULL, capacity_class TEXT NOT NULL,
  first_token_ms INTEGER NOT NULL, total_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS leases(
  nonce TEXT PRIMARY KEY, lease_id TEXT NOT NULL, installation_id TEXT NOT NULL,
  profile_id TEXT NOT NULL, issued_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS job_results(
  receipt_digest TEXT PRIMARY KEY, request_id TEXT NOT NULL, installation_id TEXT NOT NULL,
  server_peer_id TEXT NOT NULL, profile_id TEXT NOT NULL, outcome TEXT NOT NULL,
  accepted_tokens INTEGER NOT NULL, receipt TEXT NOT NULL, received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS model_requests(
  request_id TEXT PRIMARY KEY, hf_repo TEXT NOT NULL, hf_revision TEXT NOT NULL,
  artifact_path TEXT NOT NULL, artifact_sha256 TEXT NOT NULL, artifact_bytes INTEGER NOT NULL,
  quant_method TEXT NOT NULL, quant_bits INTEGER NOT NULL, display_name TEXT NOT NULL,
  created_at INTEGER NOT NULL, UNIQUE(hf_repo, hf_revision, artifact_path));
PRAGMA user_version = 1;
)sql";

// Turns any error type that has to_string into an unexpected string. The result converts to
// StoreResult of whatever type the caller returns, so one helper serves them all.
template <class T>
std::unexpected<std::string> fail(const T& error) {
  return std::unexpected(error.to_string());
}

// Returns from the enclosing function when the expression fails and otherwise drops its value. The
// do/while wrapper makes it a single statement, which lets revoke_sessions put it under an if
// without braces. Inside a lambda it leaves only the lambda, and the transaction bodies rely on
// that to reach their ROLLBACK.
#define HUB_TRY(expr)                                   \
  do {                                                  \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

// Stores a list as JSON text in one column. An empty list becomes [] and not NULL, so it satisfies
// the NOT NULL columns.
std::string list_json(const std::vector<std::string>& items) {
  return json::serialize(json::value_from(items));
}

// Reads back what list_json wrote. Text that does not parse, or is not an array, yields an empty
// list instead of an error, and elements that are not strings are skipped: ["a",1,"b"] gives a and
// b.
std::vector<std::string> list_from(const std::string& text) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

// Runs a statement that returns no rows.
StoreResult<void> run(Statement& st) {
  // Whether step produced a row is ignored; only a failed step is reported.
  auto done = st.step();
  if (!done) return fail(done.error());
  return {};
}

// Prepares, binds and runs a statement that returns no rows.
template <class... Values>
StoreResult<void> execute(corvane_store::sqlite::Connection& db, std::string_view sql,
                          const Values&... values) {
  // The values bind in order to ?1, ?2 and so on, so the argument order must follow the numbering
  // in the SQL. The statement is stepped before this function returns, while the caller's strings
  // behind any views are still alive.
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(values...));
  return run(*st);
}

// registration_row reads these columns by position, from 0 for lease_id to 13 for capacity_class.
// Adding or moving a name here means changing the indexes there as well.
constexpr std::string_view kRegistrationColumns =
    "lease_id, installation_id, peer_id, addresses, profiles, runtime, max_slots, free_slots, "
    "queue_ms, draining, active_profiles, last_seen, lease_expires_at, capacity_class";

// Converts the current row of a query that selected kRegistrationColumns. The statement must be
// standing on a row, so callers check the result of step first.
StoreResult<Registration> registration_row(const Statement& st) {
  Registration r;
  // Both helpers write to the target only when the column could be read, and report success as a
  // bool so that the checks below can be chained.
  auto text = [&](int i, std::string& out) -> bool {
    auto v = st.column_text(i);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  auto number = [&](int i, std::int64_t& out) -> bool {
    auto v = st.column_int64(i);
    if (v) out = *v;
    return v.has_value();
  };
  std::string addresses, profiles, active;
  std::int64_t draining = 0;
  // The chain stops at the first column that cannot be read, and the partly filled registration is
  // then discarded. The three lists and the draining flag go through locals because their stored
  // form differs from the field type.
  if (!text(0, r.lease_id) || !text(1, r.installation_id) || !text(2, r.peer_id) ||
      !text(3, addresses) || !text(4, profiles) || !text(5, r.runtime_json) ||
      !number(6, r.max_slots) || !number(7, r.free_slots) || !number(8, r.queue_ms) ||
      !number(9, draining) || !text(10, active) || !number(11, r.last_seen) ||
      !number(12, r.lease_expires_at) || !text(13, r.capacity_class)) {
    return std::unexpected(std::string("registration row of the wrong shape"));
  }
  r.addresses = list_from(addresses);
  r.profiles = list_from(profiles);
  r.active_profiles = list_from(active);
  r.draining = draining != 0;
  return r;
}

// Expects the six columns in the order that challenge and completed_challenge select them. The
// timings are stored in the table but are not part of what is read back.
StoreResult<Challenge> challenge_row(const Statement& st) {
  Challenge c;
  auto id = st.column_text(0);
  auto lease = st.column_text(1);
  auto profile = st.column_text(2);
  auto created = st.column_int64(3);
  auto completed = st.column_int64(4);
  auto cls = st.column_text(5);
  if (!id || !lease || !profile || !created || !completed || !cls)
    return std::unexpected(std::string("challenge row of the wrong shape"));
  // Positional initialisation ties this line to the field order of Challenge. Swapping two fields
  // of the same type there would still compile and mix up the values.
  return Challenge{*id, *lease, *profile, *created, *completed, *cls};
}

}  // namespace

// Creates the database file if it does not exist, and can be repeated on an existing one because
// the schema statements tolerate tables that are already there.
StoreResult<std::unique_ptr<HubStore>> HubStore::open(const std::filesystem::path& path) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use the
  // store at the same time. The change counts and the nonce counter depend on the same rule.
  auto db = Connection::open(path.string(),
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(db.error());
  // Set before the schema runs, so that those statements also wait for a lock held by another
  // connection instead of failing at once.
  HUB_TRY(db->set_busy_timeout(5000));
  HUB_TRY(db->exec(std::string(kSchema)));
  return std::unique_ptr<HubStore>(new HubStore(std::move(*db)));
}

// Registering the same id again succeeds and leaves the first row, including its created_at, as it
// was.
StoreResult<void> HubStore::put_installation(const std::string& id,
                                             const std::array<std::uint8_t, 32>& key,
                                             std::int64_t now) {
  // The id is the key's hash, so an existing row already holds this very key.
  auto st = db_.prepare(
      "INSERT INTO installations(installation_id, public_key, created_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(installation_id) DO NOTHING");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, id));
  HUB_TRY(st->bind(2, std::span<const std::uint8_t>(key)));
  HUB_TRY(st->bind(3, now));
  return run(*st);
}

// Has three outcomes: an error, an empty optional for an unknown id, or the key.
StoreResult<std::optional<std::array<std::uint8_t, 32>>> HubStore::installation_key(
    const std::string& id) {
  auto st = db_.prepare("SELECT public_key FROM installations WHERE installation_id = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, id));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::array<std::uint8_t, 32>>();
  auto blob = st->column_blob(0);
  if (!blob) return fail(blob.error());
  // The copy below takes exactly 32 bytes, so a blob of another length has to be turned away
  // first.
  if (blob->size() != 32) return std::unexpected(std::string("stored key is not 32 bytes"));
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), blob->data(), 32);
  return std::optional(key);
}

StoreResult<void> HubStore::put_device_code(const std::string& hash, const DeviceCode& c) {
  // Lapsed codes of anyone go first, so abandoned enrollments do not pile up.
  auto prune = db_.prepare("DELETE FROM device_codes WHERE expires_at < ?1");
  if (!prune) return fail(prune.error());
  // The cutoff is counted back from the new code's expiry, since no current time is passed in. If
  // the new code expires at 1000000, rows that expired before 827200 go. This removes only lapsed
  // codes as long as a code lives no longer than two days.
  HUB_TRY(prune->bind(1, c.expires_at - 2 * 86400));
  if (auto r = run(*prune); !r) return r;
  // A plain INSERT, so a code hash or user code that is already stored makes the call fail instead
  // of replacing the earlier enrollment.
  return execute(
      db_,
      "INSERT INTO device_codes(code_hash, user_code, installation_id, expires_at, approved) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      std::string_view(hash), std::string_view(c.user_code), std::string_view(c.installation_id),
      c.expires_at, std::int64_t{c.approved ? 1 : 0});
}

// Returns the row whether or not it has expired or been approved; the caller gets both facts in
// the result and has to judge them.
StoreResult<std::optional<DeviceCode>> HubStore::device_code(const std::string& hash) {
  auto st = db_.prepare(
      "SELECT user_code, installation_id, expires_at, approved FROM device_codes "
      "WHERE code_hash = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, hash));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<DeviceCode>();
  auto user = st->column_text(0);
  auto inst = st->column_text(1);
  auto exp = st->column_int64(2);
  auto ok = st->column_int64(3);
  if (!user || !inst || !exp || !ok)
    return std::unexpected(std::string("device code row of the wrong shape"));
  return std::optional(DeviceCode{*user, *inst, *exp, *ok != 0});
}

// The comparison is strict: a code with expires_at 1000 can be approved at 999 but not at 1000.
// False covers both an unknown and an expired code. Approving a live code twice gives true both
// times, because SQLite counts a matched row as changed even if its value stays the same.
StoreResult<bool> HubStore::approve_user_code(const std::string& user_code, std::int64_t now) {
  auto st =
      db_.prepare("UPDATE device_codes SET approved = 1 WHERE user_code = ?1 AND expires_at > ?2");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(std::string_view(user_code), now));
  // The error from run is already a string, so it is passed on directly; fail is for the database
  // wrapper's errors, which still need to_string.
  if (auto r = run(*st); !r) return std::unexpected(r.error());
  return sqlite3_changes(db_.handle()) > 0;
}

// Deleting a hash that is not stored also succeeds.
StoreResult<void> HubStore::drop_device_code(const std::string& hash) {
  auto st = db_.prepare("DELETE FROM device_codes WHERE code_hash = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, hash));
  return run(*st);
}

StoreResult<void> HubStore::put_session(const std::string& hash, const std::string& id,
                                        std::int64_t now) {
  // New sessions start with revoked at 0. A token hash that already exists makes the insert fail,
  // so it cannot be moved to another installation this way.
  return execute(db_,
                 "INSERT INTO sessions(token_hash, installation_id, created_at, revoked) "
                 "VALUES (?1, ?2, ?3, 0)",
                 std::string_view(hash), std::string_view(id), now);
}

// A revoked session is still returned, with its flag set, which lets the caller tell it apart from
// a token that was never stored.
StoreResult<std::optional<Session>> HubStore::session(const std::string& hash) {
  auto st = db_.prepare("SELECT installation_id, revoked FROM sessions WHERE token_hash = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, hash));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Session>();
  auto id = st->column_text(0);
  auto revoked = st->column_int64(1);
  if (!id || !revoked) return std::unexpected(std::string("session row of the wrong shape"));
  return std::optional(Session{*id, *revoked != 0});
}

// An empty id revokes the sessions of every installation. The result counts matched rows,
// including those revoked earlier: with three sessions, one of them already revoked, it is 3.
StoreResult<std::int64_t> HubStore::revoke_sessions(const std::optional<std::string>& id) {
  auto st = id ? db_.prepare("UPDATE sessions SET revoked = 1 WHERE installation_id = ?1")
               : db_.prepare("UPDATE sessions SET revoked = 1");
  if (!st) return fail(st.error());
  if (id) HUB_TRY(st->bind(1, *id));
  if (auto r = run(*st); !r) return std::unexpected(r.error());
  return std::int64_t{sqlite3_changes(db_.handle())};
}

// Returns true the first time an installation uses a nonce and false on a repeat. The insert and
// the primary key decide this in one step, so there is no gap between a check and a write. Two
// installations may use the same nonce.
StoreResult<bool> HubStore::remember_nonce(const std::string& id, const std::string& nonce,
                                           std::int64_t now, std::int64_t forget_before) {
  auto st = db_.prepare(
      "INSERT INTO nonces(installation_id, nonce, seen_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT DO NOTHING");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(std::string_view(id), std::string_view(nonce), now));
  if (auto r = run(*st); !r) return std::unexpected(r.error());
  // Must be read before the prune below, whose DELETE would overwrite the connection's change
  // count.
  const bool fresh = sqlite3_changes(db_.handle()) > 0;
  // Forgetting runs now and then: a nonce kept a little longer than needed harms nothing.
  if (++nonces_since_prune_ < 256) return fresh;
  // The counter rises on repeated nonces too, and every 256th call that gets this far does the
  // pruning. It is reset before the DELETE, so a failed prune is not tried again until another 256
  // calls. On the other calls forget_before has no effect.
  nonces_since_prune_ = 0;
  auto prune = db_.prepare("DELETE FROM nonces WHERE seen_at < ?1");
  if (!prune) return fail(prune.error());
  HUB_TRY(prune->bind(1, forget_before));
  if (auto r = run(*prune); !r) return std::unexpected(r.error());
  return fresh;
}

// Replaces whatever registration the installation had. The delete and insert share a transaction,
// so other connections never see the installation missing in between, and a failed insert leaves
// the old row in place.
StoreResult<void> HubStore::put_registration(const Registration& r) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the body.
  HUB_TRY(db_.exec("BEGIN IMMEDIATE"));
  // The work sits in a lambda so that each early return ends up at the single rollback check
  // below.
  auto body = [&]() -> StoreResult<void> {
    // The insert would break the UNIQUE rule on installation_id if the old row were still there,
    // even under a new lease id.
    auto drop = db_.prepare("DELETE FROM registrations WHERE installation_id = ?1");
    if (!drop) return fail(drop.error());
    HUB_TRY(drop->bind(1, r.installation_id));
    if (auto d = run(*drop); !d) return d;
    auto st = db_.prepare(
        "INSERT INTO registrations(lease_id, installation_id, peer_id, addresses, profiles, "
        "runtime, max_slots, free_slots, queue_ms, draining, active_profiles, last_seen, "
        "lease_expires_at, capacity_class) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return fail(st.error());
    // Named strings keep the JSON alive until the statement has run, as the views bound below
    // point into them.
    const std::string addresses = list_json(r.addresses);
    const std::string profiles = list_json(r.profiles);
    const std::string active = list_json(r.active_profiles);
    HUB_TRY(st->bind_all(std::string_view(r.lease_id), std::string_view(r.installation_id),
                         std::string_view(r.peer_id), std::string_view(addresses),
                         std::string_view(profiles), std::string_view(r.runtime_json), r.max_slots,
                         r.free_slots, r.queue_ms, std::int64_t{r.draining ? 1 : 0},
                         std::string_view(active), r.last_seen, r.lease_expires_at,
                         std::string_view(r.capacity_class)));
    return run(*st);
  };
  auto done = body();
  if (!done) {
    (void)db_.exec("ROLLBACK");
    // Returns the error from the body; the result of the rollback is ignored so that it cannot
    // hide the original cause.
    return done;
  }
  HUB_TRY(db_.exec("COMMIT"));
  return {};
}

StoreResult<std::optional<Registration>> HubStore::registration(const std::string& lease_id) {
  auto st = db_.prepare(std::string("SELECT ") + std::string(kRegistrationColumns) +
                        " FROM registrations WHERE lease_id = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, lease_id));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Registration>();
  auto r = registration_row(*st);
  if (!r) return std::unexpected(r.error());
  return std::optional(std::move(*r));
}

// Refreshes only the changing part of a registration; addresses, profiles, runtime and capacity
// class stay as registered. A lease id that matches no row still gives success, so the result does
// not prove that the lease exists.
StoreResult<void> HubStore::heartbeat(const std::string& lease_id, std::int64_t free_slots,
                                      std::int64_t queue_ms, bool draining,
                                      const std::vector<std::string>& active, std::int64_t now,
                                      std::int64_t lease_expires_at) {
  auto st = db_.prepare(
      "UPDATE registrations SET free_slots = ?2, queue_ms = ?3, draining = ?4, "
      "active_profiles = ?5, last_seen = ?6, lease_expires_at = ?7 WHERE lease_id = ?1");
  if (!st) return fail(st.error());
  const std::string active_json = list_json(active);
  // The lease id comes first because it is ?1, although it stands last in the SQL.
  HUB_TRY(st->bind_all(std::string_view(lease_id), free_slots, queue_ms,
                       std::int64_t{draining ? 1 : 0}, std::string_view(active_json), now,
                       lease_expires_at));
  return run(*st);
}

// Selects by last_seen alone, with the bound included, so draining servers and lapsed leases can
// be in the list. Sorting by lease_id gives a repeatable order.
StoreResult<std::vector<Registration>> HubStore::registrations_since(std::int64_t since) {
  auto st = db_.prepare(std::string("SELECT ") + std::string(kRegistrationColumns) +
                        " FROM registrations WHERE last_seen >= ?1 ORDER BY lease_id");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, since));
  std::vector<Registration> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto r = registration_row(*st);
    // One unreadable row fails the whole call; the rows gathered so far are not returned.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Takes the ids and created_at from the argument and nothing else. A completed_at of 0 marks the
// challenge as open until complete_challenge fills it in.
StoreResult<void> HubStore::put_challenge(const Challenge& c) {
  return execute(
      db_,
      "INSERT INTO challenges(challenge_id, lease_id, profile_id, created_at, completed_at, "
      "capacity_class, first_token_ms, total_ms) VALUES (?1, ?2, ?3, ?4, 0, '', 0, 0)",
      std::string_view(c.challenge_id), std::string_view(c.lease_id),
      std::string_view(c.profile_id), c.created_at);
}

StoreResult<std::optional<Challenge>> HubStore::challenge(const std::string& id) {
  auto st = db_.prepare(
      "SELECT challenge_id, lease_id, profile_id, created_at, completed_at, capacity_class "
      "FROM challenges WHERE challenge_id = ?1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind(1, id));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Challenge>();
  auto c = challenge_row(*st);
  if (!c) return std::unexpected(c.error());
  return std::optional(std::move(*c));
}

// Writes the result to the challenge and copies the capacity class to the registration that holds
// its lease. Both updates commit together, so the two tables cannot disagree because one of them
// failed.
StoreResult<void> HubStore::complete_challenge(const std::string& id, std::int64_t now,
                                               const std::string& capacity_class,
                                               std::int64_t first_token_ms, std::int64_t total_ms) {
  HUB_TRY(db_.exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> StoreResult<void> {
    auto st = db_.prepare(
        "UPDATE challenges SET completed_at = ?2, capacity_class = ?3, first_token_ms = ?4, "
        "total_ms = ?5 WHERE challenge_id = ?1");
    if (!st) return fail(st.error());
    HUB_TRY(st->bind_all(std::string_view(id), now, std::string_view(capacity_class),
                         first_token_ms, total_ms));
    if (auto r = run(*st); !r) return r;
    // The lease is looked up through the challenge, so the caller needs only the challenge id. If
    // the installation has registered again under another lease, no row matches and the newer
    // registration keeps its own class.
    auto reg = db_.prepare(
        "UPDATE registrations SET capacity_class = ?2 WHERE lease_id = "
        "(SELECT lease_id FROM challenges WHERE challenge_id = ?1)");
    if (!reg) return fail(reg.error());
    HUB_TRY(reg->bind_all(std::string_view(id), std::string_view(capacity_class)));
    return run(*reg);
  };
  auto done = body();
  if (!done) {
    (void)db_.exec("ROLLBACK");
    return done;
  }
  HUB_TRY(db_.exec("COMMIT"));
  return {};
}

// Finds the newest completion for this lease and profile at or after since. With completions at
// 100 and 200, a since of 150 gives the one at 200 and a since of 250 gives nothing.
StoreResult<std::optional<Challenge>> HubStore::completed_challenge(const std::string& lease_id,
                                                                    const std::string& profile_id,
                                                                    std::int64_t since) {
  // The extra test for completed_at above 0 matters when since is 0 or less, as open challenges
  // would otherwise match.
  auto st = db_.prepare(
      "SELECT challenge_id, lease_id, profile_id, created_at, completed_at, capacity_class "
      "FROM challenges WHERE lease_id = ?1 AND profile_id = ?2 AND completed_at >= ?3 "
      "AND completed_at > 0 ORDER BY completed_at DESC LIMIT 1");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(std::string_view(lease_id), std::string_view(profile_id), since));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Challenge>();
  auto c = challenge_row(*st);
  if (!c) return std::unexpected(c.error());
  return std::optional(std::move(*c));
}

StoreResult<void> HubStore::record_lease(const std::string& nonce, const std::string& lease_id,
                                         const std::string& installation_id,
                                         const std::string& profile_id, std::int64_t issued_at,
                                         std::int64_t expires_at) {
  // The nonce is the primary key, so recording the same one twice is an error and the first record
  // stands.
  return execute(
      db_,
      "INSERT INTO leases(nonce, lease_id, installation_id, profile_id, issued_at, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      std::string_view(nonce), std::string_view(lease_id), std::string_view(installation_id),
      std::string_view(profile_id), issued_at, expires_at);
}

// Returns true if the result was new. A receipt digest that is already stored gives false and
// keeps the first row, so a repeated submission is not counted twice.
StoreResult<bool> HubStore::put_job_result(const JobResult& r, std::int64_t now) {
  auto st = db_.prepare(
      "INSERT INTO job_results(receipt_digest, request_id, installation_id, server_peer_id, "
      "profile_id, outcome, accepted_tokens, receipt, received_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT DO NOTHING");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(std::string_view(r.receipt_digest), std::string_view(r.request_id),
                       std::string_view(r.installation_id), std::string_view(r.server_peer_id),
                       std::string_view(r.profile_id), std::string_view(r.outcome),
                       r.accepted_tokens, std::string_view(r.receipt_json), now));
  if (auto done = run(*st); !done) return std::unexpected(done.error());
  return sqlite3_changes(db_.handle()) > 0;
}

// Returns the id under which the artifact is filed and whether this call created it. A first call
// with id x gives x and true; a later call for the same repository, revision and path with id y
// gives x and false, and the other stored details stay as they were.
StoreResult<std::pair<std::string, bool>> HubStore::put_model_request(const ModelRequest& r,
                                                                      const std::string& new_id,
                                                                      std::int64_t now) {
  auto st = db_.prepare(
      "INSERT INTO model_requests(request_id, hf_repo, hf_revision, artifact_path, "
      "artifact_sha256, artifact_bytes, quant_method, quant_bits, display_name, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING");
  if (!st) return fail(st.error());
  HUB_TRY(st->bind_all(
      std::string_view(new_id), std::string_view(r.hf_repo), std::string_view(r.hf_revision),
      std::string_view(r.artifact_path), std::string_view(r.artifact_sha256), r.artifact_bytes,
      std::string_view(r.quant_method), r.quant_bits, std::string_view(r.display_name), now));
  if (auto done = run(*st); !done) return std::unexpected(done.error());
  // Nothing inserted means that a uniqueness rule matched, so the existing row is looked up by the
  // three columns that identify an artifact.
  if (sqlite3_changes(db_.handle()) > 0) return std::pair(new_id, true);
  auto old = db_.prepare(
      "SELECT request_id FROM model_requests WHERE hf_repo = ?1 AND hf_revision = ?2 AND "
      "artifact_path = ?3");
  if (!old) return fail(old.error());
  HUB_TRY(old->bind_all(std::string_view(r.hf_repo), std::string_view(r.hf_revision),
                        std::string_view(r.artifact_path)));
  auto row = old->step();
  if (!row) return fail(row.error());
  // Reached when no row has these three values, for example when the insert conflicted on
  // request_id with a request for a different artifact.
  if (!*row) return std::unexpected(std::string("model request vanished"));
  auto id = old->column_text(0);
  if (!id) return fail(id.error());
  return std::pair(*id, false);
}

StoreResult<StoreCounts> HubStore::counts() {
  StoreCounts c;
  // Each query is paired with the field it fills. Sessions leave out revoked rows, while
  // registrations and leases include those that have expired.
  const std::pair<const char*, std::int64_t*> tables[] = {
      {"SELECT count(*) FROM installations", &c.installations},
      {"SELECT count(*) FROM sessions WHERE revoked = 0", &c.sessions},
      {"SELECT count(*) FROM registrations", &c.registrations},
      {"SELECT count(*) FROM leases", &c.leases},
      {"SELECT count(*) FROM job_results", &c.job_results},
      {"SELECT count(*) FROM model_requests", &c.model_requests},
  };
  for (const auto& [sql, out] : tables) {
    auto st = db_.prepare(sql);
    if (!st) return fail(st.error());
    // A count query yields exactly one row even for an empty table, so only a failed step needs
    // checking. The queries run one after another without a transaction, so another connection may
    // write between two of them.
    auto row = st->step();
    if (!row) return fail(row.error());
    auto n = st->column_int64(0);
    if (!n) return fail(n.error());
    *out = *n;
  }
  return c;
}

}  // namespace testbed::hub
