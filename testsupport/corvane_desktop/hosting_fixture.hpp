/*
 * A test calls start_local or start_on, which serves the model file, builds the state against that
 * server, then brings up a TLS hub and writes its URL into the state. From there switch_to runs
 * the program's own hosting switch with `places`. The remaining helpers read back what the switch
 * left: files in the data directory, the state's own answer, and log lines. `io` is declared
 * before both servers, so its executor outlives them.
 */
#pragma once
// The hosting tests' desktop: the state on the testbed hub and model hub stand-ins, with the
// real engine program and the tiny model, and the switch driven as the page drives it.

#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/hosting/hosting.hpp"
#include "corvane_desktop/hosting_switch.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"
#include "testsupport/corvane_desktop/enrollment.hpp"
#include "testsupport/corvane_desktop/hosting_ground.hpp"

namespace corvane_desktop::testsupport {

class Hosting : public DesktopFixture {
 protected:
  IoRunner io;
  std::unique_ptr<ModelHub> models;
  std::unique_ptr<testbed::hub::HubService> hub;
  Model model = tiny_model("org/tiny-hosting");
  // The catalogue gets the parent of CORVANE_ENGINE_DIR, so /x/engines/cpu gives /x/engines.
  app::HostingPlaces places{
      .engines = catalogue::EngineDirs{fs::path(CORVANE_ENGINE_DIR).parent_path(), std::nullopt},
      .engine_threads = 1,
      .gateway_port = 0};

  // gtest calls this before the members are destroyed, so hosting is switched off while the hub
  // and model server still exist. `state` is null if start() never completed.
  void TearDown() override {
    if (state) (void)switch_to(false);
  }

  // The hub's catalogue and the model hub's file, then the state on them with consent given.
  void start_on(json::array catalog, HubFile file, bool consent = true,
                std::string relay_addr = {}) {
    // This must precede start(), which copies model_hub into the options the state is created
    // from.
    models = std::make_unique<ModelHub>(io.executor(), std::vector<HubFile>{std::move(file)});
    model_hub = models->base_url();
    start();
    TestCa::shared();
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    o.catalog_profiles = std::move(catalog);
    o.relay_addr = std::move(relay_addr);
    hub = testbed::hub::HubService::start(io.executor(), std::move(o)).value();
    // The hub's URL is known only once it runs, so it goes into the finished state, under its
    // lock.
    with_inner([&](app::Inner& i) {
      i.tracker = hub->base_url();
      i.privacy_accepted = consent;
      return 0;
    });
  }
  // These fields must agree with the manifest from tiny_model, which names model.gguf at kRevision
  // with the SHA-256 of these same bytes.
  HubFile model_file() const {
    HubFile f;
    f.repo = model.manifest.hf_repo();
    f.revision = kRevision;
    f.path = "model.gguf";
    f.bytes = model.bytes;
    return f;
  }
  void start_local(std::string relay_addr = {}, json::array more = {}) {
    json::array catalog{local_entry(model.manifest)};
    for (auto& e : more) catalog.push_back(std::move(e));
    start_on(std::move(catalog), model_file(), true, std::move(relay_addr));
  }
  // write_text creates no directories, so data_dir must already exist.
  void stage_key(std::string_view provider) {
    write_text(data_dir / "cloud_key.json",
               fmt::format(R"({{"provider":"{}","api_key":"sk-0123456789abcdef0123"}})", provider));
  }

  app::HostingResult switch_to(bool on) {
    return platform::async::block_on(app::set_hosting_inner(app, state, on, places)).value();
  }
  bool marker() const { return fs::is_regular_file(data_dir / "hosting.autostart"); }
  std::optional<bool> flag() const { return hosting::hosting_autostart_db_get(data_dir); }
  bool hosting() {
    return with_inner([](app::Inner& i) { return i.hosting(); });
  }
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    // The closing quote is part of the match, so "host" does not pick up an event named "hosting".
    for (auto& l : log_lines())
      if (l.find(fmt::format("\"event\":\"{}\"", name)) != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace corvane_desktop::testsupport
