// The probe's peer filter, the pairing verdicts of one round with the engine and the round given,
// the words of round failures, and the refusals that need no peer: an opening with a peer id
// that names no Ed25519 key, a dial that reaches nobody.
#include "corvane_desktop/chat/family_probe.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "platform/crypto/ed25519.hpp"
#include "testsupport/corvane_desktop/engine_node.hpp"

namespace corvane_desktop::chat {
namespace {

namespace json = boost::json;
namespace vd = corvane_node::verifydrafts;
using corvane_tracker_api::PeerEntry;

// Hosts have one free slot unless a case says otherwise, so a test names the slots only to make a
// host full.
PeerEntry entry(std::string id, std::vector<std::string> addresses, std::uint8_t free = 1) {
  PeerEntry p;
  p.peer_id = std::move(id);
  p.addresses = std::move(addresses);
  p.free_slots = free;
  return p;
}

TEST(FamilyProbePeer, TheFirstOtherHostWithAFreeSlotAndADirectAddressIsDialledThere) {
  const std::string quic = "/ip4/10.0.0.7/udp/4001/quic-v1";
  const std::string circuit = "/ip4/10.0.0.9/udp/4001/quic-v1/p2p/R/p2p-circuit/p2p/C";
  // Each entry fails for one reason of its own: the own id, no free slot, a relayed address, and
  // plain quic where quic-v1 is needed. A filter that lost one of these rules would return that
  // entry.
  const std::vector<PeerEntry> ladder{
      entry("self", {quic}),
      entry("full", {quic}, 0),
      entry("relayed", {circuit}),
      entry("bare-quic", {"/ip4/10.0.0.8/udp/4001/quic"}),
  };
  EXPECT_EQ(first_probe_peer(ladder, "self"), std::nullopt);

  auto with_fourth = ladder;
  with_fourth.push_back(entry("open", {"/ip4/0.0.0.0/udp/4001/quic-v1", quic}));
  EXPECT_EQ(first_probe_peer(with_fourth, "self"), (ProbePeer{"open", quic}));
  // The own id is compared byte for byte.
  EXPECT_EQ(first_probe_peer(ladder, "SELF"), (ProbePeer{"self", quic}));
  // The form the transport dials, "/p2p/<id>" after quic-v1: taken when it names the listed
  // host, passed over when it names another.
  const std::vector<PeerEntry> suffixed{entry("stale", {quic + "/p2p/someone-else"}),
                                        entry("named", {quic + "/p2p/named"})};
  EXPECT_EQ(first_probe_peer(suffixed, "self"), (ProbePeer{"named", quic + "/p2p/named"}));
}

TEST(FamilyProbeRound, EveryRoundFailureKindHasItsOwnWord) {
  using K = vd::RoundError::Kind;
  // The words are written out and not taken from the constants, so a changed constant fails here.
  // Failed has several rows because its text decides the word: trouble with a reply's content
  // gives "unparsable_result", trouble with receiving, sending or signing gives "io".
  const struct {
    vd::RoundError error;
    std::string_view word;
  } cases[] = {
      {vd::RoundError::make<K::Rejected>(), "rejected"},
      {vd::RoundError::make<K::Cancelled>(), "cancelled"},
      {vd::RoundError::make<K::Violation>(std::string()), "violation"},
      {vd::RoundError::make<K::PoisoningViolation>(std::string()), "torn_down"},
      {vd::RoundError::make<K::Ignored>(), "dropped"},
      {vd::RoundError::make<K::TimedOut>().with_detail("recv result"), "timed_out"},
      {vd::RoundError::make<K::WindowOutOfRange>(std::size_t{0}, std::size_t{0}),
       "window_too_large"},
      {vd::RoundError::make<K::Refused>(), "session_torn_down"},
      {vd::RoundError::make<K::Failed>("reject schema"), "unparsable_result"},
      {vd::RoundError::make<K::Failed>("cancel schema"), "unparsable_result"},
      {vd::RoundError::make<K::Failed>("unexpected reply frame"), "unparsable_result"},
      {vd::RoundError::make<K::Failed>("recv result"), "io"},
      {vd::RoundError::make<K::Failed>("send commit"), "io"},
      {vd::RoundError::make<K::Failed>("sign request"), "io"},
  };
  // The error's own text is printed on failure because several rows share the kind Failed.
  for (const auto& c : cases) EXPECT_EQ(family_round_failure_word(c.error), c.word) << c.error.to_string();
}

// An engine that accepts a fixed count of every window, or fails.
class FixedEngine final : public vd::BatchVerifyEngine {
 public:
  // An empty optional makes the engine fail, which leaves 0 free as a real count.
  explicit FixedEngine(std::optional<std::uint32_t> accepted) : accepted_(accepted) {}
  boost::asio::awaitable<std::expected<vd::VerifyOutcome, corvane_runtime::RuntimeError>> verify_window(
      std::vector<std::uint32_t>, vd::GenerationParams) override {
    // The self-check wraps this error, and the "engine fails" row expects the result as "engine
    // verify: http transport failure: engine gone".
    if (!accepted_)
      co_return std::unexpected(
          corvane_runtime::RuntimeError::make<corvane_runtime::RuntimeError::Kind::Http>(
              "engine gone"));
    // The second member stays empty even when the count is partial, since the self-check reads the
    // accepted count alone.
    co_return vd::VerifyOutcome{*accepted_, std::nullopt};
  }
  vd::EngineDisclosure capabilities() const override { return {vd::Backend::cpu, true, 32}; }

 private:
  std::optional<std::uint32_t> accepted_;
};

// With std::nullopt the source still hands out an engine, and the failure comes when it verifies.
// The case of no engine at all is a null source, as in the "no engine" row.
std::shared_ptr<const vd::FamilyEngineSource> engine_accepting(std::optional<std::uint32_t> n) {
  return std::make_shared<vd::FamilyEngineSource>(vd::FamilyEngineSource::Ready{std::make_shared<FixedEngine>(n)});
}

// Sets the two members from which the verdict is made and leaves the others at their defaults.
vd::RoundOutcome outcome(std::uint32_t accepted, std::optional<std::uint32_t> divergence) {
  vd::RoundOutcome o;
  o.accepted_prefix_len = accepted;
  o.divergence_point = divergence;
  return o;
}

// Runs family_probe_round_with with a fixed engine and a given round, so no network or model is
// needed. For each row it checks the returned fields, the log line and whether the peer was asked.
TEST(FamilyProbeRound, EachOutcomeBecomesItsVerdictFieldsAndLine) {
  using Result = std::expected<vd::RoundOutcome, vd::RoundError>;
  // Eight tokens, so a count of 8 is full acceptance, 5 and 3 are partial and 9 lies beyond the
  // window.
  const std::vector<std::uint32_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
  const struct Case {
    std::string_view name;
    std::optional<std::vector<std::uint32_t>> window;
    std::shared_ptr<const vd::FamilyEngineSource> source;
    std::optional<Result> peer;  // none: the peer must not be asked
    bool unpinned;
    // The whole serialized object, so an extra field, a missing one or a changed order fails the
    // row. The line below is only a fragment to be found in the log.
    std::string_view fields;
    std::string_view line;
  } cases[] = {
      {"unpinned", eight, engine_accepting(8), std::nullopt, true,
       R"({"pairing":"pin_unpinned","pairing_window":null,"pairing_accepted":null,"pairing_divergence":null})",
       R"("session":"vd-1","pairing":"pin_unpinned","window":"","accepted":"","divergence":"","detail":"")"},
      {"no window", std::nullopt, engine_accepting(8), std::nullopt, false,
       R"({"pairing":"draft_unavailable","pairing_window":null,"pairing_accepted":null,"pairing_divergence":null})",
       R"("pairing":"draft_unavailable","window":"","accepted":"","divergence":"","detail":"")"},
      {"empty window", std::vector<std::uint32_t>{}, engine_accepting(8), std::nullopt, false,
       R"({"pairing":"draft_unavailable","pairing_window":null,"pairing_accepted":null,"pairing_divergence":null})",
       R"("pairing":"draft_unavailable")"},
      {"no engine", eight, nullptr, std::nullopt, false,
       R"({"pairing":"selfcheck_unavailable","pairing_window":8,"pairing_accepted":null,"pairing_divergence":null,)"
       R"x("pairing_detail":"no local family engine (family tier off or degraded)"})x",
       R"x("window":"8","accepted":"","divergence":"","detail":"no local family engine (family tier off or degraded)")x"},
      {"engine fails", eight, engine_accepting(std::nullopt), std::nullopt, false,
       R"({"pairing":"selfcheck_unavailable","pairing_window":8,"pairing_accepted":null,"pairing_divergence":null,)"
       R"("pairing_detail":"engine verify: http transport failure: engine gone"})",
       R"("pairing":"selfcheck_unavailable")"},
      {"own engine accepts 5 of 8", eight, engine_accepting(5), std::nullopt, false,
       R"({"pairing":"local_selfcheck","pairing_window":8,"pairing_accepted":5,"pairing_divergence":5})",
       R"("pairing":"local_selfcheck","window":"8","accepted":"5","divergence":"5","detail":"")"},
      {"own engine accepts above the window", eight, engine_accepting(9), std::nullopt, false,
       R"({"pairing":"local_selfcheck","pairing_window":8,"pairing_accepted":8,"pairing_divergence":8})",
       R"("accepted":"8","divergence":"8")"},
      {"peer times out", eight, engine_accepting(8),
       Result(std::unexpected(
           vd::RoundError::make<vd::RoundError::Kind::TimedOut>().with_detail("recv result"))),
       false,
       R"({"pairing":"pin_mismatch","pairing_window":8,"pairing_accepted":null,"pairing_divergence":null,)"
       R"("pairing_detail":"timed_out"})",
       R"("pairing":"pin_mismatch","window":"8","accepted":"","divergence":"","detail":"timed_out")"},
      {"peer accepts all but diverges", eight, engine_accepting(8), Result(outcome(8, 8)), false,
       R"({"pairing":"pin_mismatch","pairing_window":8,"pairing_accepted":8,"pairing_divergence":8})",
       R"("pairing":"pin_mismatch","window":"8","accepted":"8","divergence":"8","detail":"")"},
      {"peer accepts 3", eight, engine_accepting(8), Result(outcome(3, 3)), false,
       R"({"pairing":"pin_mismatch","pairing_window":8,"pairing_accepted":3,"pairing_divergence":3})",
       R"("accepted":"3","divergence":"3")"},
      {"peer accepts every token", eight, engine_accepting(8), Result(outcome(8, std::nullopt)),
       false,
       R"({"pairing":"pairing_confirmed","pairing_window":8,"pairing_accepted":8,"pairing_divergence":null})",
       R"("pairing":"pairing_confirmed","window":"8","accepted":"8","divergence":"","detail":"")"},
  };
  for (const auto& c : cases) {
    // A new log for each row, so that last() cannot return a line written by an earlier one.
    testsupport::MemoryLog log;
    bool asked = false;
    // The lambda refers to locals of this iteration; block_on finishes the coroutine before they
    // go out of scope.
    FamilyRound round = [&](std::vector<std::uint32_t> w)
        -> boost::asio::awaitable<std::expected<vd::RoundOutcome, vd::RoundError>> {
      asked = true;
      // The peer must get the same tokens that the own engine checked, in the same order.
      EXPECT_EQ(w, eight) << c.name;
      // Rows without a peer outcome should not get here. If one does, this error lets the
      // coroutine finish and the check of `asked` below reports the row.
      co_return c.peer.value_or(
          Result(std::unexpected(vd::RoundError::make<vd::RoundError::Kind::Refused>())));
    };
    auto fields = platform::async::block_on(
                      family_probe_round_with(c.window, "vd-1", c.source, round, *log.telemetry, c.unpinned))
                      .value();
    json::object got;
    // The object keeps the order of insertion, so the serialized text shows the order of the
    // returned fields.
    for (auto& [k, v] : fields) got.emplace(k, v);
    EXPECT_EQ(json::serialize(got), c.fields) << c.name;
    // Checks both directions: a failed pin, draft or self-check keeps the window from the peer,
    // and a passed self-check does send it.
    EXPECT_EQ(asked, c.peer.has_value()) << c.name;
    const auto line = log.last("family.probe.pairing");
    EXPECT_NE(line.find(c.line), std::string::npos) << c.name << ": " << line;
    // Every verdict is logged at info, mismatches and failed self-checks included.
    EXPECT_NE(line.find(R"("level":"info")"), std::string::npos) << line;
  }
}

// The key is needed before the dial, so an id without one must be refused by its form alone.
TEST(FamilyOpen, APeerIdWithoutAnEd25519KeyFailsBeforeAnyTraffic) {
  auto identity = corvane_identity::installation::InstallationIdentity::generate();
  // Base58 of a sha2-256 multihash: a peer id, but one that carries no key.
  const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  // An address nobody could dial: any traffic would fail differently.
  auto opened = platform::async::block_on(open_family_session("cvp1:x", "/dns4/nowhere.invalid/udp/1/quic-v1",
                                                              peer, identity, {1, 2}, std::nullopt, "cpu"))
                    .value();
  // ASSERT ends the test here if a session did open, because the next line reads an error that
  // would not exist.
  ASSERT_FALSE(opened);
  // The failure carries the peer id beside the reason, so the exact comparison also proves that no
  // dial error took its place.
  EXPECT_EQ(opened.error(), (FamilyOpenFailure{"peer_id_not_ed25519", peer}));
}

TEST(FamilyOpen, ADialThatReachesNobodyIsDialFailedWithTheTransportsText) {
  auto identity = corvane_identity::installation::InstallationIdentity::generate();
  auto other = corvane_identity::installation::InstallationIdentity::generate();
  // The id comes from a real key, so the opening passes the key check and gets as far as the dial.
  const auto peer = corvane_identity::installation::peer_id_for(other.public_key());
  // A UDP port just freed: nothing answers there.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound to loopback, so the test needs no outside network.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname reads this as the size of the buffer, so it must be set before the call, which
  // then fills in the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // sin_port is in network byte order; without ntohs a little-endian machine would print a
  // different port.
  const auto address = fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", ntohs(a.sin_port));
  auto opened = platform::async::block_on(
                    open_family_session("cvp1:x", address, peer, identity, {1, 2}, std::nullopt, std::nullopt))
                    .value();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().reason, "dial_failed");
  // The text comes from the transport and may vary, so the test asks only that there is one.
  EXPECT_FALSE(opened.error().detail.empty());
}

}  // namespace
}  // namespace corvane_desktop::chat
