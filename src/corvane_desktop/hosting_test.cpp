// The hosting switch, its autostart records and the resume supervisor, on a real store file, the
// testbed hub and model hub stand-ins, the real engine program and a tiny generated model.
#include "corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {
namespace {

// ---- the autostart records

TEST_F(Hosting, AutostartFlagIsRecordedAndDeletedWithoutComplaint) {
  start();
  EXPECT_EQ(flag(), std::optional<bool>(false));
  hosting_autostart_db_set(data_dir, false);  // nothing to delete
  hosting_autostart_db_set(data_dir, true);
  EXPECT_EQ(flag(), std::optional<bool>(true));
  hosting_autostart_db_set(data_dir, true);  // twice is still one row
  hosting_autostart_db_set(data_dir, false);
  EXPECT_EQ(flag(), std::optional<bool>(false));

  // The row is this installation's.
  const auto own =
      corvane_node::load_or_create_identity(data_dir, *corvane_telemetry::Telemetry::memory().first).value();
  const auto id = corvane_identity::installation::installation_id_for(own.public_key());
  hosting_autostart_db_set(data_dir, true);
  auto store = corvane_store::Store::open(data_dir / "state.sqlite").value();
  EXPECT_TRUE(store.has_license(id, "hosting-autostart").value());
  EXPECT_FALSE(store.has_license("someone-else", "hosting-autostart").value());
}

TEST_F(Hosting, AStoreThatCannotOpenLeavesTheFlagUnrecordedAndTheCallReturns) {
  fs::create_directories(data_dir / "state.sqlite");  // a directory where the file belongs
  hosting_autostart_db_set(data_dir, true);
  hosting_autostart_db_set(data_dir, false);
  EXPECT_EQ(hosting_autostart_db_get(data_dir), std::nullopt);
}

TEST_F(Hosting, OnlyARegularFileIsAMarker) {
  fs::create_directories(data_dir);
  EXPECT_FALSE(hosting_autostart_marker_present(data_dir));
  ASSERT_TRUE(hosting_autostart_marker_write(data_dir).has_value());
  EXPECT_TRUE(hosting_autostart_marker_present(data_dir));
  EXPECT_EQ(read_text(data_dir / "hosting.autostart"), "");
  hosting_autostart_marker_remove(data_dir);
  hosting_autostart_marker_remove(data_dir);  // already gone: ignored
  EXPECT_FALSE(hosting_autostart_marker_present(data_dir));
  fs::create_directories(data_dir / "hosting.autostart");
  EXPECT_FALSE(hosting_autostart_marker_present(data_dir));
  EXPECT_FALSE(hosting_autostart_marker_write(data_dir).has_value());
}

// ---- the switch without a node

TEST_F(Hosting, RefusalsComeInTheirOrderAndChangeNothing) {
  const auto deepseek = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat");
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
  places.engines = EngineDirs{std::nullopt, exe_dir};
  auto missing = switch_to(true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("pinned engine not found next to the app (expected {})",
                        (exe_dir / "engine" / "llama-server").string()));
  places = saved;

  // The cloud profile needs a key of its own provider.
  write_text(data_dir / "cloud_key.json", R"({"provider":"openrouter","api_key":"sk-or-0123456789abcdef"})");
  auto other = switch_to(true);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(),
            "add your deepseek API key in Settings first — the key stays on this machine");

  // A profile the catalogue does not hold.
  with_inner([](Inner& i) {
    i.profile_id = "cvp1:nowhere";
    return 0;
  });
  auto unknown = switch_to(true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string().rfind("catalog: ", 0), 0U) << unknown.error().to_string();

  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  EXPECT_TRUE(events("host.autostart").empty());
}

TEST_F(Hosting, TurningOffWhileOffStillClearsTheRecordsAndTheHostingFields) {
  start();
  ASSERT_TRUE(hosting_autostart_marker_write(data_dir).has_value());
  hosting_autostart_db_set(data_dir, true);
  with_inner([](Inner& i) {
    i.listen_addr = "/ip4/1.2.3.4/udp/9/quic-v1";
    i.side_cloud = "cvp1:side";
    i.cloud_model = "cloud — deepseek m (API)";
    i.family_status = std::make_shared<FamilyStatus>(FamilyStatus::off("pairing_disabled"));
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
  with_inner([](Inner& i) {
    EXPECT_FALSE(i.listen_addr);
    EXPECT_FALSE(i.side_cloud);
    EXPECT_FALSE(i.cloud_model);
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
  EXPECT_EQ(call("set_hosting", R"({"on":true})").error, "accept the privacy disclosure first");
  auto off = call("set_hosting", R"({"on":false})");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(json::serialize(off.value), R"({"hosting":false})");
}

// ---- the switch on the real engine

TEST_F(Hosting, OnThenOffBringsEverythingUpAndTakesEverythingDown) {
  start_local();
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  const auto& r = on->as_object();
  EXPECT_EQ(r.at("hosting"), true);
  EXPECT_EQ(r.at("profile_id").as_string(), model.manifest.derive_profile_id());
  EXPECT_FALSE(r.at("installation_id").as_string().empty());
  const std::string gateway(r.at("gateway_addr").as_string());
  EXPECT_EQ(gateway.rfind("127.0.0.1:", 0), 0U) << gateway;
  EXPECT_TRUE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(true));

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
  EXPECT_FALSE(udp_free(udp));

  // Asked again while on: the same node, nothing re-read.
  auto again = switch_to(true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::serialize(*again), R"({"hosting":true})");
  EXPECT_EQ(with_inner([](Inner& i) { return i.running_node->node.gateway_addr.port; }), seen.gateway);

  auto off = switch_to(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
  EXPECT_FALSE(tcp_open(seen.gateway));
  EXPECT_TRUE(corvane_node::testing::eventually([&] { return !tcp_open(*seen.engine); }));
  EXPECT_TRUE(corvane_node::testing::eventually([&] { return udp_free(udp); }));
  EXPECT_EQ(with_inner([](Inner& i) { return i.profile_id; }),
            std::optional<std::string>(model.manifest.derive_profile_id()));
}

TEST_F(Hosting, WithoutSwarmPairingHostingStartsWithoutAListener) {
  start_local();
  with_inner([](Inner& i) {
    i.allow_swarm_pairing = false;
    return 0;
  });
  auto on = switch_to(true);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  with_inner([](Inner& i) {
    EXPECT_FALSE(i.listen_addr);
    EXPECT_TRUE(i.hosting());
    if (!i.family_status) return ADD_FAILURE() << "no family status", 0;
    EXPECT_EQ(i.family_status->state, "off");
    EXPECT_EQ(i.family_status->reason, std::optional<std::string>("pairing_disabled"));
    EXPECT_EQ(i.family_status->detail, std::optional<std::string>("the allow-swarm-pairing setting is off"));
    return 0;
  });
}

// The status poll answers while hosting starts: the switch holds the state's mutex only for
// short reads and writes, never across a download. A failed start then leaves no marker, no
// flag and no node.
TEST_F(Hosting, StatusAnswersDuringAStalledDownloadAndTheFailedStartLeavesNothing) {
  auto stalled = model_file();
  stalled.stall_after = 64;
  start_on(json::array{local_entry(model.manifest)}, stalled);
  auto switching = platform::async::spawn(set_hosting_inner(app, state, true, places));
  ASSERT_TRUE(corvane_node::testing::eventually([&] {
    for (const auto& r : models->seen())
      if (r.method == "GET") return true;
    return false;
  }));
  for (int i = 0; i < 3; ++i) {
    auto status = call("get_status", "{}");
    ASSERT_TRUE(status.ok) << status.error;
  }
  EXPECT_FALSE(switching.is_finished());
  models.reset();  // the download breaks off
  auto result = switching.join_blocking();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().to_string().rfind("artifact: ", 0), 0U) << result->error().to_string();
  EXPECT_FALSE(hosting());
  EXPECT_FALSE(marker());
  EXPECT_EQ(flag(), std::optional<bool>(false));
}

// ---- resume at launch

ResumeSchedule quick() {
  ResumeSchedule s;
  s.delays.fill(std::chrono::milliseconds(20));
  return s;
}

TEST_F(Hosting, ResumeEndsQuietlyWithoutARecordOrWithANodeRunning) {
  start();
  fs::create_directories(data_dir / "hosting.autostart");  // a directory is no marker
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  EXPECT_TRUE(events("host.autostart").empty());
  EXPECT_FALSE(hosting());
}

TEST_F(Hosting, ResumeTriesFiveTimesThenGivesUp) {
  start();  // no consent: every try fails
  hosting_autostart_db_set(data_dir, true);  // the flag alone is enough
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  const auto lines = events("host.autostart");
  ASSERT_EQ(lines.size(), 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find("\"outcome\":\"retry_scheduled\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("accept the privacy disclosure first"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[4].find("\"outcome\":\"gave_up\""), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("\"level\":\"warn\""), std::string::npos) << lines[4];
}

TEST_F(Hosting, ResumeFromTheMarkerTurnsHostingOn) {
  start_local();
  ASSERT_TRUE(hosting_autostart_marker_write(data_dir).has_value());
  platform::async::block_on(hosting_resume_supervisor(app, quick(), places)).value();
  EXPECT_TRUE(hosting());
  const auto lines = events("host.autostart");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("\"outcome\":\"resumed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"attempt\":\"1\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace corvane_desktop::app::testing
