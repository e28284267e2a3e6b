// The context gate and the rescan of the request body: what may leave for the assistant's model.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_node/advisory/context.hpp"
#include "corvane_node/advisory/rescan.hpp"

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;
using V = ContextValue;

// 49152 is 48 × 1024 bytes. The tests that pass it use far shorter bodies, the largest being a few
// kilobytes, so their failures come from the other rules. The cap test derives its limits from the
// body itself.
constexpr std::uint64_t kCap = 49152;

// n counts copies of unit, not bytes: 128 copies of a three-byte character give 384 bytes, and 16
// copies of "a1" give 32 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// As it stands this row passes every rule of the gate, so a test that changes one member knows
// which member caused a refusal. Keep the defaults valid, or tests that expect this row beside a
// bad one will fail.
ContextPickerRow row(std::string name = "Qwen 0.5B") {
  return ContextPickerRow{.display_name = std::move(name),
                          .quant_method = "Q4_K_M",
                          .quant_bits = 4,
                          .download_mb = 400,
                          .ram_mb_est = 900,
                          .fit = "gpu_partial",
                          .recommended = true,
                          .census_peers = 3};
}

// The copies are identical on purpose: eight equal rows all go through, so the gate does not merge
// or refuse duplicates.
std::vector<ContextPickerRow> rows(std::size_t n) {
  return std::vector<ContextPickerRow>(n, row());
}

// What the gate makes of one field: its JSON text, or none when it is dropped.
std::optional<std::string> admit_one(const std::string& key, const ContextValue& value) {
  // The field goes through alone, so the totals checked below belong to it and to nothing else.
  auto out = admit_context({ContextField{key, value}});
  // One field must end up either admitted or counted as dropped. This holds only where at most one
  // thing can be refused: picker.rows with two bad rows would give 1 admitted + 2 dropped = 3, so
  // such inputs call admit_context directly.
  EXPECT_EQ(out.admitted.size() + out.dropped, 1u) << key;
  // Leave before the lookup, because a dropped field has no entry under its key.
  if (out.dropped != 0) return std::nullopt;
  return json::serialize(out.admitted.at(key));
}

// Each case sends one key with one value through the gate. The variant must be the one declared
// for that key and the value must obey that type's rule. Nothing is converted: integer 1 does not
// become true for hosting.on, and a well-formed version is refused when it arrives as a GPU name.
TEST(AssistantGate, EachDeclaredTypeAdmitsOnlyItsVariantAndValues) {
  // Together with the 129-character case this shows that the limit of 128 counts code points.
  // These 384 bytes pass, while 129 bytes of plain ASCII are refused.
  const std::string cjk128 = repeat("\u6f22", 128);  // 384 bytes, 128 characters
  struct Case {
    std::string_view name;
    std::string key;
    ContextValue value;
    // Holds serialised JSON, so an expected string carries its own quotes. No value means that the
    // field must be dropped.
    std::optional<std::string> sent;
  };
  // An enum value carries its vocabulary as well as its word, so "on" is refused when it claims
  // family_off_reason. Counts may be negative and come out sorted by word, but one foreign word
  // drops the whole map: "overloaded" is lost along with "timeout". Keys and enum words are
  // case-sensitive. The escapes \x7f and \xff work because the R after them is not a hex digit; a
  // letter from a to f there would be read as part of the escape.
  const Case cases[] = {
      {"integer", "hw.logical_cpus", V::integer(8), "8"},
      {"negative integer", "hw.total_ram_mb", V::integer(-1), "-1"},
      {"largest integer", "hw.gpu.vram_mb", V::integer(9223372036854775807), "9223372036854775807"},
      {"integer as boolean", "hw.logical_cpus", V::boolean(true), std::nullopt},
      {"boolean", "hosting.on", V::boolean(false), "false"},
      {"boolean as integer", "hosting.on", V::integer(1), std::nullopt},
      {"enum", "family.state", V::enumerated("family_state", "on"), "\"on\""},
      {"enum from another vocabulary", "family.state", V::enumerated("family_off_reason", "on"),
       std::nullopt},
      {"enum word outside", "family.state", V::enumerated("family_state", "maybe"), std::nullopt},
      {"enum in other case", "app.os", V::enumerated("os_platform", "Linux"), std::nullopt},
      {"enum as display text", "app.os", V::display_name("linux"), std::nullopt},
      {"cpu as backend", "serving.backend", V::enumerated("engine_backend", "cpu"), "\"cpu\""},
      {"cpu as capacity", "capacity.class", V::enumerated("capacity_class", "cpu"), "\"cpu\""},
      {"version", "app.version", V::version("0.4.2-beta+1"), "\"0.4.2-beta+1\""},
      {"version with blank", "app.version", V::version("0.4 2"), std::nullopt},
      {"version with underscore", "app.version", V::version("0.4_2"), std::nullopt},
      {"empty version", "app.version", V::version(""), std::nullopt},
      {"32-character version", "app.version", V::version(repeat("1", 32)),
       "\"" + repeat("1", 32) + "\""},
      {"33-character version", "app.version", V::version(repeat("1", 33)), std::nullopt},
      {"version as gpu name", "app.version", V::gpu_name("0.4.2"), std::nullopt},
      {"gpu name", "hw.gpu.name", V::gpu_name("Radeon RX 7600"), "\"Radeon RX 7600\""},
      {"128 wide characters", "hw.gpu.name", V::gpu_name(cjk128), "\"" + cjk128 + "\""},
      {"129 characters", "hw.gpu.name", V::gpu_name(repeat("a", 129)), std::nullopt},
      {"tab", "hw.gpu.name", V::gpu_name("Radeon\tRX"), std::nullopt},
      {"code point 133", "hw.gpu.name", V::gpu_name("Radeon\u0085RX"), std::nullopt},
      {"code point 127", "hw.gpu.name", V::gpu_name("Radeon\x7fRX"), std::nullopt},
      {"malformed UTF-8", "hw.gpu.name", V::gpu_name("Radeon\xffRX"), std::nullopt},
      {"empty gpu name", "hw.gpu.name", V::gpu_name(""), std::nullopt},
      {"gpu name as display name", "hw.gpu.name", V::display_name("Radeon"), std::nullopt},
      {"empty count map", "status.error_counts",
       V::vocab_counts("cvp_v1_section_6_5_error_registry", {}), "{}"},
      {"counts", "status.finish_reason_counts",
       V::vocab_counts("finish_reason", {{"stop", 3}, {"error", -2}}), "{\"error\":-2,\"stop\":3}"},
      {"count of a word from another vocabulary", "status.error_counts",
       V::vocab_counts("cvp_v1_section_6_5_error_registry", {{"overloaded", 1}, {"timeout", 2}}),
       std::nullopt},
      {"counts claiming another vocabulary", "status.advisory_gap_counts",
       V::vocab_counts("finish_reason", {{"stop", 1}}), std::nullopt},
      {"no picker rows", "picker.rows", V::picker_rows({}), "[]"},
      {"eight picker rows", "picker.rows", V::picker_rows(rows(8)), std::nullopt /* below */},
      {"nine picker rows", "picker.rows", V::picker_rows(rows(9)), std::nullopt},
      {"unlisted key", "hw.serial_number", V::integer(1), std::nullopt},
      {"key in other case", "HW.logical_cpus", V::integer(1), std::nullopt},
      {"sensitive key", "api_key", V::display_name("x"), std::nullopt},
      {"sensitive key in capitals", "Content", V::display_name("hello"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The name picks out this case, so it must match the table entry exactly. Otherwise the
    // entry's placeholder of no value is compared with eight admitted rows and the test fails.
    if (c.name == std::string_view("eight picker rows")) {
      auto sent = admit_one(c.key, c.value);
      // Stops the test before the empty optional would be dereferenced below.
      ASSERT_TRUE(sent.has_value());
      // Counting the parsed rows replaces a comparison with a very long text. The exact text of a
      // row is checked in the next test.
      EXPECT_EQ(json::parse(*sent).as_array().size(), 8u);
      continue;
    }
    // Compares two optionals, so a dropped field matches only an expected drop and never an empty
    // JSON text.
    EXPECT_EQ(admit_one(c.key, c.value), c.sent) << c.name;
  }
}

// Rows are judged one by one, unlike the row count, where a ninth row loses the whole field. The
// test first fixes the exact text of a good row, then puts a spoiled row between two good ones,
// and last refuses every row.
TEST(AssistantGate, APickerRowThatBreaksARuleGoesAloneAndItsNeighboursAreSent) {
  // Sends a single good row, so that the text compared below is one array with one object and
  // shows any member added, lost or renamed.
  const auto one = admit_one("picker.rows", V::picker_rows({row()}));
  ASSERT_TRUE(one.has_value());
  // Exactly the eight members, in key order.
  EXPECT_EQ(
      *one,
      R"([{"census_peers":3,"display_name":"Qwen 0.5B","download_mb":400,"fit":"gpu_partial",)"
      R"("quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"recommended":true}])");

  struct Case {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table must not capture anything. Each one
    // breaks a single member of a valid row.
    void (*spoil)(ContextPickerRow&);
  };
  const Case cases[] = {
      {"fit outside picker_fit", [](ContextPickerRow& r) { r.fit = "vram_ceiling"; }},
      {"empty display name", [](ContextPickerRow& r) { r.display_name.clear(); }},
      {"control in quant method", [](ContextPickerRow& r) { r.quant_method = "Q4\n"; }},
      {"display name of 129 characters",
       [](ContextPickerRow& r) { r.display_name = repeat("m", 129); }},
      // The body check admits no null, so a row with an unknown member is not sent at all.
      {"no fit", [](ContextPickerRow& r) { r.fit.reset(); }},
      {"no census", [](ContextPickerRow& r) { r.census_peers.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "bad" is itself valid, so only the change made by spoil can cause the refusal.
    auto bad = row("bad");
    c.spoil(bad);
    auto first = row("first");
    // Differs from the default so that the check below proves two things: the member is copied
    // from its own row, and a false value is sent rather than left out.
    first.recommended = false;
    // The bad row stands in the middle, so the checks cover the neighbours on both sides and the
    // order of those that remain.
    auto out = admit_context({ContextField{"picker.rows", V::picker_rows({first, bad, row()})}});
    ASSERT_TRUE(out.admitted.contains("picker.rows"));
    const auto& sent = out.admitted.at("picker.rows").as_array();
    // An assertion rather than an expectation, since the lines below index elements 0 and 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("display_name"), "first");
    EXPECT_EQ(sent[0].at("recommended"), false);
    EXPECT_EQ(sent[1].at("display_name"), "Qwen 0.5B");
    // Counts the one refused row, although the field itself was admitted.
    EXPECT_EQ(out.dropped, 1u);
  }
  // Every row refused: the field still goes, with no rows.
  auto none = row();
  // One missing member is enough to refuse the row, and both copies sent below share it.
  none.fit.reset();
  auto out = admit_context({ContextField{"picker.rows", V::picker_rows({none, none})}});
  ASSERT_TRUE(out.admitted.contains("picker.rows"));
  EXPECT_TRUE(out.admitted.at("picker.rows").as_array().empty());
  // Two refused rows count as two, even with a single field that was admitted. The dropped total
  // can therefore be larger than the number of fields sent.
  EXPECT_EQ(out.dropped, 2u);
}

// Covers the bookkeeping over several fields: which value of a repeated key is kept, what adds to
// dropped, and how the admitted block is ordered.
TEST(AssistantGate, RepeatedKeysAndDroppedCounts) {
  EXPECT_TRUE(admit_context({}).admitted.empty());
  EXPECT_EQ(admit_context({}).dropped, 0u);

  // Where both values pass, the later one replaces the earlier, so 16 is kept. The replaced 4 does
  // not count as dropped.
  auto both_pass =
      admit_context({{"hw.logical_cpus", V::integer(4)}, {"hw.logical_cpus", V::integer(16)}});
  EXPECT_EQ(json::serialize(both_pass.admitted.at("hw.logical_cpus")), "16");
  EXPECT_EQ(both_pass.dropped, 0u);

  // A later value that fails leaves the earlier one in place: 4 stays, and only the refused
  // boolean is counted.
  auto later_fails =
      admit_context({{"hw.logical_cpus", V::integer(4)}, {"hw.logical_cpus", V::boolean(true)}});
  EXPECT_EQ(json::serialize(later_fails.admitted.at("hw.logical_cpus")), "4");
  EXPECT_EQ(later_fails.dropped, 1u);

  // Nothing survives: an empty block, every field counted once.
  auto nothing = admit_context({{"content", V::display_name("my password is hunter2")},
                                {"authorization", V::display_name("Bearer abcdefghijk")},
                                {"hw.gpu.name", V::gpu_name("")},
                                {"picker.rows", V::picker_rows(rows(9))},
                                {"status.error_counts", V::vocab_counts("advisory_gap", {})}});
  EXPECT_TRUE(nothing.admitted.empty());
  // The nine-row field adds one and not nine, because it is refused as a whole. With the four
  // other fields that makes five.
  EXPECT_EQ(nothing.dropped, 5u);
  // With nothing admitted the block is still an object, not null, so it can be placed in a body as
  // it is.
  EXPECT_EQ(json::serialize(nothing.to_object()), "{}");

  // The admitted block serialises with sorted keys, whatever the input order.
  auto sorted = admit_context({{"hosting.on", V::boolean(true)},
                               {"app.os", V::enumerated("os_platform", "linux")},
                               {"family.state", V::enumerated("family_state", "off")}});
  EXPECT_EQ(json::serialize(sorted.to_object()),
            R"({"app.os":"linux","family.state":"off","hosting.on":true})");
}

// Probes both sides of each limit of the two helpers for short texts.
TEST(AssistantGate, ValidatorsOfShortTexts) {
  EXPECT_TRUE(is_16_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_16_lower_hex("0123456789ABCDEF"));
  // The length must be exactly 16: this text has 17 characters and the next has 15. The one after
  // has the right length but ends in g, which is not a hex digit.
  EXPECT_FALSE(is_16_lower_hex("0123456789abcdef0"));
  EXPECT_FALSE(is_16_lower_hex("0123456789abcde"));
  EXPECT_FALSE(is_16_lower_hex("0123456789abcdeg"));
  EXPECT_EQ(admit_bound("GeForce"), json::value("GeForce"));
  EXPECT_EQ(admit_bound(""), std::nullopt);
  // U+009F is the last control character of its block and U+00A0, the no-break space, is the first
  // code point after it. The pair fixes the upper edge of the refused range.
  EXPECT_EQ(admit_bound("a\u009fb"), std::nullopt);
  EXPECT_TRUE(admit_bound("a\u00a0b").has_value());
}

// A request body as the turn builder writes it: members and their keys sorted, no blanks.
json::object body_with(json::object context) {
  // Boost.JSON objects serialise in the order of insertion, so context, history and turn must be
  // assigned in this order to come out sorted. The inner lists follow the same rule, as with
  // content before role.
  json::object body;
  body["context"] = std::move(context);
  body["history"] = json::array{json::object{{"content", "hi"}, {"role", "user"}},
                                json::object{{"content", "hello"}, {"role", "assistant"}}};
  body["turn"] =
      json::object{{"conversation_id", "0123456789abcdef"}, {"text", "why ram_only?"}, {"turn", 2}};
  return body;
}

// Ties the two stages together: the gate's output, placed in a full body and serialised, must be
// accepted by the rescan. If the gate's form of a value changes and the rescan's rule does not,
// this test fails.
TEST(AssistantRescan, WhatTheGateAdmitsPassesTheRescan) {
  // Each key appears once with a value valid for its type, and picker.rows is filled to its limit
  // of eight.
  const std::vector<ContextField> every_field = {
      {"hw.logical_cpus", V::integer(8)},
      {"hw.total_ram_mb", V::integer(16000)},
      {"hw.gpu.name", V::gpu_name("Radeon RX 7600 (RADV NAVI33)")},
      {"hw.gpu.vram_mb", V::integer(8192)},
      {"picker.rows", V::picker_rows(rows(8))},
      {"family.state", V::enumerated("family_state", "off")},
      {"family.off_reason", V::enumerated("family_off_reason", "pairing_disabled")},
      {"family.engage_last", V::enumerated("family_engage_label", "gate_no_win")},
      {"family.governor_verdict", V::enumerated("governor_verdict", "ram_ceiling")},
      {"family.governor_gap", V::enumerated("governor_gap", "kv_unmodeled")},
      {"family.probe_verdict", V::enumerated("family_probe_verdict", "pin_mismatch")},
      {"hosting.on", V::boolean(true)},
      {"hosting.listener", V::enumerated("hosting_listener_state", "bound")},
      {"serving.backend", V::enumerated("engine_backend", "vulkan")},
      {"capacity.class", V::enumerated("capacity_class", "gpu_mid")},
      {"app.version", V::version("0.2.42")},
      {"app.os", V::enumerated("os_platform", "linux")},
      {"status.error_counts",
       V::vocab_counts("cvp_v1_section_6_5_error_registry", {{"overloaded", 2}})},
      {"status.finish_reason_counts", V::vocab_counts("finish_reason", {{"stop", 7}})},
      {"status.advisory_gap_counts", V::vocab_counts("advisory_gap", {{"timeout", 1}})},
  };
  auto gate = admit_context(every_field);
  EXPECT_EQ(gate.dropped, 0u);
  // All 20 entries have different keys, so this total shows that no entry replaced another. A new
  // entry above needs a new total here.
  EXPECT_EQ(gate.admitted.size(), 20u);
  const auto body = json::serialize(body_with(gate.to_object()));
  // The body is printed on failure, since the result alone does not show which member was refused.
  EXPECT_TRUE(choke_point_rescan_assistant(body, kCap).has_value()) << body;
}

// Feeds hand-written bodies to the rescan and checks the kind of failure as well as the refusal.
// Bodies are text because a JSON object could not hold repeated keys, and 1.0 or 1e0 must reach
// the parser as written. No top-level member is required: the empty object passes.
TEST(AssistantRescan, ExactBodies) {
  using F = RescanFailure;
  // A valid member without outer braces, to be spliced into the bodies below. It keeps the rest of
  // a body good, so a failure comes from the part under test.
  const std::string turn = R"("turn":{"conversation_id":"0123456789abcdef","text":"hi","turn":0})";
  // The argument becomes the whole value of context, unquoted and unchecked, so a case can pass
  // any JSON text.
  auto with_context = [&](std::string_view context) {
    return std::string(R"({"context":)") + std::string(context) + "," + turn + "}";
  };
  auto with_history = [&](std::string_view history) {
    return std::string(R"({"history":)") + std::string(history) + "," + turn + "}";
  };
  // Takes the complete value of turn rather than its members, which lets a case put a bare 7
  // there.
  auto with_turn = [](std::string_view t) {
    return std::string(R"({"turn":)") + std::string(t) + "}";
  };
  const std::string entry = R"({"content":"hi","role":"user"})";
  // Puts a comma before each entry except the first. For n = 2 the result is [entry,entry], and
  // for n = 0 it is [].
  auto history_of = [&](std::size_t n) {
    std::string h = "[";
    for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + entry;
    return h + "]";
  };
  // Has exactly the eight members that the gate writes. The rescan wants that set and no other, so
  // rows with seven, nine or one exchanged member are refused.
  const std::string good_row =
      R"({"census_peers":3,"display_name":"Qwen","download_mb":400,"fit":"gpu_full","quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"recommended":false})";

  struct Case {
    std::string_view name;
    std::string body;
    // No value means that the body must pass.
    std::optional<F> failure;
  };
  // Faults are met in member order: {"a":1,"turn":5} stops at the unknown a as Unparsed, while
  // {"context":5,"zz":1} stops at context as Mismatch. A repeated key is refused because a parser
  // that keeps the last value would show "linux" and hide "plan9". Further members are allowed in
  // turn and in history entries, yet their text is still searched for secrets. A run of 31 hex
  // digits passes and 32 is scrubbed. 9223372036854775808 is one more than the largest signed
  // 64-bit integer, whereas the least one is accepted.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"turn only", "{" + turn + "}", std::nullopt},
      {"not JSON", "{\"turn\":", F::Unparsed},
      {"array", "[]", F::Unparsed},
      {"a fourth member", R"({"context":{},"history":[],"model":"x",)" + turn + "}", F::Unparsed},
      {"a fourth member before the bad turn", R"({"a":1,"turn":5})", F::Unparsed},
      {"a bad context before the fourth member", R"({"context":5,"zz":1})", F::Mismatch},
      {"repeated key smuggling a value",
       R"({"context":{"app.os":"plan9","app.os":"linux"},)" + turn + "}", F::Unparsed},
      {"repeated turn", "{" + turn + "," + turn + "}", F::Unparsed},
      // turn
      {"upper-case conversation id",
       with_turn(R"({"conversation_id":"0123456789ABCDEF","text":"","turn":0})"), F::Mismatch},
      {"15-digit conversation id",
       with_turn(R"({"conversation_id":"0123456789abcde","text":"","turn":0})"), F::Mismatch},
      {"turn -1", with_turn(R"({"conversation_id":"0123456789abcdef","text":"","turn":-1})"),
       F::Mismatch},
      {"turn 1.5", with_turn(R"({"conversation_id":"0123456789abcdef","text":"","turn":1.5})"),
       F::Mismatch},
      {"turn 1e0", with_turn(R"({"conversation_id":"0123456789abcdef","text":"","turn":1e0})"),
       F::Mismatch},
      {"text a number", with_turn(R"({"conversation_id":"0123456789abcdef","text":5,"turn":0})"),
       F::Mismatch},
      {"no text", with_turn(R"({"conversation_id":"0123456789abcdef","turn":0})"), F::Mismatch},
      {"turn not an object", with_turn("7"), F::Mismatch},
      {"further turn members",
       with_turn(R"({"conversation_id":"0123456789abcdef","lang":"en","text":"","turn":0})"),
       std::nullopt},
      // history
      {"64 entries", with_history(history_of(64)), std::nullopt},
      {"65 entries", with_history(history_of(65)), F::Mismatch},
      {"system role", with_history(R"([{"content":"x","role":"system"}])"), F::Mismatch},
      {"no content", with_history(R"([{"role":"user"}])"), F::Mismatch},
      {"empty entry", with_history("[{}]"), F::Mismatch},
      {"history an object", with_history("{}"), F::Mismatch},
      // context
      {"empty context", with_context("{}"), std::nullopt},
      {"unlisted key", with_context(R"({"hw.serial":"X1"})"), F::Mismatch},
      {"integer written 1.0", with_context(R"({"hw.total_ram_mb":1.0})"), F::Mismatch},
      {"integer beyond i64", with_context(R"({"hw.total_ram_mb":9223372036854775808})"),
       F::Mismatch},
      {"least i64", with_context(R"({"hw.total_ram_mb":-9223372036854775808})"), std::nullopt},
      {"count as text", with_context(R"({"status.finish_reason_counts":{"stop":"3"}})"),
       F::Mismatch},
      {"count", with_context(R"({"status.finish_reason_counts":{"stop":3}})"), std::nullopt},
      {"count of a foreign word", with_context(R"({"status.finish_reason_counts":{"timeout":3}})"),
       F::Mismatch},
      {"enum word outside", with_context(R"({"app.os":"plan9"})"), F::Mismatch},
      {"free text in an enum", with_context(R"({"family.off_reason":"my home is at 5 Elm St"})"),
       F::Mismatch},
      {"bad version", with_context(R"({"app.version":"1 2"})"), F::Mismatch},
      {"null gpu name", with_context(R"({"hw.gpu.name":null})"), F::Mismatch},
      {"good row", with_context(R"({"picker.rows":[)" + good_row + "]}"), std::nullopt},
      {"row of seven",
       with_context(
           R"({"picker.rows":[{"display_name":"Qwen","download_mb":400,"fit":"gpu_full","quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"recommended":false}]})"),
       F::Mismatch},
      {"row of nine",
       with_context(
           R"({"picker.rows":[{"census_peers":3,"display_name":"Qwen","download_mb":400,"fit":"gpu_full","note":"x","quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"recommended":false}]})"),
       F::Mismatch},
      {"row with a null fit",
       with_context(
           R"({"picker.rows":[{"census_peers":3,"display_name":"Qwen","download_mb":400,"fit":null,"quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"recommended":false}]})"),
       F::Mismatch},
      {"row with a foreign member",
       with_context(
           R"({"picker.rows":[{"census_peers":3,"display_name":"Qwen","download_mb":400,"fit":"gpu_full","quant_bits":4,"quant_method":"Q4_K_M","ram_mb_est":900,"secret":false}]})"),
       F::Mismatch},
      {"nine rows",
       with_context(R"({"picker.rows":[)" + repeat(good_row + ",", 8) + good_row + "]}"),
       F::Mismatch},
      {"eight rows",
       with_context(R"({"picker.rows":[)" + repeat(good_row + ",", 7) + good_row + "]}"),
       std::nullopt},
      // secrets smuggled into free text
      {"hex run of 32 in text",
       with_turn(R"({"conversation_id":"0123456789abcdef","text":")" + repeat("a1", 16) +
                 R"(","turn":0})"),
       F::Scrubbed},
      {"hex run of 31 in text",
       with_turn(R"({"conversation_id":"0123456789abcdef","text":")" + repeat("a", 31) +
                 R"(","turn":0})"),
       std::nullopt},
      {"bearer token in history",
       with_history(R"([{"content":"Bearer abcdefgh12","role":"user"}])"), F::Scrubbed},
      {"short bearer word", with_history(R"([{"content":"Bearer abc ok","role":"user"}])"),
       std::nullopt},
      {"model-hub token in text",
       with_turn(
           R"({"conversation_id":"0123456789abcdef","text":"my token hf_abcdefghijkl","turn":0})"),
       F::Scrubbed},
      {"api key in a further history member",
       with_history(R"([{"content":"x","note":"sk-abcdefghijkl","role":"user"}])"), F::Scrubbed},
      {"web token in a further turn member",
       with_turn(
           R"({"conversation_id":"0123456789abcdef","text":"","turn":0,"x":"eyJhbGciOiJIUzI1NiJ9"})"),
       F::Scrubbed},
  };
  for (const auto& c : cases) {
    auto r = choke_point_rescan_assistant(c.body, kCap);
    // The two branches keep value and error apart, since error() may be read only when the result
    // holds no value.
    if (!c.failure) {
      // The streamed text is evaluated only if the expectation fails, so r.error() is not touched
      // for a body that passed.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << rescan_failure_word(r.error());
    } else {
      // Must be an assertion because the next line reads the error. It ends the whole test, so the
      // cases after it do not run.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name << ": " << rescan_failure_word(r.error());
    }
  }
}

// The limit is inclusive, is measured on the raw bytes and is applied ahead of every other check.
TEST(AssistantRescan, CapCountsBytesBeforeAnyParsing) {
  std::string body = R"({"turn":{"conversation_id":"0123456789abcdef","text":"","turn":0}})";
  // Taken from the body itself, so the next two checks sit exactly at the limit and one byte above
  // it.
  const auto cap = body.size();
  EXPECT_TRUE(choke_point_rescan_assistant(body, cap).has_value());
  // A trailing blank is harmless in JSON but still counts, which makes the body one byte too long.
  EXPECT_EQ(choke_point_rescan_assistant(body + " ", cap).error(), RescanFailure::OverCap);
  // Not JSON at all, yet over the cap: the cap speaks first.
  EXPECT_EQ(choke_point_rescan_assistant(std::string(cap + 1, '{'), cap).error(),
            RescanFailure::OverCap);
  // Multi-byte text counts in bytes.
  const std::string wide =
      R"({"turn":{"conversation_id":"0123456789abcdef","text":"\u00e9","turn":0}})";
  // Here the compiler turns the escape into the two UTF-8 bytes of the letter. In the raw literal
  // above it stays as six ASCII characters, so that body is four bytes longer for the same parsed
  // text.
  const std::string raw =
      "{\"turn\":{\"conversation_id\":\"0123456789abcdef\",\"text\":\"\u00e9\",\"turn\":0}}";
  EXPECT_TRUE(choke_point_rescan_assistant(raw, raw.size()).has_value());
  // One two-byte letter makes the character count equal to size() - 1. A check that counted
  // characters would accept this body, so the refusal proves that bytes are counted.
  EXPECT_EQ(choke_point_rescan_assistant(raw, raw.size() - 1).error(), RescanFailure::OverCap);
  // The escaped form is measured as written, six bytes for the letter, and not by the text it
  // decodes to.
  EXPECT_TRUE(choke_point_rescan_assistant(wide, wide.size()).has_value());
}

// Tests the check of a single value directly, without a body around it. The type is given as text,
// with the vocabulary after a colon where one is needed.
TEST(AssistantRescan, ValueRematchTable) {
  struct Case {
    std::string_view type;
    // JSON text that is parsed before the call, so string values need their own escaped quotes.
    std::string_view value;
    bool matches;
  };
  // Numbers are judged by how they were parsed: 5.0 is a floating-point value and fails, although
  // it equals 5. 9223372036854775808 does not fit a signed 64-bit integer. An empty map or list of
  // rows passes, but the container must be of the right kind, so [] fails as a count map and {}
  // fails as rows. Unknown types and vocabularies match nothing, so a mistyped type name refuses
  // values rather than letting them through.
  const Case cases[] = {
      {"integer", "0", true},
      {"integer", "-5", true},
      {"integer", "9223372036854775807", true},
      {"integer", "9223372036854775808", false},
      {"integer", "5.0", false},
      {"integer", "\"5\"", false},
      {"boolean", "true", true},
      {"boolean", "0", false},
      {"enum:picker_fit", "\"ram_only\"", true},
      {"enum:picker_fit", "\"RAM_ONLY\"", false},
      {"enum:no_such_vocabulary", "\"ram_only\"", false},
      {"version_string", "\"1.2.3+b4\"", true},
      {"version_string", "\"1.2.3_b4\"", false},
      {"gpu_name_string", "\"Arc A770\"", true},
      {"display_name_string", "\"\"", false},
      {"vocab_count_map:finish_reason", "{}", true},
      {"vocab_count_map:finish_reason", "{\"length\":1,\"stop\":2}", true},
      {"vocab_count_map:finish_reason", "{\"length\":1.5}", false},
      {"vocab_count_map:finish_reason", "[]", false},
      {"picker_row[]", "[]", true},
      {"picker_row[]", "{}", false},
      {"timestamp_utc", "\"2026-01-01T00:00:00Z\"", false},
      {"", "0", false},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so each value in the table must be valid JSON, even
    // where no match is expected.
    EXPECT_EQ(context_value_rematches(c.type, json::parse(c.value)), c.matches)
        << c.type << " " << c.value;
  }
}

}  // namespace
}  // namespace corvane_node::advisory
