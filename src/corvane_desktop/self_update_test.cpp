#include "corvane_desktop/updater/self_update.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "corvane_desktop/updater/updater.hpp"
#include "corvane_desktop/updater_host.hpp"
#include "platform/codec/base64.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "testbed/update_server/signer.hpp"
#include "testbed/update_server/update_server.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;
namespace {

namespace self_update = updater::self_update;

namespace fs = std::filesystem;
namespace codec = platform::codec;
using testbed::update_server::Mode;
using testbed::update_server::Signer;
using testbed::update_server::UpdateOptions;
using testbed::update_server::UpdateServer;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The whole file in one read (the stand-in programs are large).
std::vector<std::uint8_t> slurp(const fs::path& p) {
  // The size must be known before the read, and file_size throws for a missing file, so a wrong
  // path ends the test here instead of comparing empty contents.
  std::vector<std::uint8_t> out(fs::file_size(p));
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(out.data()), out.size());
  return out;
}

// Repeatable contents for a package: byte i is i * 131 + 7 cut to eight bits, so the first ones
// are 7, 138 and 13 (269 - 256). As 131 is odd, each run of 256 bytes holds every value once, and
// a shifted or shortened copy doesn't compare equal by accident.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

// ---- the plug-in and the update cycle against the testbed's update server

class UpdaterCycle : public DesktopFixture {
 protected:
  // Declared before the server, which runs on its executor: members are destroyed in reverse
  // order, so the runner outlives the server.
  platform::http::testsupport::IoRunner io{2};
  std::unique_ptr<UpdateServer> server;
  fs::path program = home.path() / "app" / "corvane-desktop";
  // Kept in memory as well as on disk, so a test can show that a refused update left the file
  // untouched, or write it back after a successful one.
  std::vector<std::uint8_t> old_program = bytes_of("#!/bin/sh\necho old\n");
  std::vector<fs::path> restarted;  // written only by the cycle, read after it ended

  // The old program must exist with mode 0755 before any cycle runs, because an install takes the
  // new file's permissions from it.
  void SetUp() override {
    start();
    fs::create_directories(program.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the mode is set.
    std::ofstream(program, std::ios::binary)
        .write(reinterpret_cast<const char*>(old_program.data()), old_program.size());
    fs::permissions(program, fs::perms(0755));
    server = std::make_unique<UpdateServer>(io.executor());
  }
  void TearDown() override { server->stop(); }

  // A plug-in configuration for a program running as 0.2.42, pointed at this test's server, key
  // and file. The restart hook only notes the path, as a real restart would replace the test
  // process. It captures the fixture, so a plug-in built from it must not restart anything after
  // the fixture has gone.
  self_update::PluginConfig config() {
    auto c = self_update::default_config("0.2.42");
    c.endpoints = {server->endpoint()};
    c.pubkey = server->public_key();
    c.program = program;
    c.restart = [this](const fs::path& p) { restarted.push_back(p); };
    return c;
  }
  // To be called once per test: managing the plug-in must succeed, and tests that need another
  // configuration afterwards assign over the managed object.
  void plug(self_update::PluginConfig c) {
    ASSERT_TRUE(app->manage(std::make_shared<self_update::Plugin>(std::move(c))));
  }
  // Blocks until the cycle has ended. The assertion covers the run itself, not the update's
  // outcome: a refused package still passes here, and the tests read the result from the phase.
  void run_cycle(updater::DownloadLimits limits = {}) {
    ASSERT_TRUE(platform::async::block_on(updater::run_cycle(updater_host(app), limits)).has_value());
  }
  json::object view() {
    return with_inner([](Inner& i) { return updater::view(i.updater); });
  }
  // Joins both fields into one comparable text: "install_failed: download timeout" with a reason,
  // plain "ready" when the reason is not a string.
  std::string phase_and_reason() {
    auto v = view();
    return std::string(v["phase"].as_string()) +
           (v["reason"].is_string() ? ": " + std::string(v["reason"].as_string()) : "");
  }
  std::vector<std::uint8_t> program_bytes() {
    auto text = read_text(program);
    return {text.begin(), text.end()};
  }
  // Files beside the program other than the program itself (abandoned downloads, say).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(program.parent_path())) {
      if (e.path() != program) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Picks the updater's lines by their event prefix and keeps their order. Lines add up over a
  // whole test, so the last one belongs to the latest cycle and an index counts from the test's
  // start.
  std::vector<std::string> updater_log() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (l.find("\"event\":\"updater.") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// Covers a prehashed and a plain signature, and a manifest with and without its platforms table.
// One plug-in serves all the passes, so each also shows that a cycle can start from the Ready
// state the previous one left.
TEST_F(UpdaterCycle, AGoodPackageReplacesTheProgramAndRestartsIntoIt) {
  struct Case {
    bool prehashed;
    bool platforms;
  } cases[] = {{true, true}, {false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prehashed " << c.prehashed << " platforms " << c.platforms);
    const auto package = pattern(300 * 1024);
    server->set_options(UpdateOptions{.mode = Mode::Offer, .package = package,
                                      .platforms = c.platforms, .prehashed = c.prehashed});
    restarted.clear();
    // Only the first pass plugs in. The configuration doesn't depend on the case, and the plug-in
    // asks the server afresh in each cycle.
    if (!app->state<self_update::Plugin>()) plug(config());
    run_cycle();
    EXPECT_EQ(phase_and_reason(), "ready");
    EXPECT_EQ(view()["line"], "v0.2.43 ready, restarting\u2026");
    EXPECT_EQ(program_bytes(), package);
    // The package arrives as bare bytes, so the mode has to be carried over from the old file;
    // without it the restart could not execute the program.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0], program);
    EXPECT_TRUE(leftovers().empty());
    // Put the old program back and start over for the next case.
    std::ofstream(program, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(old_program.data()), old_program.size());
  }
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  // Pins the query the endpoint template expands to: target, architecture and the running version,
  // not the offered one.
  EXPECT_EQ(requests[0],
            "/downloads/latest.json?target=linux&arch=x86_64&current_version=0.2.42");
  // A successful cycle logs the check first and the install after it; the first two lines come
  // from the first case.
  const auto log = updater_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[0].find("\"result\":\"available\""), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"version\":\"0.2.43\""), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"event\":\"updater.install\""), std::string::npos) << log[1];
}

TEST_F(UpdaterCycle, ABadPackageIsRefusedWithItsReasonAndTheProgramStays) {
  const auto package = pattern(256 * 1024);
  // 100 KiB lies below the 256 KiB package, so the cap is hit after little traffic. The expected
  // reason still says 512 MiB, as that text doesn't follow the limit passed in.
  const updater::DownloadLimits small_cap{.cap = 100 * 1024};
  // The slow case sends 256 pieces of 1 KiB, 100 ms apart, about 25 seconds in all, so a
  // one-second deadline ends it long before the package is complete.
  const updater::DownloadLimits short_deadline{.deadline = std::chrono::seconds(1)};
  struct Case {
    std::string name;
    UpdateOptions options;
    updater::DownloadLimits limits;
    bool other_key;
    std::string reason;  // the start of it
    std::string detail;  // the start of the telemetry detail
  } cases[] = {
      {"bad signature", {.mode = Mode::BadSignature, .package = package}, {}, false,
       "download: the package signature was refused: signature does not match the package",
       "download: the package signature was refused"},
      {"another key", {.mode = Mode::Offer, .package = package}, {}, true,
       "download: the package signature was refused: signed with another key", "download: "},
      {"truncated", {.mode = Mode::Truncated, .package = package}, {}, false,
       "download: update request failed: ", "download: update request failed: "},
      {"oversized", {.mode = Mode::Oversized, .package = package, .oversize = 1 << 20}, small_cap,
       false, "download exceeded the 512 MiB cap", "download exceeded the 512 MiB cap ("},
      {"oversized, no size",
       {.mode = Mode::Oversized, .package = package, .announce_size = false, .oversize = 1 << 20},
       small_cap, false, "download exceeded the 512 MiB cap", "download exceeded the 512 MiB cap ("},
      {"slow", {.mode = Mode::Offer, .package = package, .piece = 1024,
                .pace = std::chrono::milliseconds(100)},
       short_deadline, false, "download timeout", "download timeout"},
  };
  plug(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_options(c.options);
    // Points at the managed object itself, so assigning through it changes the plug-in the next
    // cycle finds in the app.
    auto plugin = app->state<self_update::Plugin>();
    if (c.other_key) {
      auto cfg = config();
      // A fresh key pair's public half: the server goes on signing with its own key, so the
      // package is intact and only the signer is wrong.
      cfg.pubkey = Signer::generate().public_key_base64();
      *const_cast<self_update::Plugin*>(plugin.get()) = self_update::Plugin(cfg);
    }
    run_cycle(c.limits);
    const auto got = phase_and_reason();
    // Finding the text at position 0 makes this a prefix test; what follows, such as a transport
    // error's wording, may vary.
    EXPECT_EQ(got.rfind("install_failed: " + c.reason, 0), 0u) << got;
    EXPECT_EQ(program_bytes(), old_program);
    EXPECT_TRUE(restarted.empty());
    // An abandoned download's file goes once its last write has ended.
    EXPECT_TRUE(platform::shell::testsupport::eventually([&] { return leftovers().empty(); },
                                                         std::chrono::seconds(30)));
    const auto log = updater_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\"event\":\"updater.download\""), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("\"detail\":\"" + c.detail), std::string::npos) << log.back();
    // The server's key goes back in, or the later cases would fail on the signature instead of
    // their own fault.
    if (c.other_key) *const_cast<self_update::Plugin*>(plugin.get()) = self_update::Plugin(config());
  }
}

TEST_F(UpdaterCycle, CheckOutcomes) {
  struct Case {
    std::string name;
    UpdateOptions options;
    std::string pubkey;  // "-": the server's
    // Compared whole, unlike the prefixes of the download cases.
    std::string expected;
  } cases[] = {
      {"no update", {.mode = Mode::NoUpdate}, "-", "up_to_date"},
      {"same version", {.mode = Mode::Offer, .version = "0.2.42", .package = pattern(10)}, "-",
       "up_to_date"},
      {"older version", {.mode = Mode::Offer, .version = "0.2.41", .package = pattern(10)}, "-",
       "up_to_date"},
      {"server error", {.mode = Mode::Offer, .package = pattern(10), .manifest_status = 500}, "-",
       "check_failed: update endpoint did not respond with a successful status code"},
      {"other target", {.mode = Mode::Offer, .package = pattern(10), .target = "linux-riscv64"}, "-",
       "check_failed: the `url` field was not set on the updater response"},
      {"no signature", {.mode = Mode::Offer, .package = pattern(10), .with_signature = false}, "-",
       "check_failed: the `signature` field was not set on the updater response"},
      {"no key", {.mode = Mode::Offer, .package = pattern(10)}, "",
       "check_failed: updater unavailable: no update signing key is configured in this build"},
      {"bad key", {.mode = Mode::Offer, .package = pattern(10)}, "bm90IGEga2V5",
       "check_failed: updater unavailable: the configured update signing key is invalid: not a "
       "minisign public key"},
  };
  plug(config());
  auto plugin = app->state<self_update::Plugin>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->set_options(c.options);
    auto cfg = config();
    if (c.pubkey != "-") cfg.pubkey = c.pubkey;
    *const_cast<self_update::Plugin*>(plugin.get()) = self_update::Plugin(cfg);
    // The server's count runs on through all the cases, so a case without a usable key is judged
    // by the difference.
    const auto before = server->requests().size();
    run_cycle();
    EXPECT_EQ(phase_and_reason(), c.expected);
    // Without a usable key nothing is fetched at all.
    if (c.pubkey != "-") {
      EXPECT_EQ(server->requests().size(), before);
    }
    EXPECT_EQ(program_bytes(), old_program);
  }
  const auto log = updater_log();
  // Each check leaves exactly one line, so a line's index is its case's index: 0 is "no update", 3
  // is "server error" and 6 is "no key".
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_NE(log[0].find("\"result\":\"up_to_date\""), std::string::npos) << log[0];
  EXPECT_NE(log[3].find("\"result\":\"failed\""), std::string::npos) << log[3];
  EXPECT_NE(log[6].find("\"event\":\"updater.unavailable\""), std::string::npos) << log[6];
}

// Walks through the cycle's steps by hand and stops after the download, so the state stays at
// Downloading, where the last progress can be read; a full cycle would go on to the install.
TEST_F(UpdaterCycle, ProgressFromASlowServerIsAllAppliedBeforeTheDownloadEnds) {
  const auto package = pattern(256 * 1024);
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce);
    server->set_options(UpdateOptions{.mode = Mode::Offer, .package = package,
                                      .announce_size = announce, .piece = 8 * 1024,
                                      .pace = std::chrono::milliseconds(5)});
    self_update::Plugin plugin(config());
    // The coroutine reaches its captures through a temporary lambda, which lives until the end of
    // this statement. That is enough because block_on returns only when the coroutine has ended.
    auto result = platform::async::block_on([&]() -> platform::async::awaitable<std::string> {
      // The events are applied in the cycle's order, check started and then available, so that the
      // download's progress finds a state it can build on.
      updater::UpdaterEvent started = updater::event::CheckStarted{};
      co_await updater::apply_event(updater_host(app), std::move(started));
      auto u = plugin.updater();
      if (!u) co_return u.error().to_string();
      auto offered = co_await u->check();
      // Two ways to have no offer: the check failed, or it succeeded and found nothing newer.
      if (!offered || !*offered) co_return "no offer";
      updater::UpdaterEvent available = updater::event::Available{(*offered)->version()};
      co_await updater::apply_event(updater_host(app), std::move(available));
      auto got = co_await updater::download_with_progress(updater_host(app), **offered);
      co_return got ? std::to_string(got->size()) : got.error().to_string();
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::to_string(package.size()));
    // The last message was applied before the download returned: the whole package when its
    // size was announced (100%), else the first piece (the next step would be at 8 MiB).
    auto v = view();
    EXPECT_EQ(v["phase"], "downloading");
    // 262144 bytes are 0.26 MB, shown as 0.3; a first piece of 8192 bytes is 0.008 MB, shown as
    // 0.0. Without an announced size there is no total and no percentage to show.
    EXPECT_EQ(v["progress"], announce ? "0.3 / 0.3 MB" : "0.0 MB");
    EXPECT_EQ(v["line"], announce ? "downloading v0.2.43\u2026 100%" : "downloading v0.2.43\u2026 0 MB");
    const auto downloaded =
        with_inner([](Inner& i) { return std::get<updater::updater_state::Downloading>(i.updater).downloaded; });
    if (announce) {
      EXPECT_EQ(downloaded, package.size());
    } else {
      // The first read's bytes: a loaded machine may hand over more than one piece in it.
      EXPECT_GT(downloaded, 0u);
      EXPECT_LE(downloaded, package.size());
    }
  }
  // The verified package was dropped unused: nothing is left beside the program.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterCycle, SwitchedOffMeansDisabledWithNoRequestAndNoLogLine) {
  plug(config());
  server->set_options(UpdateOptions{.mode = Mode::NoUpdate});
  ::setenv("CVP_NO_AUTOUPDATE", "1", 1);
  // Returning at all is part of the test: a supervisor that is switched off ends instead of
  // waiting for its next check.
  auto ended = platform::async::block_on(updater::supervise(updater_host(app)));
  ::unsetenv("CVP_NO_AUTOUPDATE");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(view()["line"], "updates: off (CVP_NO_AUTOUPDATE)");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(updater_log().empty());
  // Disabled is never left.
  run_cycle();
  // The variable is already unset here, so it is the stored state alone that keeps the cycle from
  // checking.
  EXPECT_EQ(phase_and_reason(), "disabled");
}

TEST_F(UpdaterCycle, TheSupervisorChecksAtOnceAndStopsAfterReady) {
  server->set_options(UpdateOptions{.mode = Mode::NoUpdate});
  plug(config());
  EXPECT_EQ(view()["line"], "update: not checked yet");
  ::setenv("CVP_NO_AUTOUPDATE", "0", 1);
  ASSERT_NE(state, nullptr);
  // Runs in the background among the state's tasks. The variable, set to "0", still lets updates
  // run, and it stays set until the first check has shown its result.
  updater::spawn_supervisor(updater_host(app), state->tasks);
  EXPECT_TRUE(platform::shell::testsupport::eventually(
      [&] { return phase_and_reason() == "up_to_date"; }, std::chrono::seconds(60)));
  ::unsetenv("CVP_NO_AUTOUPDATE");
  EXPECT_EQ(server->requests().size(), 1u);

  // A cycle that leaves the status Ready ends the supervisor (the restart is under way).
  server->set_options(UpdateOptions{.mode = Mode::Offer, .package = pattern(1000)});
  // A second supervisor, run in the foreground: block_on can return only once its loop has ended.
  auto ended = platform::async::block_on(updater::supervise(updater_host(app)));
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(phase_and_reason(), "ready");
}

TEST_F(UpdaterCycle, AFailedInstallLeavesTheRunningVersion) {
  server->set_options(UpdateOptions{.mode = Mode::Offer, .package = pattern(1000)});
  auto cfg = config();
  // The download is stored beside the program, so a missing directory fails that step, before
  // anything could be installed.
  cfg.program = home.path() / "app" / "missing" / "corvane-desktop";  // no such directory
  plug(cfg);
  run_cycle();
  const auto got = phase_and_reason();
  EXPECT_EQ(got.rfind("install_failed: download: the package could not be stored: ", 0), 0u) << got;

  // The download lands, but the program file has gone: the rename target's directory is there,
  // the file to take the permissions from is not.
  fs::remove(program);
  *const_cast<self_update::Plugin*>(app->state<self_update::Plugin>().get()) =
      self_update::Plugin(config());
  run_cycle();
  const auto second = phase_and_reason();
  EXPECT_EQ(second.rfind("install_failed: install: the new program could not be put in place: ", 0), 0u)
      << second;
  EXPECT_NE(view()["line"].as_string().find("update failed \u2014 this version keeps running (install: "),
            std::string::npos);
  EXPECT_TRUE(restarted.empty());
  // The package had been fully downloaded when the install failed, so its file must have been
  // removed on that path too.
  EXPECT_TRUE(leftovers().empty());
}

// The whole path with a real restart: a stand-in program at 0.2.42 updates itself to the 0.2.43
// build and execs it; the new one checks once more, finds itself up to date, and reports.
TEST(SelfUpdate, TheProgramReplacesItselfAndRestartsIntoTheNewBuild) {
  platform::shell::testsupport::TempDir home("selfupdate");
  platform::http::testsupport::IoRunner io{2};
  const fs::path program = home.path() / "bin" / "corvane-desktop";
  fs::create_directories(program.parent_path());
  // The copy keeps the source's permission bits, so the child can execute it.
  fs::copy_file(UPDATER_PROBE_OLD, program);
  const auto new_build = slurp(UPDATER_PROBE_NEW);
  UpdateServer server(io.executor(), UpdateOptions{.mode = Mode::Offer,
                                                   .package = new_build,
                                                   .piece = 1 << 20});
  const auto endpoint = server.endpoint();
  const auto pubkey = server.public_key();
  const auto data = (home.path() / "data").string();
  const auto report = home.path() / "report.txt";
  // The parent goes on serving the update from the runner while it waits for the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto p = program.string();
    const auto r = report.string();
    ::execl(p.c_str(), p.c_str(), endpoint.c_str(), pubkey.c_str(), data.c_str(), r.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // An exec keeps the process id, so this one wait covers the old program and the new build it
  // turns into. If the first exec fails, the child leaves with 127 and the status check below
  // reports it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(report), "0.2.43: up to date\n");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole programs.
  EXPECT_TRUE(slurp(program) == new_build);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // One entry in the directory: the program alone, with no download left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  server.stop();
}

}  // namespace
}  // namespace corvane_desktop::app::testing
