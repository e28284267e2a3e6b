// Verify-drafts costs against the bare work they cannot avoid, measured in the same run:
//  (a) a signed request/result pair: each record signed, written as frame text, parsed, read by its
//      strict reader and its signature checked, against Ed25519 sign + verify of the same preimage
//      bytes (target <= 1.30);
//  (b) the prefix chain extended by 4096 tokens against one SHA-256 of the same 32 + 16384 bytes
//      (target <= 1.20).
// Batches of each side alternate over many rounds, so a change of machine load hits both alike;
// the median of the per-round ratios is printed with its quartiles.
//
//   bench_session [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_session/session.hpp"
#include "corvane_session/verifydrafts/records.hpp"
#include "corvane_session/verifydrafts/signing.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/write.hpp"

namespace {

namespace cs = corvane_session;
namespace vd = corvane_session::verifydrafts;
using Clock = std::chrono::steady_clock;

// Volatile, so each store must happen and the timed results can't be optimised away.
volatile std::size_t g_sink = 0;

// Ends the process with status 1 and never returns, so callers may use the checked value straight
// after it.
void fail(std::string_view what) {
  fmt::print(stderr, "bench_session: {}\n", what);
  std::exit(1);
}

struct Party {
  platform::crypto::Ed25519SigningKey signing;
  platform::crypto::Ed25519VerifyingKey verifying;
  std::string installation_id;
  std::string peer_id;
};

// The seed is the byte b repeated 32 times, so each run gets the same keys, and both ids come from
// the same public key as the signatures.
Party party(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  auto signing = platform::crypto::Ed25519SigningKey::from_seed(seed);
  auto verifying = *platform::crypto::Ed25519VerifyingKey::from_bytes(signing.public_key());
  return {signing, verifying,
          corvane_identity::installation::installation_id_for(signing.public_key()),
          corvane_identity::installation::peer_id_for(signing.public_key())};
}

// The parties are declared first because members are initialised in that order and the constructor
// body needs their ids. The stored records stay unsigned; exchange() signs a copy.
struct Pair {
  Party proposer = party(1);
  Party verifier = party(2);
  vd::VerifyDrafts request;
  vd::VerifyDraftsResult result;
  std::vector<std::uint8_t> request_preimage;
  std::vector<std::uint8_t> result_preimage;

  Pair() {
    std::vector<std::uint32_t> window(cs::WINDOW_CAP);
    // Fixed values, so each run signs the same window: 100000, 107919, 115838 and so on.
    for (std::uint32_t i = 0; i < window.size(); ++i) window[i] = 100000 + i * 7919;
    // The values go in by position, so their order must follow the record's fields.
    request = {"vd-00112233445566778899aabbccddeeff",
               std::string(cs::PROTOCOL_VERSION),
               2,
               1,
               "cvp1:" + std::string(64, 'a'),
               std::string(cs::GENESIS_PREFIX_HASH),
               std::string(64, 'b'),
               window,
               proposer.peer_id,
               "0123456789abcdef0123456789abcdef",
               20000,
               proposer.installation_id,
               ""};
    // Session id, version and nonce repeat the request's. The hash chains the first 20 window
    // tokens onto the request's parent hash, so the window must hold at least 20.
    result = {
        request.session_id,
        request.protocol_version,
        1,
        1,
        20,
        20,
        4242,
        *cs::compute_prefix_hash(request.parent_prefix_hash,
                                 std::vector<std::uint32_t>(window.begin(), window.begin() + 20)),
        37,
        request.nonce,
        verifier.installation_id,
        ""};
    // Computed once here, so that bare() pays for signing and verifying alone and not for building
    // the bytes.
    request_preimage = *vd::signing_preimage(request);
    result_preimage = *vd::signing_preimage(result);
  }

  // One side's record: signed, written, parsed, read strictly and checked.
  template <class Record, class Sign, class Parse, class Verify>
  void exchange(Record record, const Party& by, Sign sign, Parse parse, Verify verify) const {
    // The record came by value, so each call starts from the same unsigned one.
    record.signature = *sign(record, by.signing);
    const std::string text = *platform::json::to_text(record.to_json());
    auto tree = platform::json::parse(text);
    if (!tree) fail("frame text does not parse");
    auto back = parse(*tree);
    // Checks the record read back from the text and not the one in memory, so a field lost on the
    // way would break the signature and end the bench.
    if (!back || !verify(*back, by.verifying)) fail("record does not verify");
    g_sink = g_sink + text.size();
  }

  // The proposer signs the request and the verifier the result: two signatures and two checks, the
  // same number as in bare().
  void ours() const {
    exchange(
        request, proposer,
        [](const auto& r, const auto& k) { return vd::sign_verify_drafts(r, k); },
        [](const auto& v) { return vd::VerifyDrafts::parse(v); },
        [](const auto& r, const auto& k) {
          // Turns the check's result into the plain bool that exchange() tests.
          return vd::verify_verify_drafts_signature(r, k).has_value();
        });
    exchange(
        result, verifier,
        [](const auto& r, const auto& k) { return vd::sign_verify_drafts_result(r, k); },
        [](const auto& v) { return vd::VerifyDraftsResult::parse(v); },
        [](const auto& r, const auto& k) {
          return vd::verify_verify_drafts_result_signature(r, k).has_value();
        });
  }

  void bare() const {
    const auto a = proposer.signing.sign(request_preimage);
    if (!proposer.verifying.verify(request_preimage, a)) fail("bare request does not verify");
    const auto b = verifier.signing.sign(result_preimage);
    if (!verifier.verifying.verify(result_preimage, b)) fail("bare result does not verify");
  }

  // The work beyond sign + verify, by step, for the floor line.
  void preimages() const {
    // Builds two preimages, one per record; the report doubles the time because signing and
    // checking each need one.
    g_sink = g_sink + vd::signing_preimage(request)->size() + vd::signing_preimage(result)->size();
  }
  // Derives one id, while a pair needs two, so this time is doubled in the report as well.
  void sender_ids() const {
    g_sink =
        g_sink +
        corvane_identity::installation::installation_id_for(proposer.signing.public_key()).size();
  }
};

struct Chain {
  std::vector<std::uint32_t> tokens = std::vector<std::uint32_t>(4096);
  std::vector<std::uint8_t> bytes;

  Chain() {
    // Unsigned multiplication wraps at 2^32, and as the factor is odd the 4096 tokens all differ.
    // Token 2, for example, is 5308871522 - 4294967296 = 1013904226.
    for (std::uint32_t i = 0; i < tokens.size(); ++i) tokens[i] = i * 2654435761U;
    bytes = *platform::codec::hex_decode(cs::GENESIS_PREFIX_HASH);
    // Each token goes in low byte first: 0x01020304 becomes 04 03 02 01. With the 32 bytes of the
    // parent hash that makes 32 + 4 * 4096 = 16416 bytes.
    for (const std::uint32_t t : tokens)
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(t >> (8 * k)));
    const auto expected = platform::codec::hex_encode(platform::crypto::sha256(bytes));
    // The ratio means something only if both sides hash the same bytes, so this is proved once
    // before any timing.
    if (cs::compute_prefix_hash(cs::GENESIS_PREFIX_HASH, tokens) != expected)
      fail("prefix chain differs from the hash of its bytes");
  }
  // Starts from the genesis hash on each call, so no call depends on the one before.
  void ours() const {
    g_sink = g_sink + cs::compute_prefix_hash(cs::GENESIS_PREFIX_HASH, tokens)->size();
  }
  void bare() const { g_sink = g_sink + platform::crypto::sha256(bytes)[0]; }
};

template <class F>
double ns_per_call(F&& f, int calls) {
  // The clock is read once around the whole batch, which spreads its cost over the calls. The
  // count must be at least 1.
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// Calls per batch so that one batch of the cheaper side takes about 20 ms.
template <class F>
int calibrate(F&& f) {
  // Doubles until a batch reaches 20 ms. At 1 us a call, 16384 calls take 16.4 ms, so 32768 are
  // chosen. The cap of 2^24 ends the search for a call too cheap to measure.
  int calls = 1;
  while (ns_per_call(f, calls) * calls < 20e6 && calls < (1 << 24)) calls *= 2;
  return calls;
}

// The two times are medians of their own, so their quotient need not equal the median of the
// per-round ratios.
struct Ratio {
  double median, q1, q3, ours_ns, bare_ns;
};

// Picks the nearest rank without interpolating; the vector must not be empty. With 31 rounds the
// quartiles and median are at indexes 8, 15 and 23.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

template <class Ours, class Bare>
Ratio compare(Ours&& ours, Bare&& bare, int rounds) {
  // Both sides run the count found for the bare side, so their batches do equal amounts of work.
  const int calls = calibrate(bare);
  // These times are thrown away; they only bring caches and clock speed to a steady state.
  for (int i = 0; i < 3; ++i) {  // warm-up
    ns_per_call(ours, calls);
    ns_per_call(bare, calls);
  }
  std::vector<double> ratios, ours_ns, bare_ns;
  for (int r = 0; r < rounds; ++r) {
    double o, b;
    // Which side goes first changes each round, so neither gains from its place.
    if (r % 2 == 0) {
      b = ns_per_call(bare, calls);
      o = ns_per_call(ours, calls);
    } else {
      o = ns_per_call(ours, calls);
      b = ns_per_call(bare, calls);
    }
    ratios.push_back(o / b);
    ours_ns.push_back(o);
    bare_ns.push_back(b);
  }
  return {quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75),
          quantile(ours_ns, 0.5), quantile(bare_ns, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 3, as is any smaller count.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::full_or_short(31, 3);
  // Both are built once, outside all timing, and their constructors prepare the inputs the two
  // sides share.
  const Pair pair;
  const Chain chain;

  const Ratio p = compare([&] { pair.ours(); }, [&] { pair.bare(); }, rounds);
  const int few = calibrate([&] { pair.preimages(); });
  const double preimage_ns = ns_per_call([&] { pair.preimages(); }, few);
  // The inner calibration finishes before the outer call starts its clock.
  const double ids_ns =
      ns_per_call([&] { pair.sender_ids(); }, calibrate([&] { pair.sender_ids(); }));
  fmt::print(
      "session pair: {}-token window; request+result signed, written, parsed, read and checked "
      "{:.1f} us, bare Ed25519 sign+verify of both preimages {:.1f} us; ratio {:.3f} "
      "(quartiles {:.3f} .. {:.3f}, {} rounds; target <= 1.30) {}\n",
      cs::WINDOW_CAP, p.ours_ns / 1e3, p.bare_ns / 1e3, p.median, p.q1, p.q3, rounds,
      p.median <= 1.30 ? "ok" : "SLOW");
  // The first figure is the difference of the two median times; the parts were timed on their own,
  // so they need not add up to it.
  fmt::print(
      "  beyond sign+verify: {:.1f} us per pair, of which canonical preimages {:.1f} us (4 per "
      "pair) and sender ids {:.1f} us (2 per pair)\n",
      (p.ours_ns - p.bare_ns) / 1e3, 2 * preimage_ns / 1e3, 2 * ids_ns / 1e3);

  const Ratio c = compare([&] { chain.ours(); }, [&] { chain.bare(); }, rounds);
  fmt::print(
      "session chain: extension by 4096 tokens {:.2f} us, one SHA-256 of the same {} bytes "
      "{:.2f} us; ratio {:.3f} (quartiles {:.3f} .. {:.3f}, {} rounds; target <= 1.20) {}\n",
      c.ours_ns / 1e3, chain.bytes.size(), c.bare_ns / 1e3, c.median, c.q1, c.q3, rounds,
      c.median <= 1.20 ? "ok" : "SLOW");
  // A missed target only prints SLOW and still exits with 0; a failed check exits with 1 through
  // fail().
  return 0;
}
