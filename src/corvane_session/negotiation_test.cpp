// Records of the session opening and the unsigned round records: their written form, the strict
// and the lenient readers, enumerations, the array form, and the carrier's own form checks.

#include "corvane_session/negotiation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvane_session/test_support.hpp"
#include "corvane_session/verifydrafts/records.hpp"

namespace corvane_session::negotiation {
namespace {

using namespace corvane_session::testing;
namespace vd = corvane_session::verifydrafts;

// Folds success and failure into one string: "read" when the text is accepted, otherwise the
// error's display. A case that expects an error therefore also fails, with a clear message, when
// the reader accepts the text.
template <class R>
std::string reader_error(std::string_view text) {
  auto r = R::from_json(value_of(text));
  if (r) return "read";
  return r.error().to_string();
}

// A carrier that passes validate(), used as the starting point for tests that then break one
// thing. The commitment is computed from the tokens set just before it, so changing prompt_tokens
// later leaves it stale. The empty signature does no harm here, because validate() does not look
// at it.
WirePinCarrier carrier() {
  WirePinCarrier c;
  c.session_id = kSessionId;
  c.protocol_version = std::string(PROTOCOL_VERSION);
  c.seq = 1;
  c.round = 0;
  c.profile_id = kProfileId;
  c.generation_params_hash = params_hash();
  c.prompt_tokens = {1, 2, 3};
  c.pin_commitment = pin_commitment_of(c.prompt_tokens);
  c.nonce = nonce_of(1);
  c.deadline_ms = 20000;
  c.sender = proposer().installation_id;
  c.signature = "";
  return c;
}

// Pins the exact bytes of the written form, nested records included, then checks that reading them
// back loses nothing.
TEST(Records, WriteEveryKeyInByteOrderAndReadBackToTheSameText) {
  const SessionBudget budget{1, 120, 4096};
  const EngineDisclosure engine{Backend::vulkan, true, 32};
  const SessionAccept accept{kSessionId, std::string(PROTOCOL_VERSION), Preset::verified, budget,
                             engine};
  // Byte order differs from declared order here: "max_endpoint_seconds" comes before
  // "max_endpoints" because '_' (0x5F) is lower than 's' (0x73), although max_endpoints is
  // declared first.
  EXPECT_EQ(text_of(accept.to_json()),
            R"({"budget":{"max_endpoint_seconds":120,"max_endpoints":1,"max_output_tokens":4096},)"
            R"("engine":{"backend":"vulkan","batch_verify":true,"batch_window_max":32},)"
            R"("preset":"verified","protocol_version":"cvp-cooperative-v1",)"
            R"("session_id":"vd-00112233445566778899aabbccddeeff"})");

  // Absent optionals still get their keys, written as null.
  const vd::RejectionFrame bare{"s", FrameRejectReason::overloaded, std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(bare.to_json()),
            R"({"code":"overloaded","prefix_hash":null,"round":null,"session_id":"s"})");

  // Each record written, read and written again gives the same bytes and the same record.
  auto round_trip = [](const auto& record) {
    using R = std::remove_cvref_t<decltype(record)>;
    const std::string text = text_of(record.to_json());
    auto back = R::from_json(value_of(text));
    // An ASSERT returns from the enclosing function only, here the lambda, so a record that fails
    // to read does not stop the ones after it. It also guards the dereference below.
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, record) << text;
    EXPECT_EQ(text_of(back->to_json()), text);
  };
  round_trip(budget);
  round_trip(engine);
  round_trip(accept);
  // The enumerators used from here on include the last one of Preset, SessionRejectReason,
  // FrameRejectReason and CancelRoundReason, so a word table that is too short or shifted at its
  // end would show up.
  round_trip(SessionOffer{kSessionId, std::string(PROTOCOL_VERSION), Preset::maximum, budget,
                          Backend::cpu, kProfileId, params_hash()});
  round_trip(SessionReject{kSessionId, std::string(PROTOCOL_VERSION),
                           SessionRejectReason::content_carriage_refused});
  round_trip(WireSessionLease{"payload.signature"});
  round_trip(carrier());
  round_trip(bare);
  round_trip(vd::RejectionFrame{"s", FrameRejectReason::deadline_exceeded, 7,
                                std::string(GENESIS_PREFIX_HASH)});
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so it proves that the
  // number stays unsigned all the way through.
  round_trip(vd::CancelRoundFrame{"s", UINT64_MAX, CancelRoundReason::commit_mismatch});
  // The tokens 0 and UINT32_MAX are the two ends of the range a token id may take.
  round_trip(vd::WirePrefixCommit{kSessionId,
                                  3,
                                  std::string(GENESIS_PREFIX_HASH),
                                  {0, UINT32_MAX},
                                  std::string(64, 'c'),
                                  kProfileId,
                                  params_hash(),
                                  proposer().installation_id});
}

TEST(Records, CarriersAndCommitsRefuseUnknownKeysTheOthersPassOverThem) {
  // Takes the object by value, so the caller's record is untouched. The extra value is nested,
  // which makes the lenient readers pass over a whole subtree and not just a scalar.
  auto with_extra = [](boost::json::object o) {
    o["zz_extra"] = boost::json::object{{"deep", boost::json::array{1, 2, 3}}};
    return o;
  };
  const auto c = carrier();
  auto bad_carrier = WirePinCarrier::from_json(with_extra(c.to_json()));
  ASSERT_FALSE(bad_carrier);
  // Only the start is compared, as the list goes on through the remaining fields. The names appear
  // in declared order, not in the sorted order of the written object.
  EXPECT_TRUE(bad_carrier.error().to_string().starts_with(
      "unknown field `zz_extra`, expected one of `session_id`, `protocol_version`, `seq`"));
  EXPECT_FALSE(vd::WirePrefixCommit::from_json(with_extra(vd::WirePrefixCommit{}.to_json())));
  // With a single known field the message names it directly and drops "one of".
  EXPECT_EQ(
      WireSessionLease::from_json(with_extra(WireSessionLease{"x"}.to_json())).error().to_string(),
      "unknown field `zz_extra`, expected `lease`");

  const SessionOffer offer{kSessionId,   std::string(PROTOCOL_VERSION),
                           Preset::fast, {1, 1, 1},
                           Backend::cpu, kProfileId,
                           params_hash()};
  // Comparing a result with a record holds only if the read succeeded and the values match, so
  // this covers both.
  EXPECT_EQ(SessionOffer::from_json(with_extra(offer.to_json())), offer);
  EXPECT_EQ(reader_error<SessionBudget>(
                R"({"max_endpoints":1,"max_endpoint_seconds":2,"max_output_tokens":3,"x":[]})"),
            "read");
}

// Fixes the wording of reader errors as well as the fact of refusal, so a change to any of these
// texts has to be made here too.
TEST(Records, ReaderErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Reader texts for SessionBudget, SessionReject and WirePinCarrier cover every template.
  const Case budget_cases[] = {
      {R"({"max_endpoints":1,"max_endpoint_seconds":2})", "missing field `max_output_tokens`"},
      {R"({"max_endpoints":-1,"max_endpoint_seconds":2,"max_output_tokens":3})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"max_endpoints":4294967296,"max_endpoint_seconds":2,"max_output_tokens":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_endpoints":1.0,"max_endpoint_seconds":2,"max_output_tokens":3})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"max_endpoints":"1","max_endpoint_seconds":2,"max_output_tokens":3})",
       "invalid type: string \"1\", expected u32"},
      {R"("budget")", "invalid type: string \"budget\", expected struct SessionBudget"},
      {R"([1,2])", "invalid length 2, expected struct SessionBudget with 3 elements"},
      {R"([1,2,3,4])", "invalid length 4, expected fewer elements in array"},
  };
  // 4294967296 is 2^32, one more than a u32 can hold. An integer out of range, such as that or -1,
  // is an invalid value, while 1.0 and "1" are an invalid type even though they look like a valid
  // number. The array form needs exactly three elements: two give an error that names the wanted
  // count, four give a different text.
  for (const auto& c : budget_cases) EXPECT_EQ(reader_error<SessionBudget>(c.text), c.error);

  const Case reject_cases[] = {
      {R"({"session_id":"s","protocol_version":"p","reason":"Pin_mismatch"})",
       "unknown variant `Pin_mismatch`, expected one of `preset_unavailable`, `backend_mismatch`, "
       "`batch_verify_unsupported`, `budget_infeasible`, `profile_mismatch`, `params_mismatch`, "
       "`pin_mismatch`, `content_carriage_refused`"},
      {R"({"session_id":"s","protocol_version":"p","reason":7})",
       "invalid type: integer `7`, expected string or map"},
      {R"({"session_id":"s","protocol_version":"p","reason":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session_id":"s","protocol_version":"p","reason":{"pin_mismatch":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {R"(["s","p"])", "invalid length 2, expected struct SessionReject with 3 elements"},
  };
  // The word must match in case, so "Pin_mismatch" is unknown. The object spelling of a variant
  // needs exactly one key, which is why both the empty map and the map with two keys get the same
  // error. Other types, such as 7, are refused before any word is compared.
  for (const auto& c : reject_cases) EXPECT_EQ(reader_error<SessionReject>(c.text), c.error);

  // Starting from a complete written carrier leaves the edited field as the only possible cause of
  // the error.
  auto big_deadline = carrier().to_json();
  big_deadline["deadline_ms"] = 4294967296ULL;
  EXPECT_EQ(WirePinCarrier::from_json(big_deadline).error().to_string(),
            "invalid value: integer `4294967296`, expected u32");
  auto bad_token = carrier().to_json();
  // The first token is valid, so the error comes from the second. It reaches the caller unchanged,
  // with neither the field name nor the element's index.
  bad_token["prompt_tokens"] = boost::json::array{1, -2};
  EXPECT_EQ(WirePinCarrier::from_json(bad_token).error().to_string(),
            "invalid value: integer `-2`, expected u32");
}

TEST(Records, EnumerationsReadTheirExactWordsOrASingleKeyObject) {
  EXPECT_EQ(word_from_json<Preset>(value_of(R"({"fast":null})")), Preset::fast);
  EXPECT_EQ(word_from_json<Preset>(value_of(R"("maximum")")), Preset::maximum);
  EXPECT_FALSE(word_from_json<Preset>(value_of(R"("Fast")")));
  EXPECT_FALSE(word_from_json<Preset>(value_of(R"("FAST")")));
  // The single-key form accepts only null as its value, so a known word with a payload is still
  // refused.
  EXPECT_FALSE(word_from_json<Preset>(value_of(R"({"fast":1})")));
  EXPECT_EQ(word_from_json<FrameRejectReason>(value_of(R"("deadline_exceeded")")),
            FrameRejectReason::deadline_exceeded);
  EXPECT_EQ(wire_word(CancelRoundReason::round_mismatch), "round_mismatch");
  EXPECT_EQ(wire_word(Backend::vulkan), "vulkan");
}

TEST(Records, ReadTheArrayFormByPosition) {
  // Mixes the forms on purpose: an array outside, then the preset as a single-key object, the
  // budget as an array and the engine as an object. Each nested value is read by its own slot, so
  // the outer form does not bind the inner ones.
  auto accept = SessionAccept::from_json(
      value_of(R"(["s","p",{"deep":null},[1,2,3],{"backend":"cpu","batch_verify":false,)"
               R"("batch_window_max":33}])"));
  ASSERT_TRUE(accept) << accept.error().to_string();
  EXPECT_EQ(accept->preset, Preset::deep);
  EXPECT_EQ(accept->budget, (SessionBudget{1, 2, 3}));
  // Out-of-range windows are the users' business, not the reader's.
  EXPECT_EQ(accept->engine.batch_window_max, 33U);
  EXPECT_EQ(EngineDisclosure::from_json(value_of(R"(["cpu",true,0])"))->batch_window_max, 0U);

  // The keys "round" and "prefix_hash" are left out altogether, which this record allows; they
  // read as empty, just as an explicit null does.
  auto frame = vd::RejectionFrame::from_json(value_of(R"({"session_id":"s","code":"bad_frame"})"));
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->round);
  EXPECT_FALSE(frame->prefix_hash);
}

// Each case changes a well-formed carrier and names the defect expected from it, with no defect
// meaning that validation must succeed.
TEST(PinCarrier, ValidateReportsTheFirstBrokenRule) {
  using K = PinCarrierDefect::Kind;
  // The same digest in upper case: the value is right but the form is not, so the result must be
  // CommitmentForm and not CommitmentMismatch. One of the cases captures this string by reference,
  // so it has to outlive them.
  std::string upper_commitment = carrier().pin_commitment;
  for (auto& ch : upper_commitment) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* what;
    std::function<void(WirePinCarrier&)> change;
    std::optional<K> defect;
  };
  const Case cases[] = {
      {"well formed", [](WirePinCarrier&) {}, std::nullopt},
      {"protocol", [](WirePinCarrier& c) { c.protocol_version = "cvp-cooperative-v2"; },
       K::ProtocolVersion},
      {"round 1", [](WirePinCarrier& c) { c.round = 1; }, K::RoundNotSessionOpen},
      {"seq 0 and empty prompt",
       [](WirePinCarrier& c) {
         // Breaks two rules at once. The sequence check comes before the empty prompt check, so
         // SeqBaseline is the one reported.
         c.seq = 0;
         c.prompt_tokens.clear();
       },
       K::SeqBaseline},
      {"empty prompt", [](WirePinCarrier& c) { c.prompt_tokens.clear(); }, K::EmptyPromptTokens},
      {"params upper case", [](WirePinCarrier& c) { c.generation_params_hash[0] = 'A'; },
       K::ParamsHashForm},
      {"commitment upper case", [&](WirePinCarrier& c) { c.pin_commitment = upper_commitment; },
       K::CommitmentForm},
      {"commitment 63 chars", [](WirePinCarrier& c) { c.pin_commitment.pop_back(); },
       K::CommitmentForm},
      {"commitment of other tokens", [](WirePinCarrier& c) { c.prompt_tokens.push_back(4); },
       K::CommitmentMismatch},
  };
  for (const auto& c : cases) {
    // A fresh carrier for every case keeps one case's change from leaking into the next.
    auto w = carrier();
    c.change(w);
    auto v = w.validate();
    if (!c.defect) {
      EXPECT_TRUE(v) << c.what;
      EXPECT_TRUE(w.commitment_matches());
      continue;
    }
    // Stops the test here, because error() may only be read on a failed result.
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind(), *c.defect) << c.what;
  }
  // Checks the display words, which the loop above does not: it compares kinds only.
  EXPECT_EQ(PinCarrierDefect::make<K::CommitmentMismatch>().to_string(), "pin_mismatch");
  EXPECT_EQ(PinCarrierDefect::make<K::RoundNotSessionOpen>().to_string(), "round_not_session_open");
}

TEST(PinCarrier, TextInDeclaredOrderHasTheWrittenLength) {
  const auto c = carrier();
  const std::string text = c.to_json_text();
  EXPECT_TRUE(text.starts_with(R"({"session_id":"vd-00112233445566778899aabbccddeeff",)"
                               R"("protocol_version":"cvp-cooperative-v1","seq":1,"round":0,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("signature":""})")) << text;
  // Order does not affect length: both texts hold the same keys, values and separators, so a size
  // measured on one holds for the other.
  EXPECT_EQ(text.size(), text_of(c.to_json()).size());
  // The reader takes keys in any order, so the declared-order text gives back the same record.
  EXPECT_EQ(WirePinCarrier::from_json(value_of(text)), c);
}

TEST(PrefixCommit, StrictSchemaChecksTheFormOfHashesAndProfile) {
  // The new prefix hash is just 64 times 'c' and the sender is an arbitrary word, and the commit
  // still passes: the schema looks at the form of the hashes, not at whether they follow from the
  // tokens.
  const vd::WirePrefixCommit good{kSessionId,
                                  1,
                                  std::string(GENESIS_PREFIX_HASH),
                                  {1},
                                  std::string(64, 'c'),
                                  kProfileId,
                                  params_hash(),
                                  "anyone"};
  EXPECT_TRUE(good.passes_strict_carrier_schema());
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of these lambdas captures anything; a
    // capturing one would not convert.
    void (*change)(vd::WirePrefixCommit&);
  };
  const Case cases[] = {
      {"68-char profile", [](vd::WirePrefixCommit& c) { c.profile_id.pop_back(); }},
      {"profile prefix", [](vd::WirePrefixCommit& c) { c.profile_id[0] = 'C'; }},
      {"previous upper", [](vd::WirePrefixCommit& c) { c.previous_prefix_hash[5] = 'E'; }},
      {"new upper", [](vd::WirePrefixCommit& c) { c.new_prefix_hash[63] = 'C'; }},
      {"params short", [](vd::WirePrefixCommit& c) { c.generation_params_hash.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Copies the good commit, so each case differs from it in one field only.
    auto w = good;
    c.change(w);
    EXPECT_FALSE(w.passes_strict_carrier_schema()) << c.what;
  }
  // Going to the commit prefix and back must keep every field, since the comparison is with the
  // whole original record.
  EXPECT_EQ(vd::WirePrefixCommit::from(good.to_commit_prefix()), good);
}

}  // namespace
}  // namespace corvane_session::negotiation
