// The hosting switch and its autostart records, on a real store file, the testbed hub and model
// hub stand-ins, the real engine program and a tiny generated model.
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "corvane_node/advisory/assistant.hpp"
#include "platform/async/test_support.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

// ---- the autostart records

TEST_F(Hosting, AutostartFlagIsRecordedAndDeletedWithoutComplaint) {
  start();
  // A fresh state answers false, not nullopt: the optional keeps "recorded as off" apart from
  // "could not be read", which the next test gets from a store that will not open.
  EXPECT_EQ(flag(), std::optional<bool>(false));
  hosting::hosting_autostart_db_set(data_dir, false);  // nothing to delete
  hosting::hosting_autostart_db_set(data_dir, true);
  EXPECT_EQ(flag(), std::optional<bool>(true));
  hosting::hosting_autostart_db_set(data_dir, true);  // twice is still one row
  hosting::hosting_autostart_db_set(data_dir, false);
  // One clear undoes both sets before it, so repeated sets do not have to be matched by as many
  // clears.
  EXPECT_EQ(flag(), std::optional<bool>(false));

  // The row is this installation's.
  const auto own =
      corvane_node::load_or_create_identity(data_dir, *corvane_telemetry::Telemetry::memory().first)
          .value();
  // The id is derived from the public key of the identity kept in data_dir. Loading that identity
  // again gives the same id the flag is written under, which lets the test look the row up
  // directly.
  const auto id = corvane_identity::installation::installation_id_for(own.public_key());
  hosting::hosting_autostart_db_set(data_dir, true);
  auto store = corvane_store::Store::open(data_dir / "state.sqlite").value();
  EXPECT_TRUE(store.has_license(id, "hosting-autostart").value());
  // The row is keyed by installation id and name together, so the same name under another id must
  // not count as this installation's flag.
  EXPECT_FALSE(store.has_license("someone-else", "hosting-autostart").value());
}

TEST_F(Hosting, AStoreThatCannotOpenLeavesTheFlagUnrecordedAndTheCallReturns) {
  fs::create_directories(data_dir / "state.sqlite");  // a directory where the file belongs
  hosting::hosting_autostart_db_set(data_dir, true);
  hosting::hosting_autostart_db_set(data_dir, false);
  // Reaching this line shows that neither set threw or hung on the failed open. The answer is
  // nullopt rather than false, so a caller can tell an unreadable store from hosting being off.
  EXPECT_EQ(hosting::hosting_autostart_db_get(data_dir), std::nullopt);
}

TEST_F(Hosting, OnlyARegularFileIsAMarker) {
  fs::create_directories(data_dir);
  EXPECT_FALSE(hosting::hosting_autostart_marker_present(data_dir));
  ASSERT_TRUE(hosting::hosting_autostart_marker_write(data_dir).has_value());
  EXPECT_TRUE(hosting::hosting_autostart_marker_present(data_dir));
  // The marker says all it has to by existing; its content is empty and carries no state.
  EXPECT_EQ(read_text(data_dir / "hosting.autostart"), "");
  hosting::hosting_autostart_marker_remove(data_dir);
  hosting::hosting_autostart_marker_remove(data_dir);  // already gone: ignored
  EXPECT_FALSE(hosting::hosting_autostart_marker_present(data_dir));
  // A directory under the marker's name is the edge case: it does not count as present, and a
  // write returns an error instead of replacing it.
  fs::create_directories(data_dir / "hosting.autostart");
  EXPECT_FALSE(hosting::hosting_autostart_marker_present(data_dir));
  EXPECT_FALSE(hosting::hosting_autostart_marker_write(data_dir).has_value());
}

// ---- the switch without a node

TEST_F(Hosting, RefusalsComeInTheirOrderAndChangeNothing) {
  const auto deepseek = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat");
  // The catalogue and the cloud profile are in order from the start, so the missing consent is
  // what stops the first attempt. The steps below then alter one condition at a time to bring out
  // the next refusal.
  start_on(json::array{cloud_entry(deepseek, "Deep")}, model_file(), /*consent=*/false);
  auto refused = switch_to(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "accept the privacy disclosure first");

  with_inner([](Inner& i) {
    i.privacy_accepted = true;
    return 0;
  });
  // A missing engine program refuses a cloud profile too, before the catalogue is asked.
  const auto exe_dir = home.path() / "bin";
  const auto saved = places;
  // exe_dir is named but never created here, so the engine lookup has to fail. The error must give
  // the full path it expected, built from this directory.
  places.engines = catalogue::EngineDirs{std::nullopt, exe_dir};
  auto missing = switch_to(true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("pinned engine not found next to the app (expected {})",
                        (exe_dir / "engine" / "llama-server").string()));
  // The working engine directories go back in, or the engine refusal would hide the two checks
  // that follow.
  places = saved;

  // The cloud profile needs a key of its own provider.
  write_text(data_dir / "cloud_key.json",
             R"({"provider":"openrouter","api_key":"sk-or-0123456789abcdef"})");
  // A key file is present and well formed, but it names openrouter while the profile belongs to
  // deepseek. A staged key therefore counts only for its own provider, and the error names the
  // provider that is wanted.
  auto other = switch_to(true);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(),
            "add your deepseek API key in Settings first — the key stays on this machine");

  // A profile the catalogue does not hold.
  with_inner([](Inner& i) {
    i.profile_id = "cvp1:nowhere";
    return 0;
  });
  // The openrouter key is still staged, yet the catalogue error comes back. The profile has to be
  // found before its provider is known, so the lookup goes ahead of the key check.
  auto unknown = switch_to(true);
  ASSERT_FALSE(unknown.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text comes from the catalogue and is left open.
  EXPECT_EQ(unknown.error().to_string().rfind("catalog: ", 0), 0U) << unknown.error().to_string();

  // Four refusals later there is no node, no marker, no flag and no autostart event: each check
  // comes before anything is recorded.
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  EXPECT_TRUE(events("host.autostart").empty());
}

TEST_F(Hosting, TurningOffWhileOffStillClearsTheRecordsAndTheHostingFields) {
  start();
  // The records and fields are planted by hand, as if left over from an earlier run, while no node
  // exists. Switching off must not return early just because there is nothing to stop.
  ASSERT_TRUE(hosting::hosting_autostart_marker_write(data_dir).has_value());
  hosting::hosting_autostart_db_set(data_dir, true);
  with_inner([](Inner& i) {
    i.listen_addr = "/ip4/1.2.3.4/udp/9/quic-v1";
    i.cloud_side_profile = "cvp1:side";
    i.cloud_label = "cloud — deepseek m (API)";
    i.family_status =
        std::make_shared<hosting::FamilyStatus>(hosting::FamilyStatus::off("pairing_disabled"));
    i.governor_label = "ok";
    i.profile_id = "cvp1:kept";
    i.artifact = std::pair(fs::path("/m.gguf"), std::uint64_t{5});
    i.assistant_gap = "disabled";
    return 0;
  });
  auto off = switch_to(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(json::serialize(*off), R"({"hosting":false})");
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  // The fields fall into two groups. Those describing a live hosting session are cleared, and
  // assistant_gap moves from "disabled" to "not_hosting"; the governor label, the chosen profile
  // and the artifact outlive the session and must stay.
  with_inner([](Inner& i) {
    EXPECT_FALSE(i.listen_addr);
    EXPECT_FALSE(i.cloud_side_profile);
    EXPECT_FALSE(i.cloud_label);
    EXPECT_FALSE(i.family_status);
    EXPECT_FALSE(i.relay_tickets);
    EXPECT_FALSE(i.relay_addr_rx);
    EXPECT_FALSE(i.assistant);
    EXPECT_EQ(i.assistant_gap, "not_hosting");
    EXPECT_EQ(i.governor_label, std::optional<std::string>("ok"));
    EXPECT_EQ(i.profile_id, std::optional<std::string>("cvp1:kept"));
    EXPECT_TRUE(i.artifact);
    return 0;
  });
}

TEST_F(Hosting, TheSetHostingCommandAnswersWithTheSwitchsTexts) {
  start();
  // This goes through the page's command instead of switch_to, to show that the switch's error
  // text reaches the caller unchanged, with no prefix or wrapping.
  EXPECT_EQ(call("set_hosting", R"({"on":true})").error, "accept the privacy disclosure first");
  auto off = call("set_hosting", R"({"on":false})");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(json::serialize(off.value), R"({"hosting":false})");
}

// ---- the switch on the real engine

TEST_F(Hosting, OnThenOffBringsEverythingUpAndTakesEverythingDown) {
  // A deepseek key and two deepseek cloud profiles after an openrouter one: the first deepseek
  // profile is served beside the local model.
  const auto other = cloud_manifest(cm::CloudProviderId::openrouter, "vendor/model");
  const auto first = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat");
  const auto second = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-reasoner");
  start_local({}, json::array{cloud_entry(other, "Other"), cloud_entry(first, "First"),
                              cloud_entry(second, "Second")});
  stage_key("deepseek");
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  const auto& r = on->as_object();
  EXPECT_EQ(r.at("hosting"), true);
  EXPECT_EQ(r.at("profile_id").as_string(), model.manifest.derive_profile_id());
  EXPECT_FALSE(r.at("installation_id").as_string().empty());
  const std::string gateway(r.at("gateway_addr").as_string());
  // Only the loopback host is checked here: the gateway must not listen on an outside address. The
  // port is taken from the running node below.
  EXPECT_EQ(gateway.rfind("127.0.0.1:", 0), 0U) << gateway;
  EXPECT_TRUE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(true));
  EXPECT_EQ(with_inner([](Inner& i) { return i.cloud_side_profile; }),
            std::optional<std::string>(first.derive_profile_id()));
  const auto mixed = events("host.mixed");
  ASSERT_EQ(mixed.size(), 1U);
  // Both ids are there (the log's redactor masks their hex).
  EXPECT_NE(mixed[0].find("\"local\":\"cvp1:"), std::string::npos) << mixed[0];
  EXPECT_NE(mixed[0].find("\"cloud\":\"cvp1:"), std::string::npos) << mixed[0];

  // Plain copies of the node's values, taken in one call so that they belong to the same moment.
  // They are needed after the switch goes off, when running_node can no longer be asked for its
  // ports.
  struct Seen {
    std::uint16_t gateway = 0;
    std::optional<std::uint16_t> engine;
    std::optional<std::string> listen;
    std::string family_reason;
    std::optional<std::string> profile;
    bool artifact = false;
    bool tickets = false;
  };
  const Seen seen = with_inner([](Inner& i) {
    Seen s;
    s.gateway = i.running_node->node.gateway_addr.port;
    s.engine = i.running_node->node.engine_port;
    s.listen = i.listen_addr;
    // Used only in the failure message below: "on" means a family status without a reason, and an
    // empty text means there was no status at all.
    if (i.family_status) s.family_reason = i.family_status->reason.value_or("on");
    s.profile = i.profile_id;
    s.artifact = i.artifact.has_value();
    s.tickets = i.relay_tickets != nullptr;
    return s;
  });
  EXPECT_EQ(seen.profile, std::optional<std::string>(model.manifest.derive_profile_id()));
  EXPECT_TRUE(seen.artifact);
  EXPECT_TRUE(seen.tickets);
  ASSERT_TRUE(seen.listen) << "family: " << seen.family_reason;
  ASSERT_TRUE(seen.engine);
  EXPECT_TRUE(tcp_open(seen.gateway));
  EXPECT_TRUE(tcp_open(*seen.engine));
  const auto udp = udp_port_of(*seen.listen);
  // UDP has no connection to try, so the listener is shown to be up by its port being taken.
  EXPECT_FALSE(udp_free(udp));

  // Asked again while on: the same node, nothing re-read.
  auto again = switch_to(true);
  ASSERT_TRUE(again.has_value());
  // The reply is shorter than the first one, with no profile, installation or gateway fields. The
  // unchanged gateway port then shows that the node was not restarted.
  EXPECT_EQ(json::serialize(*again), R"({"hosting":true})");
  EXPECT_EQ(with_inner([](Inner& i) { return i.running_node->node.gateway_addr.port; }),
            seen.gateway);

  auto off = switch_to(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  EXPECT_FALSE(with_inner([](Inner& i) { return i.cloud_side_profile.has_value(); }));
  // The gateway must be closed by the time the switch returns, so it is probed once. The engine
  // and the UDP listener may let go of their ports slightly later and are polled.
  EXPECT_FALSE(tcp_open(seen.gateway));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return !tcp_open(*seen.engine); }));
  EXPECT_TRUE(platform::async::testing::eventually([&] { return udp_free(udp); }));
  // The chosen profile survives the switch going off, unlike the cloud side profile checked above.
  EXPECT_EQ(with_inner([](Inner& i) { return i.profile_id; }),
            std::optional<std::string>(model.manifest.derive_profile_id()));
}

TEST_F(Hosting, WithoutSwarmPairingHostingStartsWithoutAListener) {
  // Nothing serves without the pairing setting: neither the local model nor the cloud key.
  start_local({}, json::array{cloud_entry(
                      cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat"), "Deep")});
  stage_key("deepseek");
  with_inner([](Inner& i) {
    i.allow_swarm_pairing = false;
    return 0;
  });
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  with_inner([](Inner& i) {
    EXPECT_FALSE(i.listen_addr);
    EXPECT_TRUE(i.hosting());
    // ASSERT macros return void and would not compile in a lambda that returns int. The comma
    // expression records the failure, then returns 0 before the null status is read.
    if (!i.family_status) return ADD_FAILURE() << "no family status", 0;
    EXPECT_EQ(i.family_status->state, "off");
    EXPECT_EQ(i.family_status->reason, std::optional<std::string>("pairing_disabled"));
    EXPECT_EQ(i.family_status->detail,
              std::optional<std::string>("the allow-swarm-pairing setting is off"));
    EXPECT_FALSE(i.cloud_side_profile);
    return 0;
  });
  // The cloud side needs the listener, so its absence is logged as one host.mixed line. The event
  // name is the same as for a successful mixed start; the warn level and the phase tell them
  // apart.
  const auto mixed = events("host.mixed");
  ASSERT_EQ(mixed.size(), 1U);
  EXPECT_NE(mixed[0].find("\"level\":\"warn\""), std::string::npos) << mixed[0];
  EXPECT_NE(mixed[0].find("\"phase\":\"cloud_side_serve\""), std::string::npos) << mixed[0];
  EXPECT_NE(mixed[0].find("cloud side-serve listener failed to bind"), std::string::npos)
      << mixed[0];
}

// The status poll answers while hosting starts: the switch holds the state's mutex only for
// short reads and writes, never across a download. A failed start then leaves no marker, no
// flag and no node.
TEST_F(Hosting, StatusAnswersDuringAStalledDownloadAndTheFailedStartLeavesNothing) {
  auto stalled = model_file();
  stalled.stall_after = 64;
  start_on(json::array{local_entry(model.manifest)}, stalled);
  // Spawned rather than awaited, because the start hangs in its download and the test has to go on
  // polling meanwhile.
  auto switching = platform::async::spawn(set_hosting_inner(app, state, true, places));
  // Waiting for the GET makes sure the polls below fall within the download, not before it has
  // begun.
  ASSERT_TRUE(platform::async::testing::eventually([&] {
    for (const auto& r : models->seen())
      if (r.method == "GET") return true;
    return false;
  }));
  for (int i = 0; i < 3; ++i) {
    auto status = call("get_status", "{}");
    ASSERT_TRUE(status.ok) << status.error;
  }
  // Without this check the three answers could have come after the start had ended, which would
  // prove nothing about the mutex.
  EXPECT_FALSE(switching.is_finished());
  // This has to come before the join, which would otherwise wait on a download that never moves.
  models.reset();  // the download breaks off
  auto result = switching.join_blocking();
  // Two layers: the outer value says the task ran to its end, the inner one is the switch's own
  // result, which must be an error.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().to_string().rfind("artifact: ", 0), 0U) << result->error().to_string();
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
}

// The settings a start copies when it begins (tracker, pairing, carriage), changed while it runs,
// wait for it and are then refused as while hosting, so the node that came up never runs on
// settings the page was told were taken.
TEST_F(Hosting, SettingsTheStartCopiesWaitForItAndAreThenRefusedAsWhileHosting) {
  auto slow = model_file();
  slow.piece = 4096;  // slow but steady: the start is still downloading when the commands arrive
  slow.pace = std::chrono::milliseconds(40);
  start_on(json::array{local_entry(model.manifest)}, slow);
  const auto tracker = with_inner([](Inner& i) { return i.tracker; });
  // Each change differs from the value in force, so one that slipped through would show in the
  // state or the config file at the end.
  const std::vector<std::pair<std::string, std::string>> changes{
      {"set_tracker", R"({"url":"https://elsewhere.example"})"},
      {"set_pairing_allowed", R"({"allowed":false})"},
      {"set_content_carriage", R"({"allowed":false})"}};

  auto switching = platform::async::spawn(set_hosting_inner(app, state, true, places));
  ASSERT_TRUE(platform::async::testing::eventually([&] {
    for (const auto& r : models->seen())
      if (r.method == "GET") return true;
    return false;
  }));
  // All three sent together while the download runs.
  std::vector<std::unique_ptr<platform::shell::testsupport::ReplySlot>> slots;
  for (const auto& [command, args] : changes) {
    // Each slot has its own allocation, so growing the vector does not move a slot whose reply is
    // still pending.
    slots.push_back(std::make_unique<platform::shell::testsupport::ReplySlot>());
    platform::shell::Invocation inv{command, platform::shell::Payload(json::parse(args)),
                                    platform::shell::Window("main", app), app,
                                    slots.back()->reply()};
    // dispatch returns without the reply, so all three commands can be pending at once. Waiting
    // for each reply in turn would send the second only after the start had finished.
    ASSERT_TRUE(app::dispatch(inv));
  }
  std::vector<std::string> during;
  for (auto& slot : slots) {
    // The wait is long because these replies are held back until the whole start is done.
    auto text = slot->wait(300s);
    ASSERT_TRUE(text.has_value());
    during.push_back(*text);
  }
  auto started = switching.join_blocking();
  ASSERT_TRUE(started.has_value());
  // The start has to succeed for the refusals to mean anything, since they are the ones given
  // while hosting.
  ASSERT_TRUE(started->has_value()) << started->error().to_string();
  ASSERT_TRUE(hosting());

  for (std::size_t n = 0; n < changes.size(); ++n) {
    const auto& [command, args] = changes[n];
    // Replies were collected in sending order, so during[n] belongs to changes[n]. The "e" member
    // carries the error text.
    auto reply = json::parse(during[n]).as_object();
    ASSERT_TRUE(reply.contains("e")) << command << " was taken during the start: " << during[n];
    // The same refusal as a change sent once hosting runs.
    auto after = call(command, args);
    ASSERT_FALSE(after.ok) << command;
    EXPECT_EQ(reply.at("e").as_string(), after.error) << command;
  }
  // Memory and file are checked separately, as a refused value could have been left in either one.
  EXPECT_EQ(with_inner([](Inner& i) { return i.tracker; }), tracker);
  EXPECT_TRUE(
      with_inner([](Inner& i) { return i.allow_swarm_pairing && i.allow_content_carriage; }));
  const auto config = read_text(data_dir / "config.json");
  for (const auto* written :
       {"elsewhere.example", "\"allow_swarm_pairing\": false", "\"allow_content_carriage\": false"})
    EXPECT_EQ(config.find(written), std::string::npos) << written << " in " << config;
}

}  // namespace
}  // namespace corvane_desktop::app::testing
