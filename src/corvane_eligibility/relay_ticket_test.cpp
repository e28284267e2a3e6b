/*
 * Checks ticket parsing against wire texts built by hand and one issued by the test hub. Payloads
 * are formatted as raw JSON text, encoded and joined to a signature segment, so a test can spoil
 * exactly one layer: the size, the segments, the base64, the JSON, the canonical form, the nonce
 * or the times. Since parsing does not verify signatures, most cases simply leave that segment
 * empty. The expected texts also pin which check comes first when several would fail.
 */
#include "corvane_eligibility/relay_ticket.hpp"

#include <gtest/gtest.h>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_eligibility::relay_ticket {
namespace {

using platform::codec::Base64Form;
using testsupport::TestHub;

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// Encodes in the form the ticket segments use: URL-safe alphabet, no padding.
std::string b64(std::string_view s) {
  return platform::codec::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()),
      Base64Form::UrlSafeNoPad);
}

// A canonical payload with the given values, members in the canonical order.
std::string payload(std::string_view inst, std::string_view peer, std::string_view issued,
                    std::string_view expires, std::string_view nonce) {
  return fmt::format(
      R"({{"expires_at":"{}","installation_id":"{}","issued_at":"{}","nonce":"{}","peer_id":"{}"}})",
      expires, inst, issued, nonce, peer);
}

// The two times are ten minutes apart, exactly the 600 seconds the parser demands.
std::string good_payload() {
  return payload("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z", kNonce);
}

// Gives the error text, or an empty string when the ticket is accepted, so both outcomes fit one
// comparison.
std::string error_of(std::string_view wire) {
  auto t = RelayAdmissionTicket::from_wire(wire);
  return t ? std::string() : t.error().to_string();
}

// Parses a ticket from the hub and checks that its canonical bytes equal the hand-written payload.
// This ties the hub's rendering, the parser's rendering and the local format string together.
TEST(RelayTicket, IssuedTicketParses) {
  const TestHub hub;
  const std::string wire =
      hub.issue_ticket("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z", kNonce);
  auto t = RelayAdmissionTicket::from_wire(wire);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->installation_id, "inst");
  EXPECT_EQ(t->peer_id, "peer");
  EXPECT_EQ(t->issued_at, "2025-03-01T12:00:00Z");
  EXPECT_EQ(t->expires_at, "2025-03-01T12:10:00Z");
  EXPECT_EQ(t->nonce, kNonce);
  const auto bytes = t->canonical_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), good_payload());
  // The hub's signature is over the canonical payload (the relay checks it, the node does not).
  EXPECT_EQ(t->signature_bytes.size(), 64u);
  EXPECT_TRUE(hub.verifying_key().verify(*bytes, t->signature_bytes));
  // The hub's random nonces must also meet the form the parser requires.
  EXPECT_TRUE(RelayAdmissionTicket::is_32_lower_hex(TestHub::ticket_nonce()));
}

// A valid ticket of exactly `total` bytes: the installation id and the signature length are
// chosen to fill it.
std::string ticket_of_size(std::size_t total) {
  // Lengthens the id until the space left for the signature is a possible base64 length. For a
  // total of 1024, a one-character id gives a 206-symbol payload and leaves 817, which is 1 modulo
  // 4 and impossible; two characters give 207 and leave 816, filled by 612 bytes. For 1025 the
  // first id already fits, leaving 818.
  for (std::size_t id = 1; id < 900; ++id) {
    const std::string p = b64(payload(std::string(id, 'i'), "peer", "2025-03-01T12:00:00Z",
                                      "2025-03-01T12:10:00Z", kNonce));
    if (p.size() + 1 > total) break;
    const std::size_t sig_chars = total - p.size() - 1;
    if (sig_chars % 4 == 1) continue;
    // Four symbols carry three bytes, and a remainder of 2 or 3 symbols carries 1 or 2 more. For
    // example, 22 symbols hold 5 * 3 + 1 = 16 bytes.
    const std::size_t sig_bytes = sig_chars / 4 * 3 + (sig_chars % 4 == 0 ? 0 : sig_chars % 4 - 1);
    const std::string sig = platform::codec::base64_encode(
        std::vector<std::uint8_t>(sig_bytes, 0xAB), Base64Form::UrlSafeNoPad);
    if (sig.size() == sig_chars) return p + "." + sig;
  }
  // No fit gives an empty string, which the callers' size assertions turn into a failure.
  return {};
}

// The bound is inclusive: 1024 bytes pass and 1025 fail, with both tickets otherwise valid. The
// 5000 dots would also fail to decode, so the reported size shows that length is checked before
// anything else.
TEST(RelayTicket, SizeBound) {
  const std::string exact = ticket_of_size(1024);
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(error_of(exact), "");
  const std::string over = ticket_of_size(1025);
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_EQ(error_of(over), "serialized ticket is 1025 bytes; the frozen bound is 1024");
  EXPECT_EQ(error_of(std::string(5000, '.')),
            "serialized ticket is 5000 bytes; the frozen bound is 1024");
}

TEST(RelayTicket, Errors) {
  // The valid 22-symbol signature explains the offsets below: whatever is appended to it is first
  // seen at offset 22.
  const std::string p = b64(good_payload());
  const std::string sig = b64("signature bytes!");  // 16 bytes: 22 symbols
  const std::string json = "strict canonical-JSON parse failed (exact field set): ";
  const std::string canonical = "payload is not the canonical JSON encoding of the ticket";
  const std::string nonce = "nonce must be 32 lowercase hex chars";
  struct Case {
    const char* name;
    std::string wire;
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  // Symbols in the decoder's errors are character codes: 46 is a dot, 10 a line feed, 43 a plus
  // and 66 a 'B'. In "AB" the final 'B' sets a bit beyond the one decoded byte, so it is refused.
  // Where two faults meet, the earlier check wins: a bad nonce in a payload that is not canonical
  // reports the canonical error, and issued_at is parsed before expires_at. Times are compared as
  // instants, so 14:10 at +02:00 is ten minutes after 12:00 UTC.
  const Case cases[] = {
      {"valid", p + "." + sig, ""},
      {"empty signature", p + ".", ""},
      {"no dot", p, "expected exactly two base64url segments separated by '.'"},
      {"three segments", p + "." + sig + ".x",
       "signature is not base64url: Invalid symbol 46, offset 22."},
      {"line feed after", p + "." + sig + "\n",
       "signature is not base64url: Invalid symbol 10, offset 22."},
      {"padded payload", b64("ab") + "=." + sig, "payload is not base64url: Invalid padding"},
      {"padded signature", p + "." + b64("ab") + "=",
       "signature is not base64url: Invalid padding"},
      {"standard alphabet", p + ".ab+c",
       "signature is not base64url: Invalid symbol 43, offset 2."},
      {"single leftover symbol", p + ".abcde",
       "signature is not base64url: Invalid input length: 5"},
      {"non-zero trailing bits", p + ".AB",
       "signature is not base64url: Invalid last symbol 66, offset 1."},
      {"empty payload", "." + sig, json + "EOF while parsing a value at line 1 column 0"},
      {"member order",
       b64(R"({"installation_id":"inst","expires_at":"2025-03-01T12:10:00Z","issued_at":"2025-03-01T12:00:00Z","nonce":"0123456789abcdef0123456789abcdef","peer_id":"peer"})") +
           ".",
       canonical},
      {"space after a colon",
       b64(R"({"expires_at": "2025-03-01T12:10:00Z","installation_id":"inst","issued_at":"2025-03-01T12:00:00Z","nonce":"0123456789abcdef0123456789abcdef","peer_id":"peer"})") +
           ".",
       canonical},
      {"other escaping",
       b64(payload("in\\u0073t", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z", kNonce)) +
           ".",
       canonical},
      {"array form",
       b64(R"(["inst","peer","2025-03-01T12:00:00Z","2025-03-01T12:10:00Z","0123456789abcdef0123456789abcdef"])") +
           ".",
       canonical},
      {"short array", b64(R"(["inst"])") + ".",
       json + "invalid length 1, expected struct RelayAdmissionTicket with 5 elements at line 1 "
              "column 8"},
      {"sixth member",
       b64(good_payload().substr(0, good_payload().size() - 1) + R"(,"z":"1"})") + ".",
       json + "unknown field `z`, expected one of `installation_id`, `peer_id`, `issued_at`, "
              "`expires_at`, `nonce`…"},
      {"duplicate nonce",
       b64(good_payload().substr(0, good_payload().size() - 1) + R"(,"nonce":"1"})") + ".",
       json + "duplicate field `nonce`…"},
      {"missing peer_id and nonce",
       b64(R"({"expires_at":"a","installation_id":"b","issued_at":"c"})") + ".",
       json + "missing field `peer_id`…"},
      {"number member", b64(R"({"expires_at":1})") + ".", json + "invalid type: integer `1`…"},
      {"not an object", b64("true") + ".",
       json + "invalid type: boolean `true`, expected struct RelayAdmissionTicket…"},
      {"trailing characters", b64(good_payload() + "x") + ".", json + "trailing characters…"},
      {"uppercase nonce",
       b64(payload("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z",
                   "0123456789ABCDEF0123456789abcdef")) +
           ".",
       nonce},
      {"31-char nonce",
       b64(payload("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z",
                   kNonce.substr(1))) +
           ".",
       nonce},
      {"33-char nonce",
       b64(payload("inst", "peer", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z",
                   std::string(kNonce) + "0")) +
           ".",
       nonce},
      {"bad nonce, not canonical",
       b64(R"({"installation_id":"inst","expires_at":"x","issued_at":"y","nonce":"n","peer_id":"p"})") +
           ".",
       canonical},
      {"different offsets",
       b64(payload("i", "p", "2025-03-01T12:00:00Z", "2025-03-01T14:10:00+02:00", kNonce)) + ".",
       ""},
      {"599 seconds",
       b64(payload("i", "p", "2025-03-01T12:00:01Z", "2025-03-01T12:10:00Z", kNonce)) + ".",
       "expires_at \u2212 issued_at is 599s; the frozen TTL is exactly 600s"},
      {"600.9 seconds",
       b64(payload("i", "p", "2025-03-01T12:00:00Z", "2025-03-01T12:10:00.9Z", kNonce)) + ".", ""},
      {"negative",
       b64(payload("i", "p", "2025-03-01T12:10:00Z", "2025-03-01T12:00:00Z", kNonce)) + ".",
       "expires_at \u2212 issued_at is -600s; the frozen TTL is exactly 600s"},
      {"both times unparseable", b64(payload("i", "p", "yesterday", "tomorrow", kNonce)) + ".",
       "unparseable RFC-3339 timestamp \"yesterday\": …"},
      {"expires_at unparseable",
       b64(payload("i", "p", "2025-03-01T12:00:00Z", "2025-03-01", kNonce)) + ".",
       "unparseable RFC-3339 timestamp \"2025-03-01\": …"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.wire);
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length comes from a string instead of
      // being counted as one.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
  // An empty signature segment is a valid ticket with no signature bytes, not an error.
  auto t = RelayAdmissionTicket::from_wire(p + ".");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->signature_bytes.empty());
}

// Expiry at 00:10 plus 120 seconds gives 00:12, still written at +02:00.
TEST(RelayTicket, AdmissionDeadlineKeepsTheOffset) {
  const std::string wire =
      b64(payload("i", "p", "2025-05-01T00:00:00+02:00", "2025-05-01T00:10:00+02:00", kNonce)) +
      ".";
  auto t = RelayAdmissionTicket::from_wire(wire);
  ASSERT_TRUE(t) << t.error().to_string();
  auto d = t->admission_deadline();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset_seconds, 7200);
  EXPECT_EQ(platform::codec::format_rfc3339(*d).value(), "2025-05-01T00:12:00+02:00");
  // The same instant in UTC falls on the previous day, 22:12. The offsets differ, so this equality
  // has to compare instants and not their written form.
  EXPECT_EQ(*d, *RelayAdmissionTicket::parse_ts("2025-04-30T22:12:00Z"));

  // Editing a copy reaches expiry times without building a wire text, as the deadline is computed
  // from the field alone.
  RelayAdmissionTicket late = *t;
  // Two minutes later the local clock reads 00:00:30 in year 10000, past the limit, although UTC
  // is five hours behind and still in 9999.
  late.expires_at = "9999-12-31T23:58:30+05:00";
  EXPECT_FALSE(late.admission_deadline());
  // Two minutes later it is 23:59:59, the last local second that is still allowed.
  late.expires_at = "9999-12-31T23:57:59+05:00";
  EXPECT_TRUE(late.admission_deadline());
  late.expires_at = "garbage";
  EXPECT_TRUE(late.admission_deadline().error().to_string().starts_with(
      "unparseable RFC-3339 timestamp \"garbage\": "));
}

TEST(RelayTicket, Is32LowerHex) {
  EXPECT_TRUE(RelayAdmissionTicket::is_32_lower_hex(kNonce));
  EXPECT_FALSE(RelayAdmissionTicket::is_32_lower_hex(""));
  EXPECT_FALSE(RelayAdmissionTicket::is_32_lower_hex(std::string(32, 'g')));
  EXPECT_FALSE(RelayAdmissionTicket::is_32_lower_hex(std::string(32, 'A')));
  // The last character takes two bytes in UTF-8, so the text has 32 characters but 33 bytes and
  // fails on length.
  EXPECT_FALSE(RelayAdmissionTicket::is_32_lower_hex(std::string(31, 'a') + "\xC3\xA9"));
}

}  // namespace
}  // namespace corvane_eligibility::relay_ticket
