// The status record through the real page command: its whole text for a known state, and the
// members that change with the state, each on a state built as start-up builds it.
#include <fmt/core.h>

#include <boost/json/serialize.hpp>
#include <cmath>
#include <functional>
#include <limits>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "platform/shell/testsupport/headless.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

// Each test starts the app once in SetUp, changes the shared Inner through edit(), then reads the
// record back through the get_status command. raw() keeps the exact reply text with its outer "v"
// member, for tests that pin bytes and member order; status() gives the parsed record already
// taken out of "v", so its callers go straight to at("node").
class Status : public DesktopFixture {
 protected:
  void SetUp() override { start(); }

  // The reply text exactly as the page receives it.
  std::string raw() {
    // The reply arrives through the slot, so it is waited for, at most 20 s. A reply that never
    // comes turns into an empty string, which the callers' comparisons then report as a mismatch.
    platform::shell::testsupport::ReplySlot slot;
    platform::shell::Invocation inv{"get_status", platform::shell::Payload(json::object()),
                                    platform::shell::Window("main", app), app, slot.reply()};
    EXPECT_TRUE(dispatch(inv));
    auto text = slot.wait(20s);
    return text ? *text : std::string();
  }
  json::value status() {
    auto answer = call("get_status", "{}");
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value;
  }
  // Wraps a void function for with_inner and drops the result, so a test can write fields without
  // returning anything.
  void edit(const std::function<void(Inner&)>& f) {
    with_inner([&](Inner& i) {
      f(i);
      return 0;
    });
  }
};

// A plane that is never asked: the record only reads whether one is there and whether it rides
// a cloud profile.
std::shared_ptr<corvane_node::advisory::Plane> some_plane(bool cloud = false) {
  // The null first argument leaves the plane with nothing to answer from, so it may stand in Inner
  // for the record to look at but must not be given a turn.
  return std::make_shared<corvane_node::advisory::Plane>(nullptr, cloud);
}

// Quotes and escapes a path for the expected text: a path C:\a has to appear there as "C:\\a", or
// the comparison fails on a system whose paths hold backslashes.
std::string json_text(std::string_view text) { return json::serialize(json::value(text)); }

TEST_F(Status, TheWholeRecordOfAStateWithoutHostingByteForByte) {
  edit([](Inner& i) {
    i.profile_id = "tiny-q8";
    i.artifact = std::pair(std::filesystem::path("/models/tiny.gguf"), 4096u);
    // chat_turns is the number of history entries, so three default-made ones are enough to get 3.
    i.history.resize(3);
    i.assistant = nullptr;
    i.assistant_gap = "no_config";
  });
  // The engine's place and presence differ between machines, so the expected values come from the
  // same lookups. A path can be known while no file is there, hence the separate file test; its
  // error_code form gives false on failure where the other would throw.
  const auto engine = catalogue::engine_binary_path(engine_dirs(app));
  ASSERT_TRUE(engine.has_value());
  std::error_code ec;
  const bool engine_here = std::filesystem::is_regular_file(*engine, ec);
  const bool gpu_here = catalogue::engine_gpu_binary_path(engine_dirs(app)).has_value();
  // fmt turns "{{" and "}}" into single braces; the four bare "{}" take the data directory,
  // engine_available, engine_path and gpu_engine_available in that order, with a bool printed as
  // true or false, as JSON wants it. The version and the disclosures are spelled out, not taken
  // from the texts header, so a change to kVersion or to those texts has to be made here as well.
  const std::string want = fmt::format(
      R"({{"v":{{"artifact":{{"bytes":4096,"path":"/models/tiny.gguf"}},)"
      R"("assistant":{{"acknowledged":false,"cloud":false,"cloud_allowed":false,"enabled":true,"gap":"no_config","hosted":false,"identity":null}},)"
      R"("chat_turns":3,"cloud":null,"content_carriage_allowed":true,"data_dir":{},)"
      R"("engine_available":{},"engine_path":{},"execution_preset":"fast",)"
      R"("execution_preset_disclosure":"One host answers; every same-model peer checks it. The everyday speed path.",)"
      R"("family":null,"family_verified_chat":{{"cohort":1,"disclosure":)"
      R"("Family verification ON: your conversation — in a form the receiving computers can read — )"
      R"(goes to every verification peer this turn (1). It is slower than single-peer chat, not faster. )"
      R"(The hub (hub.corvane.example) never sees any of it.","elected":true}},)"
      R"("gpu_engine_available":{},"license_accepted":false,"model_hub":"https://huggingface.co",)"
      R"("node":{{"engine_backend":null,"engine_port":null,"enrollment":null,"gateway_addr":null,)"
      R"("hosting":false,"installation_id":null,"listener_addr":null,"relay_circuit_addr":null,)"
      R"("relay_config":null,"running":false,"standing":null}},)"
      R"("pairing_allowed":true,"profile_id":"tiny-q8","tracker":"https://hub.corvane.example",)"
      R"("updater":{{"line":"update: not checked yet","phase":"idle","progress":null,"reason":null,"version":null}},)"
      R"("version":"0.2.42"}}}})",
      json_text(data_dir.string()), engine_here, json_text(engine->string()), gpu_here);
  EXPECT_EQ(raw(), want);
}

// The cases run in order on one app and nothing is reset between them, so what one sets is still
// there for the next: family_cohort stays 4 after the second case. A new case must set each field
// its expected value depends on, or stand where the inherited value is the right one.
TEST_F(Status, MembersFollowTheState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair is the sender, then the receiver. They live outside the table because the cases
  // capture them by reference, and two cases share each channel.
  auto standing = platform::async::watch(std::optional<corvane_tracker_api::Standing>());
  auto relay = platform::async::watch(std::optional<std::string>());
  struct Case {
    std::string_view name;
    std::function<void(Inner&)> set;
    // A JSON pointer into the record, such as "/node/standing".
    std::string_view pointer;
    std::string_view want;  // JSON
  };
  // The first case sets nothing and relies on the start-up value of family_cohort, so it has to
  // stay ahead of the case that writes 4.
  const std::vector<Case> cases = {
      {"no family turn yet: cohort 1", [](Inner&) {}, "/family_verified_chat/cohort", "1"},
      {"a turn that opened three verifier sessions", [](Inner& i) { i.family_cohort = 4; },
       "/family_verified_chat/cohort", "4"},
      {"the preset's own disclosure",
       [](Inner& i) { i.execution_preset = preset::ExecutionPreset::maximum; },
       "/execution_preset_disclosure",
       R"("The whole swarm checks everything, and the receipt records it — signed and tamper-evident. Slowest by design.")"},
      {"balanced", [](Inner& i) { i.execution_preset = preset::ExecutionPreset::balanced; },
       "/execution_preset", R"("balanced")"},
      {"no model file ensured", [](Inner& i) { i.artifact.reset(); }, "/artifact", "null"},
      {"no selection", [](Inner& i) { i.profile_id.reset(); }, "/profile_id", "null"},
      {"plane, enabled, acknowledged",
       [](Inner& i) {
         // With the banner acknowledged, identity is null although the plane is hosted.
         // cloud_allowed is not set here and still has its start-up value; the consent is first
         // given further down.
         i.assistant = some_plane();
         i.assistant_enabled = true;
         i.assistant_acknowledged = true;
       },
       "/assistant",
       R"({"acknowledged":true,"cloud":false,"cloud_allowed":false,"enabled":true,"gap":"none","hosted":true,"identity":null})"},
      {"plane, disabled",
       [](Inner& i) {
         // "hosted" means usable, not merely present: the plane is there, yet the switched-off
         // assistant gives false and the gap "disabled".
         i.assistant = some_plane();
         i.assistant_enabled = false;
         i.assistant_acknowledged = false;
       },
       "/assistant",
       R"({"acknowledged":false,"cloud":false,"cloud_allowed":false,"enabled":false,"gap":"disabled","hosted":false,"identity":null})"},
      {"plane, enabled, not acknowledged: the identity text",
       [](Inner& i) {
         // The identity text is shown only for a usable plane whose banner has not been
         // acknowledged, so this case differs from the first plane case in that one flag.
         i.assistant = some_plane();
         i.assistant_enabled = true;
         i.assistant_acknowledged = false;
       },
       "/assistant/identity",
       R"("This assistant answers with the model this machine hosts, running on your own hardware through the same local engine chat uses — it never sends anything off this machine, never sees your swarm chats, and cannot change any decision this app makes. You can turn it off any time in Settings.")"},
      {"no plane, enabled, not acknowledged: the recorded word",
       [](Inner& i) {
         // Without a plane the gap is the word stored in assistant_gap, passed on unchanged; with
         // one, the cases around this derive it from the flags.
         i.assistant = nullptr;
         i.assistant_enabled = true;
         i.assistant_acknowledged = false;
         i.assistant_gap = "no_config";
       },
       "/assistant",
       R"({"acknowledged":false,"cloud":false,"cloud_allowed":false,"enabled":true,"gap":"no_config","hosted":false,"identity":null})"},
      {"a cloud plane without the consent: built-in help, and why",
       [](Inner& i) {
         // "cloud" comes from the plane itself and "cloud_allowed" from the user's setting. A
         // cloud plane without the consent is not hosted even when enabled, and no banner is shown
         // for it.
         i.assistant = some_plane(true);
         i.assistant_enabled = true;
         i.assistant_acknowledged = false;
         i.assistant_cloud_allowed = false;
       },
       "/assistant",
       R"({"acknowledged":false,"cloud":true,"cloud_allowed":false,"enabled":true,"gap":"cloud_not_allowed","hosted":false,"identity":null})"},
      {"a cloud plane with the consent, toggle off",
       [](Inner& i) {
         // assistant_acknowledged is not written here; the false in the expected text is left over
         // from the case before.
         i.assistant = some_plane(true);
         i.assistant_enabled = false;
         i.assistant_cloud_allowed = true;
       },
       "/assistant",
       R"({"acknowledged":false,"cloud":true,"cloud_allowed":true,"enabled":false,"gap":"disabled","hosted":false,"identity":null})"},
      {"a cloud plane with the consent: the banner says where turns go",
       [](Inner& i) {
         // Same flags as the local plane that shows its banner, plus the consent; the cloud plane
         // alone switches the text to the one that names the provider.
         i.assistant = some_plane(true);
         i.assistant_enabled = true;
         i.assistant_acknowledged = false;
         i.assistant_cloud_allowed = true;
       },
       "/assistant/identity",
       R"("This assistant answers with the cloud provider's model this machine hosts — your question and this machine's setup facts go to that provider, as you allowed in Settings. It never sees your swarm chats and cannot change any decision this app makes. You can turn it off any time in Settings.")"},
      {"a standing with rates that are not finite",
       [&](Inner& i) {
         // JSON has no number for NaN or infinity, so both rates must come out as null while the
         // grade and the strikes keep their values.
         standing.first.send(corvane_tracker_api::Standing{"B", nan, inf, 2});
         i.standing_rx = standing.second;
       },
       "/node/standing",
       R"({"grade":"B","served_tok_per_sec":null,"served_tokens_decayed":null,"strikes":2})"},
      {"a standing watch with no value yet",
       [&](Inner& i) {
         // The channel still holds the grade "B" standing, so the empty value has to be sent. The
         // whole member is then null, not an object full of nulls.
         standing.first.send(std::nullopt);
         i.standing_rx = standing.second;
       },
       "/node/standing", "null"},
      {"the relay the hub named",
       [&](Inner& i) {
         // An address that comes from the watch is reported with the source "tracker".
         relay.first.send("/ip4/10.0.0.7/udp/4001/quic-v1/p2p/12D3KooRelay");
         i.relay_addr_rx = relay.second;
       },
       "/node/relay_config",
       R"({"addr":"/ip4/10.0.0.7/udp/4001/quic-v1/p2p/12D3KooRelay","source":"tracker"})"},
      {"a relay-address watch with none named",
       [&](Inner& i) {
         relay.first.send(std::nullopt);
         i.relay_addr_rx = relay.second;
       },
       "/node/relay_config", "null"},
      {"the updater mid-download",
       [](Inner& i) {
         // More bytes received than announced: 5,000,000 of 3,000,000 would be 166%, so the line
         // stops at 100%, while the progress text keeps the real figures, in units of 1,000,000
         // bytes.
         i.updater = updater::updater_state::Downloading{"0.2.43", 5'000'000, 3'000'000};
       },
       "/updater",
       R"({"line":"downloading v0.2.43… 100%","phase":"downloading","progress":"5.0 / 3.0 MB","reason":null,"version":"0.2.43"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit(c.set);
    const auto record = status();
    std::error_code ec;
    // A member whose value is null is still found, so a null pointer here means only that the path
    // does not exist; the ASSERT stops the test before it is dereferenced.
    const auto* got = record.find_pointer(c.pointer, ec);
    ASSERT_NE(got, nullptr) << c.pointer;
    // Parsing and serializing the expected text evens out its spacing, but the order of members
    // within an object still has to match.
    EXPECT_EQ(json::serialize(*got), json::serialize(json::parse(c.want)));
  }
}

TEST_F(Status, TheNodeWithHostingOnAndAfterItStopped) {
  auto relay = platform::async::watch(std::optional<std::string>("/ip4/10.0.0.9/udp/1/quic-v1/p2p/12D3KooHub"));
  // One direct address and two circuit addresses, through R1 and R2. relay_circuit_addr must be
  // the first one that holds the circuit marker, so R1's is expected.
  auto running = running_record({"/ip4/192.0.2.5/udp/7000/quic-v1",
                                 "/ip4/10.0.0.9/udp/1/quic-v1/p2p/R1/p2p-circuit/p2p/Me",
                                 "/ip4/10.0.0.8/udp/1/quic-v1/p2p/R2/p2p-circuit/p2p/Me"});
  // write_view is asynchronous; block_on finishes it before the first status call can read the
  // enrollment.
  platform::async::block_on(presence::write_view(running->enrollment,
                                       presence::EnrollmentView{"pending", "WXYZ-1234", "https://hub.corvane.example/verify",
                                                      "2026-12-16T04:00:00Z", ""}));
  edit([&](Inner& i) {
    i.running_node = running;
    i.listen_addr = "/ip4/192.0.2.5/udp/7000/quic-v1";
    i.relay_addr_rx = relay.second;
    // The two arguments come back as the family's "reason" and "detail"; the members about a
    // running family stay null or 0.
    auto family = hosting::FamilyStatus::off("pairing_disabled", "the allow-swarm-pairing setting is off");
    i.family_status = std::make_shared<hosting::FamilyStatus>(family);
  });
  auto record = status();
  // Compared as values, so the order of members in this literal does not matter; the family below
  // is compared as text and fixes the order too.
  EXPECT_EQ(record.at("node"), json::parse(R"({
      "engine_backend":"cpu","engine_port":40123,
      "enrollment":{"error":"","expires_at":"2026-12-16T04:00:00Z","phase":"pending",
                    "user_code":"WXYZ-1234","verify_url":"https://hub.corvane.example/verify"},
      "gateway_addr":"127.0.0.1:11435","hosting":true,"installation_id":"inst-1",
      "listener_addr":"/ip4/192.0.2.5/udp/7000/quic-v1",
      "relay_circuit_addr":"/ip4/10.0.0.9/udp/1/quic-v1/p2p/R1/p2p-circuit/p2p/Me",
      "relay_config":{"addr":"/ip4/10.0.0.9/udp/1/quic-v1/p2p/12D3KooHub","source":"tracker"},
      "running":true,"standing":null})"));
  EXPECT_EQ(json::serialize(record.at("family")),
            R"({"carriage":null,"detail":"the allow-swarm-pairing setting is off","disclosure":null,)"
            R"("governor_label":null,"lease_roster_peers":0,"pin":null,"reason":"pairing_disabled","state":"off"})");

  // relay.addr wins over the hub's relay; a node advertising no circuit address has none.
  write_text(data_dir / "relay.addr", "# operator's relay\n  /ip4/10.1.1.1/udp/2/quic-v1/p2p/12D3KooFile  \n");
  // The running record is shared with Inner, so sending on it changes the next status without an
  // edit(). The new list replaces the old one and has no circuit address left.
  running->advertised.send({"/ip4/192.0.2.5/udp/7000/quic-v1"});
  record = status();
  // Neither the "#" line nor the blanks around the address reach the record, and the source is
  // "file" although relay_addr_rx still holds the hub's address.
  EXPECT_EQ(record.at("node").at("relay_config"),
            json::parse(R"({"addr":"/ip4/10.1.1.1/udp/2/quic-v1/p2p/12D3KooFile","source":"file"})"));
  EXPECT_EQ(record.at("node").at("relay_circuit_addr"), nullptr);

  // The supervisor gave the engine up: the node shows no engine port it could serve on.
  auto [health, health_rx] = platform::async::watch(corvane_node::engine::EngineState::Restarting);
  running->node.engine_health = health_rx;
  // A restarting engine keeps its port in the record; only Gone takes it away.
  EXPECT_EQ(status().at("node").at("engine_port"), 40123);
  health.send(corvane_node::engine::EngineState::Gone);
  EXPECT_EQ(status().at("node").at("engine_port"), nullptr);

  // Hosting stopped: the switch cleared its fields, so only relay.addr is left to report.
  edit([](Inner& i) {
    i.running_node.reset();
    i.listen_addr.reset();
    i.relay_addr_rx.reset();
    i.standing_rx.reset();
    i.family_status.reset();
  });
  // relay.addr is still on disk, so relay_config outlives hosting while the rest of the node falls
  // back to null or false.
  record = status();
  EXPECT_EQ(record.at("family"), nullptr);
  EXPECT_EQ(record.at("node"), json::parse(R"({
      "engine_backend":null,"engine_port":null,"enrollment":null,"gateway_addr":null,
      "hosting":false,"installation_id":null,"listener_addr":null,"relay_circuit_addr":null,
      "relay_config":{"addr":"/ip4/10.1.1.1/udp/2/quic-v1/p2p/12D3KooFile","source":"file"},
      "running":false,"standing":null})"));
}

// A hosted cloud profile: its label stays in the desktop state for the chat paths; the record
// keeps its own members, with no model file and the stored key's provider.
TEST_F(Status, ACloudProfileHostedShowsNoModelFileAndNoLabelOfItsOwn) {
  write_text(data_dir / "cloud_key.json", R"({"provider":"deepseek","api_key":"sk-0123456789abcdef0123"})");
  auto running = running_record({"/ip4/192.0.2.5/udp/7000/quic-v1"});
  // This node has no local engine to report, so both optionals are emptied and must show as null,
  // although hosting is on.
  running->node.engine_port.reset();
  running->node.engine_backend.reset();
  edit([&](Inner& i) {
    i.running_node = running;
    i.profile_id = "cvp1:cloud";
    i.artifact.reset();
    // Set so that the search for "cloud — " below has something to miss: the label must not leak
    // into the record.
    i.cloud_label = "cloud — deepseek deepseek-chat (API)";
  });
  const std::string text = raw();
  const auto record = json::parse(text).at("v").as_object();
  // Joining the names in their order makes one comparison catch a member that is added, removed,
  // renamed or moved.
  std::string keys;
  for (const auto& member : record) keys += std::string(member.key()) + ",";
  EXPECT_EQ(
      keys,
      "artifact,assistant,chat_turns,cloud,content_carriage_allowed,data_dir,engine_available,"
      "engine_path,execution_preset,execution_preset_disclosure,family,family_verified_chat,"
      "gpu_engine_available,license_accepted,model_hub,node,pairing_allowed,profile_id,tracker,"
      "updater,version,");
  EXPECT_EQ(text.find("cloud — "), std::string::npos) << text;
  EXPECT_NE(text.find(R"("artifact":null,)"), std::string::npos) << text;
  // The object closes right after the provider, so this also shows that the stored key itself is
  // not passed to the page.
  EXPECT_NE(text.find(R"("cloud":{"configured":true,"provider":"deepseek"},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("node":{"engine_backend":null,"engine_port":null,)"), std::string::npos) << text;
  edit([](Inner& i) { i.running_node.reset(); });
}

TEST_F(Status, TheCohortFillsEveryPlaceholderOfTheDisclosure) {
  edit([](Inner& i) { i.family_cohort = 4; });
  const auto text = std::string(status().at("family_verified_chat").at("disclosure").as_string());
  EXPECT_NE(text.find("this turn (4)."), std::string::npos) << text;
  // A second "{N}" left unfilled would still pass the check above, so the placeholder is searched
  // for on its own.
  EXPECT_EQ(text.find("{N}"), std::string::npos) << text;
}

TEST_F(Status, ACloudKeyFileThatIsNotJsonGivesNullAndTheCallSucceeds) {
  write_text(data_dir / "cloud_key.json", "{not json");
  // An unreadable key file costs only this member: it is null, and status() still expects the call
  // itself to succeed.
  EXPECT_EQ(status().at("cloud"), nullptr);
  write_text(data_dir / "cloud_key.json", R"({"provider":"openrouter","api_key":"sk-x"})");
  // The rewritten file shows up without a restart, so the key file is read again for each status
  // call.
  EXPECT_EQ(status().at("cloud"), json::parse(R"({"configured":true,"provider":"openrouter"})"));
}

}  // namespace
}  // namespace corvane_desktop::app::testing
