// Model selection through the page command, on the testbed hub, the model hub stand-in, the real
// engine program and the tiny model: what it answers at once, what leaves the old node serving,
// and the switch from one profile to another.
#include "corvane_desktop/select_model.hpp"

#include "platform/async/test_support.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;
namespace {

class SelectModel : public Hosting {
 protected:
  HostingResult select(const std::string& profile_id) {
    const platform::shell::Window window("main", app);
    auto selected = platform::async::block_on(select_model(app, state, window, profile_id, places)).value();
    if (!selected)
      return std::unexpected(hosting::HostingError::make<hosting::HostingError::Kind::Passed>(
          selected.error().to_string()));
    return std::move(*selected);
  }
  std::optional<std::string> selected() {
    return with_inner([](Inner& i) { return i.profile_id; });
  }
  std::optional<std::string> persisted() {
    if (!fs::exists(data_dir / "config.json")) return std::nullopt;
    const auto config = json::parse(read_text(data_dir / "config.json")).as_object();
    const auto* id = config.if_contains("profile_id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return std::string(id->as_string());
  }
  std::size_t download_events() const {
    std::size_t n = 0;
    for (const auto& e : backend->events()) n += e.name == "download";
    return n;
  }
  std::uint16_t engine_port() {
    return with_inner([](Inner& i) { return i.running_node->node.engine_port.value_or(0); });
  }
};

TEST_F(SelectModel, ConsentComesFirstAndTheProfileBeingHostedIsAnsweredWithoutTheHub) {
  start();
  // A hub nobody answers at: the answer must not need it.
  with_inner([](Inner& i) {
    i.tracker = "https://127.0.0.1:9";
    i.profile_id = "cvp1:hosted";
    i.running_node = running_record({});
    return 0;
  });
  auto refused = call("select_model", R"({"profileId":"cvp1:hosted"})");
  EXPECT_EQ(refused.error, "accept the privacy disclosure first");

  with_inner([](Inner& i) {
    i.privacy_accepted = true;
    return 0;
  });
  auto same = call("select_model", R"({"profileId":"cvp1:hosted"})");
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(json::serialize(same.value), R"({"hosting":true,"profile_id":"cvp1:hosted"})");
  EXPECT_FALSE(fs::exists(data_dir / "config.json"));
  with_inner([](Inner& i) {
    EXPECT_TRUE(i.hosting());
    i.running_node.reset();
    return 0;
  });
}

TEST_F(SelectModel, FromOffItDownloadsWithEventsPersistsAndHosts) {
  start_local();
  const auto id = model.manifest.derive_profile_id();
  auto on = select(id);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_EQ(on->at("profile_id").as_string(), id);
  EXPECT_EQ(on->at("hosting"), true);
  EXPECT_GE(download_events(), 1U);
  EXPECT_EQ(selected(), std::optional<std::string>(id));
  EXPECT_EQ(persisted(), std::optional<std::string>(id));
  EXPECT_TRUE(hosting());
  EXPECT_TRUE(marker());

  // The same profile again: answered at once, the same node.
  const auto port = engine_port();
  auto again = select(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::serialize(*again), fmt::format(R"({{"hosting":true,"profile_id":"{}"}})", id));
  EXPECT_EQ(engine_port(), port);
}

// Two local profiles; the model hub holds only the first one's file.
TEST_F(SelectModel, UnknownProfileOrFailedDownloadLeavesTheOldNodeServing) {
  const Model other = tiny_model("org/tiny-missing");
  start_on(json::array{local_entry(model.manifest), local_entry(other.manifest)}, model_file());
  const auto id = model.manifest.derive_profile_id();
  ASSERT_TRUE(select(id).has_value());
  const auto port = engine_port();

  auto unknown = select("cvp1:nowhere");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "catalog: profile cvp1:nowhere is not in the active catalog");

  auto missing = select(other.manifest.derive_profile_id());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string().rfind("artifact: ", 0), 0U) << missing.error().to_string();

  EXPECT_TRUE(hosting());
  EXPECT_EQ(engine_port(), port);
  EXPECT_TRUE(tcp_open(port));
  EXPECT_EQ(selected(), std::optional<std::string>(id));
  EXPECT_EQ(persisted(), std::optional<std::string>(id));
}

// A cloud profile skips the file step; the old node is stopped before the switch. Without a key
// the switch then fails: hosting is off, and the new profile is selected and persisted.
TEST_F(SelectModel, SwitchingToACloudProfileWhileHostingStopsTheOldNodeFirst) {
  const auto deepseek = cloud_manifest(cm::CloudProviderId::deepseek, "deepseek-chat");
  start_on(json::array{local_entry(model.manifest), cloud_entry(deepseek, "Deep")}, model_file());
  ASSERT_TRUE(select(model.manifest.derive_profile_id()).has_value());
  const auto port = engine_port();
  const auto cloud_id = deepseek.derive_profile_id();
  ASSERT_TRUE(with_inner([](Inner& i) { return i.listen_addr && i.family_engine; }));

  auto keyless = select(cloud_id);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().to_string(),
            "add your deepseek API key in Settings first — the key stays on this machine");
  EXPECT_FALSE(hosting());
  EXPECT_TRUE(platform::async::testing::eventually([&] { return !tcp_open(port); }));
  EXPECT_EQ(selected(), std::optional<std::string>(cloud_id));
  EXPECT_EQ(persisted(), std::optional<std::string>(cloud_id));
  auto status = call("get_status", "{}");
  EXPECT_EQ(status.value.at("profile_id").as_string(), cloud_id);
  EXPECT_EQ(status.value.at("node").at("running"), false);
  // Nothing of the old session stays loaded or shown.
  EXPECT_TRUE(status.value.at("node").at("listener_addr").is_null()) << status.value;
  EXPECT_TRUE(status.value.at("family").is_null()) << status.value;
  with_inner([](Inner& i) {
    EXPECT_FALSE(i.family_engine);
    EXPECT_FALSE(i.relay_tickets);
    EXPECT_FALSE(i.relay_addr_rx);
    EXPECT_FALSE(i.assistant);
    return 0;
  });

  write_text(data_dir / "cloud_key.json", R"({"provider":"deepseek","api_key":"sk-ds-0123456789abcdef"})");
  const auto events_before = download_events();
  auto on = select(cloud_id);
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_EQ(on->at("profile_id").as_string(), cloud_id);
  EXPECT_EQ(download_events(), events_before);
  with_inner([](Inner& i) {
    EXPECT_TRUE(i.hosting());
    EXPECT_FALSE(i.running_node->node.engine_port);
    EXPECT_FALSE(i.artifact);
    return 0;
  });
}

}  // namespace
}  // namespace corvane_desktop::app::testing
