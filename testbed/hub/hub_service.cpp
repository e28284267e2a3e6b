/*
 * Serves the hub's API on loopback, backed by a store, with a second listener for administration.
 * start opens the store, builds a shared State, binds both listeners and starts them. An API
 * request passes through api_handler, which counts it and applies injected faults, then calls a
 * State method; most of these authenticate the envelope, read a strictly shaped body and work on
 * the store. The calls build on one another: a device code becomes a session, a session allows a
 * registration, a registration a challenge, and a completed challenge a lease. Store access and
 * the in-memory faults, buckets and counters sit behind two separate mutexes.
 */
#include "testbed/hub/hub_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <map>
#include <mutex>

#include "corvane_eligibility/lease.hpp"
#include "corvane_eligibility/receipt_v2.hpp"
#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/http/server.hpp"
#include "platform/json/text_reader.hpp"
#include "testbed/hub/envelope_check.hpp"
#include "testbed/hub/hub_store.hpp"

namespace testbed::hub {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
namespace codec = platform::codec;
using namespace std::chrono_literals;
using corvane_eligibility::testsupport::TestHub;
using http::ServerRequest;
using http::ServerResponse;

constexpr std::string_view kApi = "/api/v1";
constexpr std::string_view kAdminHeader = "x-testbed-admin";
// The key that signs what a "foreign" fault hands out: anyone's but the hub's.
constexpr std::uint8_t kForeignSeedByte = 0xEE;
constexpr std::int64_t kChallengeTtl = 120;    // seconds to complete a challenge
constexpr std::int64_t kChallengeValid = 600;  // a completed challenge backs leases this long
constexpr std::int64_t kLeaseSeconds = 300;
constexpr std::int64_t kTicketSeconds = 600;  // the ticket's fixed lifetime
constexpr std::size_t kMaxListItems = 16;
constexpr std::size_t kMaxItemBytes = 512;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string at(std::int64_t unix_seconds) {
  return codec::format_rfc3339_seconds(unix_seconds);
}

std::string sha256_hex(std::string_view text) {
  return codec::hex_encode(platform::crypto::sha256(text));
}

// Two digits come out per byte: the 32 bytes of a device code give 64 characters, the 16 of a
// lease id give 32.
std::string random_hex(std::size_t bytes) {
  return codec::hex_encode(codec::random_bytes(bytes));
}

std::string random_token() {
  return codec::base64_encode(codec::random_bytes(32), codec::Base64Form::UrlSafeNoPad);
}

// Eight letters without vowels (no words by accident), shown as "ABCD-EFGH".
std::string user_code() {
  // 20 letters at eight places give 20^8, about 25.6 billion codes.
  constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  auto bytes = codec::random_bytes(8);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) out += '-';
    // The remainder picks the letter: byte 45 gives 45 % 20 = 5, which is H. The hyphen added
    // before the fifth letter is part of the string that is stored.
    out += kLetters[bytes[i] % kLetters.size()];
  }
  return out;
}

// The error shape shared by the API: an error object with code, message and retryable. The code is
// what a program can branch on; retryable marks refusals that may pass later, such as rate
// limiting and a pending approval.
ServerResponse api_error(std::uint16_t status, std::string_view code, std::string_view message,
                         bool retryable = false) {
  return ServerResponse::json(
      status,
      json::object{
          {"error", json::object{{"code", code}, {"message", message}, {"retryable", retryable}}}});
}

ServerResponse store_failed(const std::string& detail) {
  return api_error(500, "internal", "hub state: " + detail, true);
}

// ---- request bodies

enum class Kind : std::uint8_t { text, unsigned_int, boolean, text_list, object, any };

// One row of a body's schema. The endpoints' Field tables drive read_body and nested_fits, so a
// new request member needs a row there; without it the member is refused as unknown.
struct Field {
  std::string_view name;
  Kind kind;
  bool optional = false;
  std::uint64_t max = UINT64_MAX;  // for unsigned_int
};

using Body = std::map<std::string, json::value, std::less<>>;

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::text:
      return "a string";
    case Kind::unsigned_int:
      return "an unsigned integer";
    case Kind::boolean:
      return "a boolean";
    case Kind::text_list:
      return "an array of strings";
    case Kind::object:
      return "an object";
    case Kind::any:
      return "a value";
  }
  return "a value";
}

// Checks kind and size together, so code after read_body can use the values without testing them
// again. Text is limited to 4096 bytes, lists by the two constants above, and unsigned integers by
// the field's max.
bool fits(const json::value& v, const Field& f) {
  switch (f.kind) {
    case Kind::text:
      return v.is_string() && v.get_string().size() <= 4096;
    case Kind::unsigned_int:
      // A non-negative number may be held as either integer kind, so both are tried; one held as a
      // double is refused even if it is whole.
      if (v.is_uint64()) return v.get_uint64() <= f.max;
      if (v.is_int64()) return v.get_int64() >= 0 && std::uint64_t(v.get_int64()) <= f.max;
      return false;
    case Kind::boolean:
      return v.is_bool();
    case Kind::text_list:
      if (!v.is_array() || v.get_array().size() > kMaxListItems) return false;
      for (const auto& e : v.get_array())
        if (!e.is_string() || e.get_string().size() > kMaxItemBytes) return false;
      return true;
    case Kind::object:
      return v.is_object();
    case Kind::any:
      return true;
  }
  return false;
}

// Exactly the fields given (unknown ones refused, none twice), each of its kind.
std::expected<Body, ServerResponse> read_body(std::string_view text, std::size_t limit,
                                              std::span<const Field> fields) {
  if (text.size() > limit)
    return std::unexpected(
        api_error(413, "payload_too_large", fmt::format("request body over {} bytes", limit)));
  std::vector<std::string_view> names;
  // One bit per field, by position in the table: an optional field at index 2 sets bit 2, value 4.
  // The 64-bit mask limits a table to 64 fields.
  std::uint64_t optional = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    names.push_back(fields[i].name);
    if (fields[i].optional) optional |= std::uint64_t{1} << i;
  }
  platform::json::RecordShape shape{"a JSON object", "a JSON object", names,
                                    optional,        std::nullopt,    true};
  platform::json::TextReader reader(text, 32, platform::json::SkipDepth::bounded);
  std::vector<std::optional<json::value>> values(fields.size());
  auto refused = [](const platform::json::Error& e) {
    using K = platform::json::Error::Kind;
    const bool syntax = e.kind() == K::syntax || e.kind() == K::eof;
    // The code depends on the reader's wording: if the detail no longer began with these words, an
    // unknown field would be answered as invalid_body.
    const bool unknown = e.detail().starts_with("unknown field");
    return api_error(400,
                     syntax    ? "malformed_json"
                     : unknown ? "unknown_field"
                               : "invalid_body",
                     e.to_string());
  };
  auto first = reader.peek_nonws();
  if (!first || *first != '{') {
    // A body that does not open with a brace is parsed anyway, to tell broken JSON from sound JSON
    // of the wrong type: [1] parses and gets invalid_body, while [1 gets the parser's error.
    if (auto v = platform::json::parse(text); !v) return std::unexpected(refused(v.error()));
    return std::unexpected(api_error(400, "invalid_body", "the body must be a JSON object"));
  }
  auto read = reader.read_record(shape, [&](std::size_t i) -> platform::json::Result<void> {
    auto v = reader.read_value();
    if (!v) return std::unexpected(v.error());
    values[i] = std::move(*v);
    return {};
  });
  if (!read) return std::unexpected(refused(read.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(refused(end.error()));
  Body out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i]) continue;
    if (!fits(*values[i], fields[i]))
      return std::unexpected(api_error(
          400, "invalid_body",
          fmt::format("field `{}` must be {}", fields[i].name, kind_text(fields[i].kind))));
    out.emplace(std::string(fields[i].name), std::move(*values[i]));
  }
  return out;
}

std::string text_of(const Body& b, std::string_view name) {
  auto it = b.find(name);
  if (it == b.end() || !it->second.is_string()) return {};
  return std::string(it->second.get_string());
}

// Returns 0 when the field is absent. An unsigned value above INT64_MAX turns negative in the
// cast, so a lower bound checked by the caller also catches it.
std::int64_t number_of(const Body& b, std::string_view name) {
  auto it = b.find(name);
  if (it == b.end()) return 0;
  if (it->second.is_uint64()) return std::int64_t(it->second.get_uint64());
  if (it->second.is_int64()) return it->second.get_int64();
  return 0;
}

// Relies on fits having checked that the elements are strings: get_string is used on them without
// a test.
std::vector<std::string> list_of(const Body& b, std::string_view name) {
  std::vector<std::string> out;
  auto it = b.find(name);
  if (it == b.end() || !it->second.is_array()) return out;
  for (const auto& e : it->second.get_array()) out.emplace_back(e.get_string());
  return out;
}

// A nested object of exactly these members.
std::optional<std::string> nested_fits(const json::value& v, std::span<const Field> fields,
                                       std::string_view where) {
  // Returns the first complaint, or nothing when the object fits. The value must already be known
  // to be an object, which Kind::object in the outer table ensures. Callers choose their error
  // code by whether the text starts with "unknown", so that first word is part of the contract.
  const auto& obj = v.get_object();
  for (const auto& member : obj) {
    auto f = std::find_if(fields.begin(), fields.end(),
                          [&](const Field& x) { return x.name == member.key(); });
    if (f == fields.end())
      return fmt::format("unknown field `{}` in `{}`", std::string_view(member.key()), where);
    if (!fits(member.value(), *f))
      return fmt::format("field `{}.{}` must be {}", where, f->name, kind_text(f->kind));
  }
  for (const auto& f : fields)
    if (!f.optional && !obj.contains(f.name))
      return fmt::format("missing field `{}` in `{}`", f.name, where);
  return std::nullopt;
}

// Finds the first pair with this name and returns its value as sent, without percent-decoding. In
// "a=1&limit=5" the name limit gives 5; a bare name with no equals sign gives an empty string, and
// an absent name gives nothing. Form bodies have the same layout, so verify_submit uses it too.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Decodes form encoding: "ABCD%2DEFGH" becomes "ABCD-EFGH" and a plus sign a space. An escape that
// is cut short or not hexadecimal, such as "%4g", is copied as it stands instead of failing.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += char(value);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Splits at the first slash. A second slash would land in the name part, where the character check
// refuses it, so "a/b/c" fails.
bool valid_hf_repo(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos || id.size() > 120) return false;
  auto owner = id.substr(0, slash);
  auto name = id.substr(slash + 1);
  auto ok = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
  };
  return !owner.empty() && owner.size() <= 100 && name.size() <= 100 && ok(owner) && ok(name);
}

bool hex_of_length(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// "1.2.3" (a pre-release or build suffix is ignored) as three numbers.
std::optional<std::array<std::uint64_t, 3>> version_of(std::string_view v) {
  std::array<std::uint64_t, 3> out{};
  // from_chars stops at the first non-digit, and the digits it read are cut off before the
  // separator is checked. "1.2.3-rc1" gives 1, 2 and 3; "1.2" fails for want of a second dot.
  for (std::size_t i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out[i]);
    if (ec != std::errc()) return std::nullopt;
    v.remove_prefix(std::size_t(p - v.data()));
    if (i < 2) {
      if (v.empty() || v.front() != '.') return std::nullopt;
      v.remove_prefix(1);
    }
  }
  if (!v.empty() && v.front() != '-' && v.front() != '+') return std::nullopt;
  return out;
}

bool address_form(std::string_view a) {
  return !a.empty() && a.front() == '/' &&
         std::none_of(a.begin(), a.end(), [](char c) { return c == ' ' || c < 0x20; });
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view given, std::string_view expected) {
  // The length is not hidden, just the position of a difference. Two empty strings compare equal,
  // so the expected secret must not be empty.
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point at{};
};

// Who sent a signed request, once its envelope and session have passed.
struct Caller {
  std::string installation_id;
  std::array<std::uint8_t, 32> public_key{};
};

// Must stay the inverse of record_from, so that what to_json writes can be read back by from_json.
std::string_view record_word(Faults::Record r) {
  switch (r) {
    case Faults::Record::good:
      return "good";
    case Faults::Record::expired:
      return "expired";
    case Faults::Record::foreign:
      return "foreign";
  }
  return "good";
}

std::optional<Faults::Record> record_from(std::string_view w) {
  if (w == "good") return Faults::Record::good;
  if (w == "expired") return Faults::Record::expired;
  if (w == "foreign") return Faults::Record::foreign;
  return std::nullopt;
}

}  // namespace

// ---- faults

std::expected<Faults, std::string> Faults::from_json(const json::value& v) {
  if (!v.is_object()) return std::unexpected(std::string("faults must be a JSON object"));
  // Starts from the defaults, so a key left out of the object returns to its default rather than
  // keeping the value now in force.
  Faults f;
  for (const auto& m : v.get_object()) {
    const std::string_view key = m.key();
    const auto& val = m.value();
    if (key == "delayMs") {
      if (!val.is_int64() && !val.is_uint64()) return std::unexpected(std::string("delayMs"));
      f.delay = std::chrono::milliseconds(val.to_number<std::int64_t>());
      if (f.delay.count() < 0) return std::unexpected(std::string("delayMs"));
    } else if (key == "status") {
      // to_json writes null for a status that is not set, so null is accepted here and its output
      // can be posted back unchanged.
      if (val.is_null()) continue;
      if (!val.is_int64() && !val.is_uint64()) return std::unexpected(std::string("status"));
      const auto s = val.to_number<std::int64_t>();
      if (s < 400 || s > 599) return std::unexpected(std::string("status must be 400 to 599"));
      f.status = std::uint16_t(s);
    } else if (key == "malformed") {
      if (!val.is_bool()) return std::unexpected(std::string("malformed"));
      f.malformed = val.get_bool();
    } else if (key == "lease" || key == "ticket") {
      auto r = val.is_string() ? record_from(val.get_string()) : std::nullopt;
      if (!r) return std::unexpected(std::string(key) + " must be good, expired or foreign");
      (key == "lease" ? f.lease : f.ticket) = *r;
    } else if (key == "catalog") {
      if (!val.is_string() || (val.get_string() != "good" && val.get_string() != "bad_signature"))
        return std::unexpected(std::string("catalog must be good or bad_signature"));
      f.bad_catalog_signature = val.get_string() == "bad_signature";
    } else if (key == "paths") {
      if (!val.is_array()) return std::unexpected(std::string("paths"));
      for (const auto& p : val.get_array()) {
        if (!p.is_string()) return std::unexpected(std::string("paths"));
        f.paths.emplace_back(p.get_string());
      }
    } else {
      return std::unexpected("unknown fault `" + std::string(key) + "`");
    }
  }
  return f;
}

json::object Faults::to_json() const {
  json::array p;
  for (const auto& s : paths) p.emplace_back(s);
  json::object o{{"delayMs", delay.count()},
                 {"malformed", malformed},
                 {"lease", record_word(lease)},
                 {"ticket", record_word(ticket)},
                 {"catalog", bad_catalog_signature ? "bad_signature" : "good"},
                 {"paths", std::move(p)}};
  o["status"] = status ? json::value(*status) : json::value(nullptr);
  return o;
}

// Adds one setting to the faults already there, so flags accumulate: two path flags limit the
// faults to both paths. A refused flag leaves the object unchanged.
std::expected<void, std::string> Faults::apply_flag(std::string_view flag) {
  auto eq = flag.find('=');
  const auto name = flag.substr(0, eq);
  const auto value = eq == std::string_view::npos ? std::string_view() : flag.substr(eq + 1);
  auto number = [&]() -> std::optional<std::int64_t> {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number, so "delay=10ms" is refused instead of being read as 10.
    if (ec != std::errc() || p != value.data() + value.size() || value.empty() || n < 0)
      return std::nullopt;
    return n;
  };
  if (name == "delay") {
    auto n = number();
    if (!n) return std::unexpected("delay needs milliseconds: " + std::string(flag));
    delay = std::chrono::milliseconds(*n);
  } else if (name == "status") {
    auto n = number();
    if (!n || *n < 400 || *n > 599) return std::unexpected("status needs 400 to 599");
    status = std::uint16_t(*n);
  } else if (name == "malformed" && value.empty()) {
    malformed = true;
  } else if (name == "lease" || name == "ticket") {
    auto r = record_from(value);
    if (!r)
      return std::unexpected(std::string(name) + "=expired or " + std::string(name) + "=foreign");
    (name == "lease" ? lease : ticket) = *r;
  } else if (name == "catalog" && value == "bad-signature") {
    // Spelled with a hyphen here, while from_json expects an underscore.
    bad_catalog_signature = true;
  } else if (name == "path" && value.starts_with("/")) {
    paths.emplace_back(value);
  } else {
    return std::unexpected("unknown hub fault: " + std::string(flag));
  }
  return {};
}

// ---- the service

struct HubService::State {
  HubOptions options;
  TestHub signer;
  TestHub foreign;
  // Fixed when the service is created, so repeated catalogue fetches carry the same issue time.
  std::string generated_at = at(now_seconds());
  std::string admin_token;
  std::string base_url;
  std::string admin_url;

  std::mutex store_lock;  // every store call; never held across a wait
  std::unique_ptr<HubStore> store;

  mutable std::mutex lock;  // faults and rate buckets
  Faults faults;
  std::map<std::string, Bucket> buckets;

  std::atomic<bool> stopping{false};
  std::optional<http::Server> server;
  std::optional<http::Server> admin;

  State(HubOptions o, std::array<std::uint8_t, 32> seed)
      : options(std::move(o)), signer(seed), foreign([] {
          std::array<std::uint8_t, 32> s{};
          s.fill(kForeignSeedByte);
          return TestHub(s);
        }()) {}

  // Runs f with the store locked. Steps placed in one f are not interleaved with other requests'
  // store calls, which separate calls do not promise. The mutex is not recursive, so f must not
  // call with_store again, and the result is returned by value, so it may outlive the lock.
  template <class F>
  auto with_store(F&& f) {
    std::lock_guard hold(store_lock);
    return f(*store);
  }

  // A token bucket per key. With a burst of 5 and a rate of 2 per second, five calls pass at once,
  // the sixth is refused, and half a second later one more passes. The prefixes "installation:"
  // and "address:" in the callers keep the two kinds of key apart.
  bool allow(const std::string& who) {
    std::lock_guard hold(lock);
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = buckets.try_emplace(who, Bucket{options.rate_burst, now});
    auto& b = it->second;
    if (!fresh) {
      const std::chrono::duration<double> gone = now - b.at;
      // Fractions are kept, so frequent calls lose nothing to rounding, and the cap stops a long
      // idle time from adding up to more than one burst. A refused call is also refilled and
      // restamped but costs no token.
      b.tokens = std::min(options.rate_burst, b.tokens + gone.count() * options.rate_per_second);
      b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  // A copy, so that a request works from one snapshot even if the faults are replaced meanwhile.
  Faults current_faults() const {
    std::lock_guard hold(lock);
    return faults;
  }

  // The requests of each API path, counted as they come in and go out.
  struct PathLoad {
    std::size_t requests = 0;
    std::size_t open = 0;
    std::size_t most_at_once = 0;
  };
  std::map<std::string, PathLoad> loads;  // under `lock`
  void enter(const std::string& path) {
    std::lock_guard hold(lock);
    auto& l = loads[path];
    ++l.requests;
    l.most_at_once = std::max(l.most_at_once, ++l.open);
  }
  void leave(const std::string& path) {
    std::lock_guard hold(lock);
    --loads[path].open;
  }

  // An expired record still carries the hub's own signature, with the fault in its dates; a
  // foreign one has current dates and another key's signature.
  const TestHub& signer_for(Faults::Record r) const {
    return r == Faults::Record::foreign ? foreign : signer;
  }

  // Envelope, time, rate, nonce, then (when asked) the session.
  std::expected<Caller, ServerResponse> authenticate(const ServerRequest& req, bool need_session);

  ServerResponse device_start(const ServerRequest& req);
  ServerResponse device_complete(const ServerRequest& req);
  ServerResponse verify_page(const ServerRequest& req);
  ServerResponse verify_submit(const ServerRequest& req);
  ServerResponse register_peer(const ServerRequest& req);
  ServerResponse heartbeat(const ServerRequest& req);
  ServerResponse challenge_start(const ServerRequest& req);
  ServerResponse challenge_complete(const ServerRequest& req);
  ServerResponse lease(const ServerRequest& req);
  ServerResponse lookup(const ServerRequest& req);
  ServerResponse job_result(const ServerRequest& req);
  ServerResponse catalog(const ServerRequest& req);
  ServerResponse stats(const ServerRequest& req);
  ServerResponse model_request(const ServerRequest& req);
  ServerResponse update_manifest(const ServerRequest& req);
  ServerResponse echo(const ServerRequest& req) {
    return ServerResponse::text(200, req.body, "application/json");
  }

  // A registration of the caller's, by the lease id in the body.
  std::expected<Registration, ServerResponse> own_registration(const Caller& caller,
                                                               const std::string& lease_id);
};

// The order matters. The key is looked up by the id the envelope claims, and check_envelope then
// proves the sender holds that key. Rate and nonce are touched after that, so a forged request can
// neither use up an installation's allowance nor burn its nonces. The session comes last, which
// means a request refused for its session has already spent its nonce and needs a new envelope for
// the next try.
std::expected<Caller, ServerResponse> HubService::State::authenticate(const ServerRequest& req,
                                                                      bool need_session) {
  auto header = req.header("authorization");
  if (!header)
    return std::unexpected(api_error(401, "missing_envelope", "this path needs a CVP1 envelope"));
  auto envelope = decode_envelope(*header);
  if (!envelope)
    return std::unexpected(api_error(401, envelope.error().code, envelope.error().message));
  auto key = with_store([&](HubStore& s) { return s.installation_key(envelope->installation_id); });
  if (!key) return std::unexpected(store_failed(key.error()));
  if (!*key)
    return std::unexpected(
        api_error(401, "unknown_installation", "no installation with this id has enrolled"));
  if (auto checked = check_envelope(*envelope, req.method, req.path, req.body, **key); !checked)
    return std::unexpected(api_error(401, checked.error().code, checked.error().message));
  const auto now = now_seconds();
  auto ts = codec::parse_rfc3339(envelope->ts);
  const auto window = options.timestamp_window.count();
  // The window is open in both directions and includes its ends: with 60 s and a clock at 1000,
  // stamps from 940 to 1060 pass.
  if (!ts || ts->unix_seconds < now - window || ts->unix_seconds > now + window)
    return std::unexpected(api_error(
        401, "stale_timestamp", fmt::format("ts must be within {} s of the hub's clock", window)));
  if (!allow("installation:" + envelope->installation_id))
    return std::unexpected(api_error(429, "rate_limited", "too many requests", true));
  // An envelope stamped a full window ahead stays acceptable for two windows: with 60 s, one
  // stamped 1060 passes the time check from 1000 to 1120. Its nonce has to be remembered that
  // long, hence the twofold window in the last argument.
  auto fresh = with_store([&](HubStore& s) {
    return s.remember_nonce(envelope->installation_id, envelope->nonce, now, now - 2 * window);
  });
  if (!fresh) return std::unexpected(store_failed(fresh.error()));
  if (!*fresh)
    return std::unexpected(api_error(401, "replayed_nonce", "this nonce was already used"));
  Caller caller{envelope->installation_id, **key};
  if (!need_session) return caller;
  const auto token = req.header("x-cvp-session").value_or("");
  if (token.empty())
    return std::unexpected(api_error(401, "session_required", "this path needs a session"));
  // The store is asked by the token's SHA-256, as device_complete wrote it, so the token itself is
  // not handed to the store.
  auto session = with_store([&](HubStore& s) { return s.session(sha256_hex(token)); });
  if (!session) return std::unexpected(store_failed(session.error()));
  // A session of another installation gets the same answer as an unknown one, which does not
  // reveal that it exists.
  if (!*session || (*session)->installation_id != caller.installation_id)
    return std::unexpected(api_error(401, "invalid_session", "unknown session token"));
  if ((*session)->revoked)
    return std::unexpected(api_error(403, "session_revoked", "this session was revoked"));
  return caller;
}

// Opens enrolment. There is no envelope yet, so the limit is by peer address. The key is stored
// here, before approval, because device_complete is itself signed and authenticate needs the key
// to check it. What approval adds is the session.
ServerResponse HubService::State::device_start(const ServerRequest& req) {
  if (!allow("address:" + req.peer_address))
    return api_error(429, "rate_limited", "too many requests", true);
  static constexpr Field kFields[] = {{"installationId", Kind::text}, {"pubKey", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  const auto id = text_of(*body, "installationId");
  auto key = codec::base58_decode(text_of(*body, "pubKey"));
  if (!key || key->size() != 32 || !platform::crypto::Ed25519VerifyingKey::from_bytes(*key))
    return api_error(400, "invalid_key", "pubKey must be base58 of a 32-byte Ed25519 key");
  // Ties the id to the key, so a key cannot be filed under another installation's id.
  if (corvane_identity::installation::installation_id_for(*key) != id)
    return api_error(400, "installation_mismatch", "installationId is not the key's id");
  std::array<std::uint8_t, 32> pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  const auto now = now_seconds();
  // The caller gets the code itself, while the store gets its hash; device_complete hashes what it
  // is given to find the row again.
  const std::string device_code = random_hex(32);
  DeviceCode code{user_code(), id, now + options.device_code_ttl.count(), false};
  auto stored = with_store([&](HubStore& s) -> StoreResult<void> {
    if (auto r = s.put_installation(id, pk, now); !r) return r;
    return s.put_device_code(sha256_hex(device_code), code);
  });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(200, json::object{{"deviceCode", device_code},
                                                {"userCode", code.user_code},
                                                {"verifyUrl", base_url + "/verify"},
                                                {"expiresAt", at(code.expires_at)},
                                                {"interval", 30}});
}

// Called again until the code is approved, then trades the code for a session. It asks for no
// session itself, since this is the call that creates one.
ServerResponse HubService::State::device_complete(const ServerRequest& req) {
  auto caller = authenticate(req, false);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"deviceCode", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  const auto hash = sha256_hex(text_of(*body, "deviceCode"));
  const auto now = now_seconds();
  auto code = with_store([&](HubStore& s) { return s.device_code(hash); });
  if (!code) return store_failed(code.error());
  if (!*code || (*code)->installation_id != caller->installation_id)
    return api_error(401, "unknown_device_code", "no such device code for this installation");
  // The end is exclusive: a code with expires_at 1000 is already lapsed at 1000. A lapsed row is
  // dropped as it is found, and a failure to drop it is ignored because the answer is the same.
  if ((*code)->expires_at <= now) {
    (void)with_store([&](HubStore& s) { return s.drop_device_code(hash); });
    return api_error(401, "expired_device_code", "the device code has lapsed");
  }
  if (!(*code)->approved) return api_error(400, "pending", "waiting for approval at /verify", true);
  const std::string token = random_token();
  auto stored = with_store([&](HubStore& s) -> StoreResult<void> {
    // The session goes in before the code is dropped, so a failed write leaves the code for
    // another attempt. Once it is dropped, a repeat of this call finds no code.
    if (auto r = s.put_session(sha256_hex(token), caller->installation_id, now); !r) return r;
    return s.drop_device_code(hash);
  });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(
      200, json::object{{"token", token}, {"installationId", caller->installation_id}});
}

ServerResponse HubService::State::verify_page(const ServerRequest& req) {
  // Decoding has to come before escaping: the other way round, %22 would pass through the escape
  // untouched and then turn into a bare quote inside the attribute.
  const auto code = html_escape(url_decode(query_value(req.query, "code").value_or("")));
  return ServerResponse::text(
      200,
      fmt::format(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Approve a device</title>"
          "</head><body><h1>Approve a device</h1>"
          "<p>Check that the code matches the one the program shows, then approve.</p>"
          "<form method=\"post\" action=\"/verify\"><input name=\"code\" value=\"{}\" "
          "autocomplete=\"off\"> <button type=\"submit\">Approve</button></form></body></html>",
          code),
      "text/html; charset=utf-8");
}

// Approval happens on this POST and not when the page is opened with a code in its query. Attempts
// share the address bucket with device_start and model_request, which slows down guessing of user
// codes.
ServerResponse HubService::State::verify_submit(const ServerRequest& req) {
  if (!allow("address:" + req.peer_address)) return ServerResponse::text(429, "too many attempts");
  if (req.body.size() > 1024) return ServerResponse::text(413, "form too large");
  const auto code = url_decode(query_value(req.body, "code").value_or(""));
  auto approved = with_store([&](HubStore& s) { return s.approve_user_code(code, now_seconds()); });
  if (!approved) return ServerResponse::text(500, "hub state: " + approved.error());
  if (!*approved)
    return ServerResponse::text(404,
                                "<!doctype html><p>Unknown or lapsed code. Start again from the "
                                "program.</p>",
                                "text/html; charset=utf-8");
  return ServerResponse::text(200,
                              "<!doctype html><p>Device approved. You can close this page.</p>",
                              "text/html; charset=utf-8");
}

// Looks a registration up by lease id and insists that it is the caller's; another installation's
// lease gets the same 404 as an unknown one. Expiry is not looked at here: heartbeat does that
// itself.
std::expected<Registration, ServerResponse> HubService::State::own_registration(
    const Caller& caller, const std::string& lease_id) {
  auto reg = with_store([&](HubStore& s) { return s.registration(lease_id); });
  if (!reg) return std::unexpected(store_failed(reg.error()));
  if (!*reg || (*reg)->installation_id != caller.installation_id)
    return std::unexpected(
        api_error(404, "unknown_lease", "no registration of this installation has that leaseId"));
  return std::move(**reg);
}

// Creates a registration under a new random lease id on each successful call. It starts with all
// its slots free and all its profiles active, which stands until a heartbeat reports otherwise.
ServerResponse HubService::State::register_peer(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"addresses", Kind::text_list},
                                      {"maxSlots", Kind::unsigned_int, false, 255},
                                      {"peerId", Kind::text},
                                      {"profiles", Kind::text_list},
                                      {"runtime", Kind::object}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  static constexpr Field kRuntime[] = {{"build", Kind::text}, {"name", Kind::text}};
  // at() throws for an absent key, so runtime has to stay a required field in kFields.
  if (auto bad = nested_fits(body->at("runtime"), kRuntime, "runtime"))
    return api_error(400, bad->starts_with("unknown") ? "unknown_field" : "invalid_body", *bad);
  Registration r;
  r.peer_id = text_of(*body, "peerId");
  // The peer id is derived from the same key that signed the envelope, so an installation can
  // register itself and no other peer.
  if (r.peer_id != corvane_identity::installation::peer_id_for(caller->public_key))
    return api_error(403, "peer_mismatch", "peerId is not this installation's peer id");
  r.addresses = list_of(*body, "addresses");
  for (const auto& a : r.addresses)
    if (!address_form(a)) return api_error(400, "invalid_body", "addresses must be multiaddrs");
  r.profiles = list_of(*body, "profiles");
  if (r.profiles.empty()) return api_error(400, "invalid_body", "profiles must not be empty");
  for (const auto& p : r.profiles)
    if (!corvane_tracker_api::is_profile_id(p))
      return api_error(400, "invalid_profile_id", "profiles must be profile ids");
  const auto now = now_seconds();
  r.lease_id = "lease-" + random_hex(16);
  r.installation_id = caller->installation_id;
  r.runtime_json = json::serialize(body->at("runtime"));
  r.max_slots = number_of(*body, "maxSlots");
  r.free_slots = r.max_slots;
  r.active_profiles = r.profiles;
  r.last_seen = now;
  r.lease_expires_at = now + options.registration_ttl.count();
  auto stored = with_store([&](HubStore& s) { return s.put_registration(r); });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(
      200, json::object{{"leaseId", r.lease_id}, {"leaseExpiresAt", at(r.lease_expires_at)}});
}

// Renews the registration, passes the peer's load to the store for lookup, and returns a fresh
// relay ticket. A lapsed registration cannot be revived: the peer has to register again and gets
// another lease id.
ServerResponse HubService::State::heartbeat(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"activeProfiles", Kind::text_list},
                                      {"draining", Kind::boolean},
                                      {"freeSlots", Kind::unsigned_int, false, 255},
                                      {"leaseId", Kind::text},
                                      {"queueMs", Kind::unsigned_int}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  auto reg = own_registration(*caller, text_of(*body, "leaseId"));
  if (!reg) return std::move(reg.error());
  const auto now = now_seconds();
  if (reg->lease_expires_at <= now)
    return api_error(404, "unknown_lease", "the registration has lapsed; register again");
  auto active = list_of(*body, "activeProfiles");
  // The active set may shrink to nothing, but cannot grow past what was registered; a new profile
  // needs a new registration.
  for (const auto& p : active)
    if (std::find(reg->profiles.begin(), reg->profiles.end(), p) == reg->profiles.end())
      return api_error(400, "invalid_body", "activeProfiles must be registered profiles");
  const auto expires = now + options.registration_ttl.count();
  auto stored = with_store([&](HubStore& s) {
    return s.heartbeat(reg->lease_id, number_of(*body, "freeSlots"), number_of(*body, "queueMs"),
                       body->at("draining").get_bool(), active, now, expires);
  });
  if (!stored) return store_failed(stored.error());
  const auto f = current_faults();
  // For an expired ticket the issue time moves back two lifetimes: it was issued 1200 s ago, ended
  // 600 s ago, and still spans the usual 600 s.
  const std::int64_t issued = f.ticket == Faults::Record::expired ? now - 2 * kTicketSeconds : now;
  const std::string ticket =
      signer_for(f.ticket).issue_ticket(caller->installation_id, reg->peer_id, at(issued),
                                        at(issued + kTicketSeconds), TestHub::ticket_nonce());
  json::object reply{{"leaseExpiresAt", at(expires)},
                     {"relayTicket", ticket},
                     {"notices", json::array()},
                     {"standing", json::object{{"grade", "good"},
                                               {"served_tok_per_sec", 0.0},
                                               {"served_tokens_decayed", 0.0},
                                               {"strikes", 0}}}};
  if (!options.relay_addr.empty()) reply["relayAddr"] = options.relay_addr;
  return ServerResponse::json(200, reply);
}

ServerResponse HubService::State::challenge_start(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"leaseId", Kind::text}, {"profileId", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  auto reg = own_registration(*caller, text_of(*body, "leaseId"));
  if (!reg) return std::move(reg.error());
  const auto profile = text_of(*body, "profileId");
  if (std::find(reg->profiles.begin(), reg->profiles.end(), profile) == reg->profiles.end())
    return api_error(403, "profile_not_registered", "the registration does not host this profile");
  const auto now = now_seconds();
  Challenge c{"chal-" + random_hex(16), reg->lease_id, profile, now, 0, {}};
  auto stored = with_store([&](HubStore& s) { return s.put_challenge(c); });
  if (!stored) return store_failed(stored.error());
  // The end is computed again in challenge_complete, which adds the same kChallengeTtl to
  // created_at, so the two places must keep using one constant.
  return ServerResponse::json(200, json::object{{"challengeId", c.challenge_id},
                                                {"expiresAt", at(now + kChallengeTtl)},
                                                {"maxTokens", 8}});
}

// Closes a challenge that belongs to this lease and profile. The timings are checked for shape and
// order and then handed to the store; the capacity class comes from the hub's options and does not
// depend on them.
ServerResponse HubService::State::challenge_complete(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"challengeId", Kind::text},
                                      {"leaseId", Kind::text},
                                      {"profileId", Kind::text},
                                      {"timings", Kind::object}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  static constexpr Field kTimings[] = {{"firstTokenMs", Kind::unsigned_int},
                                       {"totalMs", Kind::unsigned_int}};
  if (auto bad = nested_fits(body->at("timings"), kTimings, "timings"))
    return api_error(400, bad->starts_with("unknown") ? "unknown_field" : "invalid_body", *bad);
  auto reg = own_registration(*caller, text_of(*body, "leaseId"));
  if (!reg) return std::move(reg.error());
  const auto id = text_of(*body, "challengeId");
  auto c = with_store([&](HubStore& s) { return s.challenge(id); });
  if (!c) return store_failed(c.error());
  const auto now = now_seconds();
  if (!*c || (*c)->lease_id != reg->lease_id || (*c)->profile_id != text_of(*body, "profileId"))
    return api_error(404, "unknown_challenge", "no such challenge for this lease and profile");
  // A completed_at of 0 marks an open challenge. This is tested before the age, so a completed one
  // is reported as completed even after its time has passed.
  if ((*c)->completed_at != 0)
    return api_error(409, "challenge_completed", "the challenge was already completed");
  // The last second counts: created at 1000, it can be completed at 1120 and is refused from 1121.
  if ((*c)->created_at + kChallengeTtl < now)
    return api_error(410, "challenge_expired", "the challenge has lapsed; start another");
  const auto& timings = body->at("timings").get_object();
  const auto first = timings.at("firstTokenMs").to_number<std::int64_t>();
  const auto total = timings.at("totalMs").to_number<std::int64_t>();
  if (first > total) return api_error(400, "invalid_body", "firstTokenMs cannot exceed totalMs");
  auto stored = with_store([&](HubStore& s) {
    return s.complete_challenge(id, now, options.capacity_class, first, total);
  });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(
      200, json::object{
               {"challengeId", id}, {"capacityClass", options.capacity_class}, {"verified", true}});
}

// Issues the signed eligibility lease. It needs a registration of the caller's and a challenge
// completed for the same lease and profile within the last kChallengeValid seconds, so a node has
// to repeat the challenge from time to time to go on getting leases.
ServerResponse HubService::State::lease(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {{"leaseId", Kind::text}, {"profileId", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  auto reg = own_registration(*caller, text_of(*body, "leaseId"));
  if (!reg) return std::move(reg.error());
  const auto profile = text_of(*body, "profileId");
  const auto now = now_seconds();
  auto c = with_store([&](HubStore& s) {
    return s.completed_challenge(reg->lease_id, profile, now - kChallengeValid);
  });
  if (!c) return store_failed(c.error());
  if (!*c)
    return api_error(403, "challenge_required", "complete a capacity challenge for this profile");
  auto capacity = corvane_eligibility::lease::CapacityClass::cpu;
  for (auto k : {corvane_eligibility::lease::CapacityClass::gpu_entry,
                 corvane_eligibility::lease::CapacityClass::gpu_mid,
                 corvane_eligibility::lease::CapacityClass::gpu_high})
    if (corvane_eligibility::lease::capacity_word(k) == (*c)->capacity_class) capacity = k;
  const auto f = current_faults();
  // An expired lease is dated three lifetimes back: issued 900 s ago and ended 600 s ago.
  const std::int64_t issued = f.lease == Faults::Record::expired ? now - 3 * kLeaseSeconds : now;
  corvane_eligibility::lease::EligibilityLease l;
  l.peer_id = reg->peer_id;
  l.installation_id = caller->installation_id;
  l.model_profile_id = profile;
  l.issued_at = at(issued);
  l.expires_at = at(issued + kLeaseSeconds);
  // Normally the registration's own end. For an expired lease it is moved back too, so that both
  // ends in the record lie in the past.
  l.lease_expires_at =
      at(f.lease == Faults::Record::expired ? issued + kLeaseSeconds : reg->lease_expires_at);
  l.can_host = true;
  l.can_consume = true;
  // The cast loses nothing, because register_peer limits maxSlots to 255.
  l.slots = std::uint8_t(reg->max_slots);
  l.verified_capacity = capacity;
  l.queue_weight = 1;
  l.audit_epoch = 1;
  l.challenge_id = (*c)->challenge_id;
  l.nonce = random_hex(16);
  // Recorded before the token is signed, so no lease leaves the hub if the write fails. The dates
  // are the ones in the token, including the shifted ones of an expired lease.
  auto stored = with_store([&](HubStore& s) {
    return s.record_lease(l.nonce, reg->lease_id, caller->installation_id, profile, issued,
                          issued + kLeaseSeconds);
  });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(200, json::object{{"token", signer_for(f.lease).issue_lease(l)},
                                                {"expiresAt", l.expires_at}});
}

// Lists peers that serve a profile, least busy first. The candidates are registrations seen within
// peer_fresh; from these it drops draining ones, lapsed ones and those where the profile is not
// active at present.
ServerResponse HubService::State::lookup(const ServerRequest& req) {
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  const auto profile = query_value(req.query, "profile_id").value_or("");
  if (!corvane_tracker_api::is_profile_id(profile))
    return api_error(400, "invalid_query", "profile_id must be a profile id");
  std::uint64_t limit = 10;
  if (auto text = query_value(req.query, "limit")) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
    // The whole text must be a number, so "5x" and an empty value are refused. A limit of 0 is
    // valid and gives an empty list.
    if (ec != std::errc() || p != text->data() + text->size() || limit > 255)
      return api_error(400, "invalid_query", "limit must be 0 to 255");
  }
  const auto now = now_seconds();
  auto regs = with_store(
      [&](HubStore& s) { return s.registrations_since(now - options.peer_fresh.count()); });
  if (!regs) return store_failed(regs.error());
  std::vector<const Registration*> serving;
  for (const auto& r : *regs) {
    if (r.draining || r.lease_expires_at <= now) continue;
    if (std::find(r.active_profiles.begin(), r.active_profiles.end(), profile) !=
        r.active_profiles.end())
      serving.push_back(&r);
  }
  // Stable, so peers with equal queues keep the order the store returned them in. The limit is
  // applied afterwards and so drops the busiest.
  std::stable_sort(serving.begin(), serving.end(),
                   [](const auto* a, const auto* b) { return a->queue_ms < b->queue_ms; });
  json::array peers;
  for (const auto* r : serving) {
    if (peers.size() >= limit) break;
    json::array addresses;
    for (const auto& a : r->addresses) addresses.emplace_back(a);
    json::object e{{"peerId", r->peer_id},
                   {"addresses", std::move(addresses)},
                   {"queueMs", r->queue_ms},
                   {"freeSlots", r->free_slots},
                   {"lastSeenAt", at(r->last_seen)}};
    e["capacityClass"] =
        r->capacity_class.empty() ? json::value(nullptr) : json::value(r->capacity_class);
    e["leaseExpiresAt"] = at(r->lease_expires_at);
    peers.push_back(std::move(e));
  }
  return ServerResponse::json(200, json::object{{"peers", std::move(peers)}});
}

// Accepts the report of a finished job from its requester. The checks go from the receipt's inner
// consistency, through who the caller is, to the two signatures; nothing about the job is stored
// until the last one holds. The server takes no part in this call, so its agreement is shown by
// its signature alone.
ServerResponse HubService::State::job_result(const ServerRequest& req) {
  namespace rv = corvane_eligibility::receipt_v2;
  auto caller = authenticate(req, true);
  if (!caller) return std::move(caller.error());
  static constexpr Field kFields[] = {
      {"outcome", Kind::text}, {"receipt", Kind::object}, {"receiptDigest", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  auto receipt = rv::ReceiptV2::from_json(body->at("receipt"));
  if (!receipt) return api_error(400, "invalid_receipt", receipt.error().to_string());
  auto bad = [](std::string_view why) { return api_error(400, "invalid_receipt", why); };
  auto digest = receipt->receipt_digest();
  if (!digest) return bad(digest.error().to_string());
  // The first seven characters of the computed digest are cut off before comparing, and the same
  // shortened form goes into the row below.
  if (text_of(*body, "receiptDigest") != std::string_view(*digest).substr(7))
    return bad("receiptDigest is not the receipt's digest");
  if (text_of(*body, "outcome") != receipt->outcome) return bad("outcome differs from the receipt");
  auto cohort = rv::ReceiptV2::cohort_digest_of(receipt->peers);
  // Recomputed from the peers listed, so a member added or changed after the digest was made shows
  // up here.
  if (!cohort || *cohort != receipt->cohort_digest)
    return bad("cohort_digest does not match peers");
  auto member = [&](std::string_view role) -> const rv::ReceiptPeer* {
    for (const auto& p : receipt->peers)
      if (p.role == role) return &p;
    return nullptr;
  };
  const auto* serving = member("server");
  const auto* requester = member("requester");
  if (serving == nullptr || requester == nullptr)
    return bad("the receipt needs a server and a requester member");
  // This ties the requester member to the caller's key, which is why the requester's signature can
  // be checked with caller->public_key further down.
  if (requester->installation_id != caller->installation_id ||
      requester->peer_id != corvane_identity::installation::peer_id_for(caller->public_key))
    return api_error(403, "not_requester", "only the receipt's requester reports it");
  // The server's key is read out of its peer id, so no store lookup is needed and a server that
  // has not enrolled at this hub can still be named. The installation id must belong to the same
  // key.
  auto server_key = corvane_identity::installation::public_key_from_peer_id(serving->peer_id);
  if (!server_key ||
      corvane_identity::installation::installation_id_for(*server_key) != serving->installation_id)
    return bad("the server member's peer id and installation id disagree");
  auto signed_by = [](const std::array<std::uint8_t, 32>& key, std::string_view signature,
                      const std::optional<std::vector<std::uint8_t>>& message) {
    auto sig = codec::base64_decode(signature, codec::Base64Form::UrlSafeNoPad);
    auto k = platform::crypto::Ed25519VerifyingKey::from_bytes(key);
    return sig && k && message && k->verify(*message, *sig);
  };
  // The two signatures are checked over different canonical forms, chosen by the flags: (false,
  // false) for the server and (true, false) for the requester.
  if (!signed_by(*server_key, receipt->server_signature, receipt->canonical_with(false, false)))
    return bad("server_signature does not verify");
  if (!signed_by(caller->public_key, receipt->requester_signature,
                 receipt->canonical_with(true, false)))
    return bad("requester_signature does not verify");
  // Filled by position. The token count is capped at INT64_MAX, because a larger unsigned value
  // would turn negative in the cast.
  JobResult row{std::string(std::string_view(*digest).substr(7)),
                receipt->request_id,
                caller->installation_id,
                serving->peer_id,
                receipt->profile_id,
                receipt->outcome,
                std::int64_t(std::min<std::uint64_t>(receipt->accepted_tokens, INT64_MAX)),
                json::serialize(body->at("receipt"))};
  // False means the store already had this result. The reply is then "duplicate" with no grants,
  // so a report sent twice is granted once.
  auto fresh = with_store([&](HubStore& s) { return s.put_job_result(row, now_seconds()); });
  if (!fresh) return store_failed(fresh.error());
  json::array grants;
  if (*fresh)
    grants.push_back(json::object{{"peerId", serving->peer_id}, {"tokens", row.accepted_tokens}});
  return ServerResponse::json(200, json::object{{"reason", *fresh ? "accepted" : "duplicate"},
                                                {"grants", std::move(grants)}});
}

ServerResponse HubService::State::catalog(const ServerRequest& req) {
  // The catalogue is public and a node fetches it before it has enrolled, signed all the same:
  // the envelope of an installation the hub knows must hold, one it does not know changes nothing.
  if (auto header = req.header("authorization")) {
    // Decoded first just to learn the id; for a known installation authenticate decodes it again
    // and applies the full check, including the rate limit and the nonce. An envelope that cannot
    // be decoded is refused outright.
    auto envelope = decode_envelope(*header);
    if (!envelope) return api_error(401, envelope.error().code, envelope.error().message);
    auto key =
        with_store([&](HubStore& s) { return s.installation_key(envelope->installation_id); });
    if (!key) return store_failed(key.error());
    if (*key) {
      if (auto caller = authenticate(req, false); !caller) return std::move(caller.error());
    }
  }
  auto doc = signer.issue_catalog(options.catalog_version, generated_at, options.catalog_profiles);
  if (current_faults().bad_catalog_signature) {
    // The fault flips one bit of the signature and leaves the rest alone: the document stays well
    // formed and the signature keeps its length, so it takes a real verification to notice.
    auto sig = codec::base64_decode(doc["signature"].as_string(), codec::Base64Form::Standard);
    if (sig && !sig->empty()) {
      (*sig)[0] ^= 0x01;
      doc["signature"] = codec::base64_encode(*sig, codec::Base64Form::Standard);
    }
  }
  return ServerResponse::json(200, doc);
}

// Counts recent, unlapsed registrations. A draining peer is counted here although lookup leaves it
// out, and a peer with two active profiles adds one to peersOnline and one to each of the two
// models.
ServerResponse HubService::State::stats(const ServerRequest&) {
  const auto now = now_seconds();
  auto regs = with_store(
      [&](HubStore& s) { return s.registrations_since(now - options.peer_fresh.count()); });
  if (!regs) return store_failed(regs.error());
  // A vector and not a map, so the models come out in catalogue order, followed by other profiles
  // in the order they are met.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  auto slot = [&](const std::string& id) -> std::uint64_t& {
    for (auto& [k, n] : counts)
      if (k == id) return n;
    return counts.emplace_back(id, 0).second;
  };
  // Creates a zero for the catalogue's profiles, so a model with no peers is still listed.
  for (const auto& p : options.catalog_profiles)
    if (p.is_object())
      if (const auto* id = p.as_object().if_contains("profile_id"); id && id->is_string())
        slot(std::string(id->get_string()));
  std::uint64_t online = 0;
  for (const auto& r : *regs) {
    if (r.lease_expires_at <= now) continue;
    ++online;
    for (const auto& p : r.active_profiles) ++slot(p);
  }
  json::array models;
  for (const auto& [id, n] : counts)
    models.push_back(json::object{{"profileId", id}, {"peers", n}});
  return ServerResponse::json(
      200, json::object{
               {"peersOnline", online}, {"models", std::move(models)}, {"generatedAt", at(now)}});
}

ServerResponse HubService::State::model_request(const ServerRequest& req) {
  if (!allow("address:" + req.peer_address))
    return api_error(429, "rate_limited", "too many requests", true);
  static constexpr Field kFields[] = {{"artifact_bytes", Kind::unsigned_int},
                                      {"artifact_path", Kind::text},
                                      {"artifact_sha256", Kind::text},
                                      {"display_name", Kind::text},
                                      {"hf_repo", Kind::text},
                                      {"hf_revision", Kind::text},
                                      {"quant_bits", Kind::unsigned_int, false, 8},
                                      {"quant_method", Kind::text}};
  auto body = read_body(req.body, options.body_limit, kFields);
  if (!body) return std::move(body.error());
  ModelRequest r{text_of(*body, "hf_repo"),          text_of(*body, "hf_revision"),
                 text_of(*body, "artifact_path"),    text_of(*body, "artifact_sha256"),
                 number_of(*body, "artifact_bytes"), text_of(*body, "quant_method"),
                 number_of(*body, "quant_bits"),     text_of(*body, "display_name")};
  const bool path_ok = !r.artifact_path.empty() && r.artifact_path.size() <= 200 &&
                       std::all_of(r.artifact_path.begin(), r.artifact_path.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                c == '_' || c == '/' || c == '-';
                       });
  // These checks share one answer, which does not say what was wrong. The lower bound on
  // artifact_bytes also catches values above INT64_MAX, which number_of has turned negative.
  if (!valid_hf_repo(r.hf_repo) || !hex_of_length(r.hf_revision, 40) || !path_ok ||
      !hex_of_length(r.artifact_sha256, 64) || r.artifact_bytes < 1 || r.quant_method.empty() ||
      r.quant_method.size() > 24 || r.quant_bits < 1 || r.display_name.empty() ||
      r.display_name.size() > 80)
    return api_error(400, "invalid_request", "the model request failed validation");
  // The random id is a proposal: the store answers with the id to report and whether the request
  // is new, which decides between "queued" and "exists".
  auto stored = with_store(
      [&](HubStore& s) { return s.put_model_request(r, "req-" + random_hex(12), now_seconds()); });
  if (!stored) return store_failed(stored.error());
  return ServerResponse::json(200, json::object{{"status", stored->second ? "queued" : "exists"},
                                                {"requestId", stored->first}});
}

// Answers 204 when there is nothing newer. The query is validated first, so a bad one gets 400
// even when no update is configured.
ServerResponse HubService::State::update_manifest(const ServerRequest& req) {
  const auto target = query_value(req.query, "target");
  const auto arch = query_value(req.query, "arch");
  const auto current = query_value(req.query, "current_version");
  if (!target || !arch || !current || target->empty() || arch->empty())
    return api_error(400, "invalid_query", "target, arch and current_version are needed");
  const auto running = version_of(*current);
  if (!running) return api_error(400, "invalid_query", "current_version is not a version");
  if (!options.update) return ServerResponse::empty(204);
  const auto offered = version_of(options.update->version);
  // Arrays compare number by number from the front, so 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong. Equal numbers mean no update.
  if (!offered || *offered <= *running) return ServerResponse::empty(204);
  const auto& u = *options.update;
  json::object platforms;
  // The reply names just the platform that asked: linux and x86_64 give "linux-x86_64". The same
  // url and signature are offered whatever the platform.
  platforms[*target + "-" + *arch] = json::object{{"url", u.url}, {"signature", u.signature}};
  return ServerResponse::json(200, json::object{{"version", u.version},
                                                {"notes", u.notes},
                                                {"pub_date", u.pub_date},
                                                {"platforms", std::move(platforms)}});
}

namespace {

using Endpoint = ServerResponse (HubService::State::*)(const ServerRequest&);

// Applies the failure modes, then answers through `endpoint` (every endpoint is synchronous:
// its SQLite work is a few short statements).
http::Handler api_handler(std::weak_ptr<HubService::State> weak, Endpoint endpoint) {
  // Holds the state weakly, because the state owns the server that owns this handler; once the
  // state is gone the answer is 503. An injected answer returns before the endpoint runs, so it
  // uses no nonce, costs no rate token and writes nothing to the store.
  return [weak, endpoint](ServerRequest req) -> asio::awaitable<ServerResponse> {
    auto s = weak.lock();
    if (!s) co_return ServerResponse::empty(503);
    // Pairs enter with leave however the coroutine ends, including its destruction while it waits
    // on the timer.
    struct Open {
      std::shared_ptr<HubService::State> s;
      std::string path;
      ~Open() { s->leave(path); }
    };
    s->enter(req.path);
    const Open open{s, req.path};
    const auto f = s->current_faults();
    const bool hit =
        f.paths.empty() || std::find(f.paths.begin(), f.paths.end(), req.path) != f.paths.end();
    // The delay comes first and combines with the others: with a delay and a status set, the error
    // arrives late. Of status and malformed, status wins.
    if (hit && f.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + f.delay;
      while (!s->stopping && std::chrono::steady_clock::now() < until) {
        // Waits 20 ms or what is left, whichever is shorter: a 50 ms delay takes steps of about
        // 20, 20 and 10. The short steps let the loop notice stopping.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(
            20ms, until - std::chrono::steady_clock::now()));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (hit && f.status)
      co_return api_error(*f.status, "injected", "failure injected by the testbed", true);
    if (hit && f.malformed)
      co_return ServerResponse::text(200, "{\"peers\": [", "application/json");
    co_return ((*s).*endpoint)(req);
  };
}

// Wraps the administration calls. The token is checked before the body is parsed, and injected
// faults do not apply, so a fault can still be cleared while it is in force.
http::Handler admin_handler(
    std::weak_ptr<HubService::State> weak,
    std::function<ServerResponse(HubService::State&, const json::value&)> fn) {
  return [weak, fn](ServerRequest req) -> asio::awaitable<ServerResponse> {
    auto s = weak.lock();
    if (!s) co_return ServerResponse::empty(503);
    if (!same_secret(req.header(kAdminHeader).value_or(""), s->admin_token))
      co_return api_error(401, "admin_token", "the X-Testbed-Admin header is missing or wrong");
    // Stays null for an empty body, so fn has to cope with a value that is not an object.
    json::value body;
    if (!req.body.empty()) {
      auto parsed = platform::json::parse(req.body);
      if (!parsed) co_return api_error(400, "malformed_json", parsed.error().to_string());
      body = std::move(*parsed);
    }
    co_return fn(*s, body);
  };
}

}  // namespace

// Neither server is started until both are bound. On an early return the half-built state is
// destroyed along with whatever was opened.
std::expected<std::unique_ptr<HubService>, std::string> HubService::start(
    asio::any_io_executor executor, HubOptions options) {
  // Copied out first, because options is moved into the state below; from there on the code reads
  // o, the state's copy.
  std::array<std::uint8_t, 32> seed = options.hub_seed;
  if (std::all_of(seed.begin(), seed.end(), [](std::uint8_t b) { return b == 0; }))
    seed = corvane_eligibility::testsupport::development_hub_seed();
  auto state = std::make_shared<State>(std::move(options), seed);
  auto& o = state->options;
  state->faults = o.faults;
  // A token is made up when none is given, because same_secret would accept a request without the
  // header if the expected token were empty.
  state->admin_token = o.admin_token.empty() ? random_token() : o.admin_token;
  auto store = HubStore::open(o.database);
  if (!store) return std::unexpected("hub state " + o.database.string() + ": " + store.error());
  state->store = std::move(*store);

  std::weak_ptr<State> weak = state;
  const std::string api(kApi);
  http::Router router;
  router.route("POST", api + "/auth/device/start", api_handler(weak, &State::device_start))
      .route("POST", api + "/auth/device/complete", api_handler(weak, &State::device_complete))
      .route("POST", api + "/peers/register", api_handler(weak, &State::register_peer))
      .route("POST", api + "/peers/heartbeat", api_handler(weak, &State::heartbeat))
      .route("POST", api + "/peers/challenge/start", api_handler(weak, &State::challenge_start))
      .route("POST", api + "/peers/challenge/complete",
             api_handler(weak, &State::challenge_complete))
      .route("POST", api + "/peers/lease", api_handler(weak, &State::lease))
      .route("GET", api + "/peers", api_handler(weak, &State::lookup))
      .route("POST", api + "/events/job-result", api_handler(weak, &State::job_result))
      .route("GET", api + "/catalog", api_handler(weak, &State::catalog))
      .route("GET", api + "/stats", api_handler(weak, &State::stats))
      .route("POST", api + "/catalog/requests", api_handler(weak, &State::model_request))
      .route("GET", "/downloads/latest.json", api_handler(weak, &State::update_manifest));
  if (o.echo) router.route("POST", api + "/echo", api_handler(weak, &State::echo));
  // The browser pages bypass api_handler: faults and delays do not reach them and path_count does
  // not count them, so a device can be approved while the API is made to fail.
  auto page = [weak](Endpoint e) {
    return [weak, e](ServerRequest req) -> asio::awaitable<ServerResponse> {
      auto s = weak.lock();
      if (!s) co_return ServerResponse::empty(503);
      co_return ((*s).*e)(req);
    };
  };
  router.route("GET", "/verify", page(&State::verify_page))
      .route("POST", "/verify", page(&State::verify_submit));
  http::ServerOptions server_options;
  server_options.tls = o.tls;
  // Bodies up to here reach the hub, which answers larger ones than its own limit itself.
  server_options.body_limit = std::max<std::size_t>(o.body_limit * 4, 1 << 20);
  auto server =
      http::Server::bind(executor, "127.0.0.1", o.port, std::move(router), server_options);
  if (!server) return std::unexpected("hub listener: " + server.error().to_string());

  // Served on a port of its own, bound below without TLS options, so its address is plain http
  // even when the hub uses TLS.
  http::Router admin;
  admin
      .route("GET", "/admin/state",
             admin_handler(weak,
                           [](State& s, const json::value&) {
                             auto c = s.with_store([](HubStore& st) { return st.counts(); });
                             if (!c) return store_failed(c.error());
                             return ServerResponse::json(
                                 200, json::object{{"installations", c->installations},
                                                   {"sessions", c->sessions},
                                                   {"registrations", c->registrations},
                                                   {"leases", c->leases},
                                                   {"jobResults", c->job_results},
                                                   {"modelRequests", c->model_requests},
                                                   {"faults", s.current_faults().to_json()}});
                           }))
      .route("POST", "/admin/faults",
             admin_handler(weak,
                           [](State& s, const json::value& body) {
                             auto f = Faults::from_json(body);
                             if (!f) return api_error(400, "invalid_faults", f.error());
                             // Held until the reply is built from s.faults. current_faults takes
                             // the same mutex, which is not recursive, so calling it here would
                             // deadlock.
                             std::lock_guard hold(s.lock);
                             s.faults = std::move(*f);
                             return ServerResponse::json(200, s.faults.to_json());
                           }))
      .route("POST", "/admin/approve",
             admin_handler(
                 weak,
                 [](State& s, const json::value& body) {
                   const auto* code =
                       body.is_object() ? body.as_object().if_contains("userCode") : nullptr;
                   if (code == nullptr || !code->is_string())
                     return api_error(400, "invalid_body", "userCode is needed");
                   auto ok = s.with_store([&](HubStore& st) {
                     return st.approve_user_code(std::string(code->get_string()), now_seconds());
                   });
                   if (!ok) return store_failed(ok.error());
                   return ServerResponse::json(200, json::object{{"approved", *ok}});
                 }))
      .route("POST", "/admin/revoke", admin_handler(weak, [](State& s, const json::value& body) {
               std::optional<std::string> who;
               if (body.is_object())
                 if (const auto* id = body.as_object().if_contains("installationId");
                     id && id->is_string())
                   who = std::string(id->get_string());
               auto n = s.with_store([&](HubStore& st) { return st.revoke_sessions(who); });
               if (!n) return store_failed(n.error());
               return ServerResponse::json(200, json::object{{"revoked", *n}});
             }));
  auto admin_server = http::Server::bind(executor, "127.0.0.1", o.admin_port, std::move(admin));
  if (!admin_server)
    return std::unexpected("hub admin listener: " + admin_server.error().to_string());

  // Set before the servers start, because device_start reads base_url without a lock. The ports
  // come from the bound servers and not from the options.
  state->base_url = fmt::format("{}://127.0.0.1:{}", o.tls ? "https" : "http", server->port());
  state->admin_url = fmt::format("http://127.0.0.1:{}", admin_server->port());
  server->start();
  admin_server->start();
  state->server.emplace(std::move(*server));
  state->admin.emplace(std::move(*admin_server));
  return std::unique_ptr<HubService>(new HubService(std::move(state)));
}

HubService::~HubService() {
  stop();
}

// Ends the waits and drops both servers. It may be called again, as the destructor does after an
// explicit stop: the resets then find nothing to do. The state itself remains, so faults, path
// counts and the URLs can still be read.
void HubService::stop() {
  if (!state_) return;
  state_->stopping = true;
  state_->server.reset();
  state_->admin.reset();
}

std::string HubService::base_url() const {
  return state_->base_url;
}
std::string HubService::admin_url() const {
  return state_->admin_url;
}
std::uint16_t HubService::port() const {
  // 0 once stop has dropped the server, whereas base_url goes on giving the old address.
  return state_->server ? state_->server->port() : 0;
}
const std::string& HubService::admin_token() const {
  return state_->admin_token;
}
std::string HubService::public_key_hex() const {
  return state_->signer.public_key_hex();
}

HubService::PathCount HubService::path_count(const std::string& path) const {
  std::lock_guard hold(state_->lock);
  const auto it = state_->loads.find(path);
  if (it == state_->loads.end()) return {};
  return {it->second.requests, it->second.most_at_once};
}

Faults HubService::faults() const {
  return state_->current_faults();
}

void HubService::set_faults(Faults faults) {
  std::lock_guard hold(state_->lock);
  // Requests that have already taken their snapshot keep it; the new faults hold for those that
  // arrive later.
  state_->faults = std::move(faults);
}

// False covers a store failure as well as a code that was not approved.
bool HubService::approve(const std::string& code) {
  auto ok =
      state_->with_store([&](HubStore& s) { return s.approve_user_code(code, now_seconds()); });
  return ok && *ok;
}

// A store failure is reported as 0, the same as having nothing to revoke.
std::int64_t HubService::revoke_sessions(const std::optional<std::string>& installation_id) {
  auto n = state_->with_store([&](HubStore& s) { return s.revoke_sessions(installation_id); });
  return n ? *n : 0;
}

}  // namespace testbed::hub
