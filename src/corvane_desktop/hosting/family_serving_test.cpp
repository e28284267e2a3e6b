// The family serving composition: each refusal in the order its checks run, and the tier turned
// on over the real in-process engine with a tiny model; the family status's record form.
#include "corvane_desktop/hosting/family_serving.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "corvane_desktop/catalogue/family_verdict.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "platform/json/write.hpp"
#include "testsupport/corvane_desktop/engine_node.hpp"
#include "testsupport/corvane_desktop/files.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;
namespace {

namespace fs = std::filesystem;
namespace vd = corvane_node::verifydrafts;
using testsupport::read_text;
using testsupport::write_text;

// These two texts are separate copies of the ones in family_texts.hpp, so a change of wording
// there must be repeated here or the comparisons below fail.
constexpr std::string_view kCarriageOn =
    "This computer carries other users' conversations (as token ids it can read) through family "
    "verification. On by default \u2014 you can turn it off, and requesting peers are refused "
    "honestly when you do.";
constexpr std::string_view kCarriageOff =
    "This computer is set NOT to carry other users' conversations through family verification "
    "\u2014 requesting peers are refused honestly (content_carriage_refused).";

// to_json inserts its keys in another order, so sorting them lets the tests compare whole texts
// without depending on insertion order.
std::string sorted_text(const boost::json::value& v) {
  return platform::json::to_text(v, {.order = platform::json::KeyOrder::sorted}).value();
}

// The reason used here is not one the composition gives: FamilyStatus::off takes any code, and the
// record form is the same for all of them.
TEST(FamilyStatusRecord, EveryMemberIsWrittenAndAMissingOneIsNull) {
  EXPECT_EQ(sorted_text(FamilyStatus::off("pairing_disabled", "the allow-swarm-pairing setting is off")
                            .to_json()),
            R"({"carriage":null,"detail":"the allow-swarm-pairing setting is off","disclosure":null,)"
            R"("governor_label":null,"lease_roster_peers":0,"pin":null,"reason":"pairing_disabled",)"
            R"("state":"off"})");
  FamilyStatus on;
  on.state = "on";
  on.disclosure = boost::json::parse(R"({"backend":"cpu","batch_verify":true,"batch_window_max":32})");
  on.lease_roster_peers = 2;
  on.pin = FamilyPinStatus{"file", "family-prompt-v1", 3, "ab"};
  on.carriage = FamilyCarriageStatus::of(false);
  // The carriage text is pasted raw between JSON quotes, so this comparison also relies on the
  // writer leaving the dash and the apostrophe unescaped.
  EXPECT_EQ(sorted_text(on.to_json()),
            R"({"carriage":{"disclosure":")" + std::string(kCarriageOff) +
                R"(","enabled":false},"detail":null,)"
                R"("disclosure":{"backend":"cpu","batch_verify":true,"batch_window_max":32},)"
                R"("governor_label":null,"lease_roster_peers":2,)"
                R"("pin":{"pin_hash":"ab","provenance":"file","token_count":3,"version":"family-prompt-v1"},)"
                R"("reason":null,"state":"on"})");
  EXPECT_EQ(FamilyCarriageStatus::of(true).disclosure, kCarriageOn);
}

// One hosting node on the tiny model for the whole suite; each test has its own data directory.
class FamilyCompose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine = new testsupport::EngineNode(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a node
  // that did not come up. The data directory is created before each test because one of them
  // replaces it.
  void SetUp() override {
    ASSERT_TRUE(engine->up());
    fs::create_directories(data_dir);
  }

  // Whether this machine admits a second copy of the tiny model right now; the checks after the
  // resource verdict can only be reached when it does.
  static bool room_for_the_copy() {
    const auto size = fs::file_size(engine->model_path());
    // Asks about a copy of the model file's size that does not land in GPU memory, and a failed
    // task counts as no room. The composition asks the governor again later, so the answer here
    // holds only for the moment it is given.
    auto v = catalogue::family_resource_verdict(std::nullopt, size, false).join_blocking();
    return v && !v->degraded;
  }

  HostedModelFile model() const {
    return std::pair{engine->model_path(), static_cast<std::uint64_t>(fs::file_size(engine->model_path()))};
  }

  FamilyComposition compose(const corvane_node::NodeHandle& node, HostedModelFile file,
                            bool carriage = true) {
    // The value() call unwraps only the result of running the coroutine. A refusal is an ordinary
    // FamilyComposition and comes back to the test like any other.
    return platform::async::block_on(compose_family_serving(
                                         data_dir, std::string(testsupport::kFamilyProfile),
                                         std::move(file), dirs, catalogue::HardwareInfo{}, node,
                                         log.telemetry, carriage, identity))
        .value();
  }
  FamilyComposition compose() { return compose(engine->node(), model()); }

  // Checks what all refusals share: no bundle, no engine, and none of the fields filled in on
  // success. `detail` and `governor_label` differ from one refusal to the next, so each test
  // checks those itself.
  static void expect_refused(const FamilyComposition& c, std::string_view reason) {
    EXPECT_EQ(c.status.state, "off");
    EXPECT_EQ(c.status.reason, std::string(reason));
    EXPECT_EQ(c.serving, nullptr);
    EXPECT_EQ(c.engine, nullptr);
    EXPECT_EQ(c.status.pin, std::nullopt);
    EXPECT_EQ(c.status.carriage, std::nullopt);
    EXPECT_EQ(c.status.disclosure, std::nullopt);
    EXPECT_EQ(c.status.lease_roster_peers, 0U);
  }

  // Members are initialized in the order they are declared, so `home` has to stay ahead of
  // `data_dir`, and `data_dir` ahead of `pin`.
  testsupport::TempDir home{"family-compose"};
  fs::path data_dir = home.path() / "data";
  fs::path pin = data_dir / "family-prompt-tokens.txt";
  // The build's engine bundle sits in "engine" under the build directory.
  catalogue::EngineDirs dirs{.resource_dir = fs::path(CORVANE_ENGINE_DIR).parent_path(), .exe_dir = std::nullopt};
  IdentityCache identity;
  testsupport::MemoryLog log;

  static testsupport::EngineNode* engine;
};
testsupport::EngineNode* FamilyCompose::engine = nullptr;

TEST_F(FamilyCompose, WithoutAnIdentityTheTierIsOff) {
  // Putting a plain file where the directory was leaves no place to read or create an identity,
  // which makes the very first check fail.
  fs::remove_all(data_dir);
  write_text(data_dir, "a file where the data directory should be");
  auto c = compose();
  expect_refused(c, "verifier_identity_unavailable");
  EXPECT_EQ(c.status.detail, std::nullopt);
  EXPECT_NE(log.last("family.fallback").find("\"reason\":\"verifier_identity_unavailable\""),
            std::string::npos);
}

TEST_F(FamilyCompose, ACopyTheGovernorCannotAdmitIsAResourceCeiling) {
  const struct {
    std::string_view name;
    std::optional<std::string> backend;
    bool with_file;
    std::string_view label;
  } cases[] = {
      // The process filesystem sees no GPU memory, so a Vulkan engine's copy is never admitted.
      {"vulkan engine", "vulkan", true, "vram_unobservable"},
      {"no local model file", std::nullopt, false, "weights_not_positive"},
  };
  write_text(pin, "5 x 7\n");  // would fail the next check: the verdict comes first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node only has to report a backend name. The refusal comes before any step that would use
    // its engine, so a node without one is enough.
    auto node = testsupport::engineless_node(c.backend);
    auto got = compose(node, c.with_file ? model() : std::nullopt);
    // The reason is what proves the order: had the pin been read first, the broken file would have
    // given family_prompt_unpinned instead.
    expect_refused(got, "resource_ceiling");
    EXPECT_EQ(got.status.governor_label, std::string(c.label));
    ASSERT_TRUE(got.status.detail);
    EXPECT_TRUE(got.status.detail->ends_with(" [enforcement: not_enforced_no_admission]"))
        << *got.status.detail;
    // Each case logs its own fallback event, so the line must be fetched inside the loop to belong
    // to the case being checked.
    const auto line = log.last("family.fallback");
    for (auto field : {std::string("\"reason\":\"resource_ceiling\""),
                       "\"governor_reason\":\"" + std::string(c.label) + "\"",
                       std::string("\"gaps\":\"kv_unmodeled\""),
                       std::string("\"enforcement\":\"not_enforced_no_admission\"")})
      EXPECT_NE(line.find(field), std::string::npos) << line;
  }
  EXPECT_EQ(read_text(pin), "5 x 7\n");
}

TEST_F(FamilyCompose, AnUnreadablePinTurnsTheTierOffAndStaysAsItWas) {
  if (!room_for_the_copy()) GTEST_SKIP() << "this machine cannot admit a second copy right now";
  // A negative number is not a token id, so the strict parse rejects the whole file, although the
  // 5 before it is valid.
  write_text(pin, "5 -7\n");
  auto c = compose();
  expect_refused(c, "family_prompt_unpinned");
  // The parse error goes to the log line only; the status carries the bare reason, and the text is
  // therefore looked for in the log below.
  EXPECT_EQ(c.status.detail, std::nullopt);
  EXPECT_EQ(c.status.governor_label, std::nullopt);
  EXPECT_EQ(read_text(pin), "5 -7\n");
  const auto line = log.last("family.fallback");
  EXPECT_NE(line.find("\"file\":\"family-prompt-tokens.txt\""), std::string::npos) << line;
  EXPECT_NE(line.find("left untouched (fail-closed)"), std::string::npos) << line;
}

TEST_F(FamilyCompose, WithoutAUsableEngineBundleTheBridgeFails) {
  if (!room_for_the_copy()) GTEST_SKIP() << "this machine cannot admit a second copy right now";
  // Engine programs in both places, but neither directory holds the C-API library.
  const auto programs = home.path() / "programs";
  for (auto sub : {"engine", "engine-vulkan"}) {
    fs::create_directories(programs / sub);
    // Only the program is copied. Both directories thus become candidates, yet neither contains
    // the library, so the search runs through the whole list.
    fs::copy_file(fs::path(CORVANE_ENGINE_DIR) / "llama-server", programs / sub / "llama-server");
  }
  dirs = {.resource_dir = programs, .exe_dir = std::nullopt};
  auto c = compose();
  expect_refused(c, "engine_bridge_failed");
  // The full text also fixes the search order, with the CPU directory named before the Vulkan one,
  // and the prefix that the error kind adds in front of the composed message.
  EXPECT_EQ(c.status.detail,
            "malformed runtime response: no C-API engine bundle among " +
                (programs / "engine").string() + ", " + (programs / "engine-vulkan").string() +
                " \u2014 the family engine needs a pinned bundle with the C-API library");
  EXPECT_NE(log.last("family.fallback").find("\"reason\":\"engine_bridge_failed\""),
            std::string::npos);
  // The pin step ran before: the pin is in place for the next start.
  EXPECT_TRUE(fs::exists(pin));

  // A bundle that is there but cannot load the model: the engine's own error, unchanged.
  dirs = {.resource_dir = fs::path(CORVANE_ENGINE_DIR).parent_path(), .exe_dir = std::nullopt};
  const auto broken = home.path() / "broken.gguf";
  write_text(broken, "GGUF but not really");
  // 19 is the length in bytes of the text written to the broken file. The size is handed to the
  // governor, which must admit the copy before the load can be tried and fail.
  auto bad = compose(engine->node(), std::pair{broken, std::uint64_t{19}});
  expect_refused(bad, "engine_bridge_failed");
  ASSERT_TRUE(bad.status.detail);
  // Both failures share the reason engine_bridge_failed, so only the detail can show that a bundle
  // was found this time and the load itself went wrong.
  EXPECT_EQ(bad.status.detail->find("no C-API engine bundle"), std::string::npos) << *bad.status.detail;
}

TEST_F(FamilyCompose, OnTheRealEngineTheTierIsOn) {
  if (!room_for_the_copy()) GTEST_SKIP() << "this machine cannot admit a second copy right now";
  // The order of the two rounds matters: they share one data directory, so the first finds no pin
  // file and the second finds the one the first wrote. The provenance check below depends on it.
  for (bool carriage : {true, false}) {
    SCOPED_TRACE(carriage ? "carriage allowed" : "carriage refused");
    auto c = compose(engine->node(), model(), carriage);
    ASSERT_EQ(c.status.state, "on") << c.status.reason.value_or("") << ": "
                                    << c.status.detail.value_or("");
    EXPECT_EQ(c.status.reason, std::nullopt);
    EXPECT_EQ(c.status.detail, std::nullopt);
    EXPECT_EQ(c.status.governor_label, std::nullopt);
    EXPECT_EQ(c.status.lease_roster_peers, 0U);
    EXPECT_EQ(c.status.carriage, FamilyCarriageStatus::of(carriage));
    EXPECT_EQ(c.status.disclosure,
              boost::json::parse(R"({"backend":"cpu","batch_verify":true,"batch_window_max":32})"));
    ASSERT_TRUE(c.status.pin);
    // The first start derives the pin, the second reads it back.
    EXPECT_EQ(c.status.pin->provenance, carriage ? "auto family-prompt-v1" : "file");
    // Parses the file as it now stands on disk, so the reported count must match what was really
    // written, not merely what was held in memory.
    EXPECT_EQ(c.status.pin->token_count, family_pin_plan(read_text(pin))->size());

    ASSERT_NE(c.serving, nullptr);
    ASSERT_NE(c.engine, nullptr);
    // The same object, not an equal one: the engine returned to the caller is the one the serving
    // bundle uses.
    EXPECT_EQ(c.serving->engines, c.engine);
    EXPECT_EQ(c.serving->config.profile_id, testsupport::kFamilyProfile);
    EXPECT_EQ(c.serving->config.refuse_content_carriage, !carriage);
    // The composition sets only the key, the profile and the carriage refusal. The presets, the
    // proposer key and the expiry checked here are the config's own defaults, so changing a
    // default shows up in this test.
    EXPECT_EQ(c.serving->config.presets,
              (std::vector{vd::neg::Preset::fast, vd::neg::Preset::balanced,
                           vd::neg::Preset::verified, vd::neg::Preset::maximum}));
    EXPECT_EQ(c.serving->config.proposer_key, std::nullopt);
    EXPECT_EQ(c.serving->config.session_expires_at_ms, std::numeric_limits<std::uint64_t>::max());
    // The engine source really serves: a session's engine primed with the pinned prompt.
    auto session = platform::async::block_on(c.engine->engine_for_root(std::nullopt)).value();
    // The value() call above unwraps the run of the coroutine; this checks the session result
    // inside it, which can still hold an error.
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_TRUE((*session)->capabilities().batch_verify);
    // No roster lease yet: a peer without a lease of its own is refused.
    EXPECT_EQ(c.serving->leases->lease_for("12D3KooWpeer", std::nullopt, testsupport::kFamilyProfile),
              std::unexpected(vd::FamilyLeaseRefusal::NoLease));

    // The numbers and the flag are quoted because the event's fields are logged as strings: the
    // window 32 appears as "32", unlike the bare 32 in the status's disclosure.
    auto ready = log.last("family.engine_ready");
    EXPECT_NE(ready.find("\"backend\":\"cpu\",\"batch_window_max\":\"32\",\"batch_verify\":\"true\""),
              std::string::npos)
        << ready;
    auto enabled = log.last("family.enabled");
    EXPECT_NE(enabled.find("\"lease_path\":\"presented_at_session_open\",\"lease_roster_peers\":\"0\""),
              std::string::npos)
        << enabled;
  }
}

}  // namespace
}  // namespace corvane_desktop::hosting
