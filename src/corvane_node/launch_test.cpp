// Engine launch and supervision with our real engine server on tiny models.
#include "corvane_node/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "corvane_node/test_support.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/http/client.hpp"
#include "platform/process/process.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_node::engine {
namespace {

namespace fs = std::filesystem;
using corvane_node::testing::engine_pid;
using corvane_node::testing::engines_with;
using platform::async::testing::eventually;
using platform::async::testing::run;

// The binary is used from inside its bundle directory, because the pin check covers the libraries
// next to it as well.
const fs::path kBinary = fs::path(CORVANE_ENGINE_DIR) / "llama-server";

// OpenSSL is set up before the shared run time exists, so that its clean-up at exit runs after
// the run time's workers are gone (they keep per-thread OpenSSL state).
[[maybe_unused]] const bool kTlsFirst = platform::http::Client::builder().build().has_value();

// Searches for the name with its quotes, so an event whose name merely contains this one is not
// counted. Lines keep the order of the sink.
std::vector<std::string> events(const corvane_telemetry::MemSink& sink, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) {
    if (line.find(fmt::format("\"{}\"", event)) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A bare connect shows that something listens on the port, not that the engine is healthy. After a
// stop that is enough: a refused connection means the listener is gone.
bool answers(std::uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// One thread and a small context keep each engine light. The 60 s is just an upper limit, as a
// start returns once the engine answers.
EngineSpec spec_for(const fs::path& binary, const fs::path& model) {
  EngineSpec spec = EngineSpec::defaults();
  spec.binary = binary;
  spec.model = model;
  spec.threads = 1;
  spec.ctx_size = 512;
  spec.ready_timeout = std::chrono::seconds(60);
  return spec;
}

// Follows one engine through its whole life: start, a crash from outside, the relaunch on the same
// port with the same key, and the shutdown signal.
TEST(EngineLaunch, StartsServesRestartsAKilledEngineAndStopsOnShutdown) {
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto handle = run(start_engine(spec_for(kBinary, model.path()), rx, telemetry));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->base_url, fmt::format("http://127.0.0.1:{}", handle->port));
  // 16 random bytes at two hex digits each.
  EXPECT_EQ(handle->api_key.size(), 32u);
  EXPECT_EQ(handle->api_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(handle->build_hash.size(), 64u);
  ASSERT_TRUE(handle->vocab);

  auto adapter = corvane_runtime::LlamaCppAdapter::make(handle->runtime_config()).value();
  // The tag found by the pin check travels through runtime_config into the adapter's identity.
  EXPECT_EQ(adapter->id().version, handle->pinned_tag);
  auto ids = run(adapter->tokenize("hello"));
  ASSERT_TRUE(ids) << ids.error().to_string();

  // Kept to show later that another process took over the port.
  const pid_t first = engine_pid(handle->port);
  ASSERT_GT(first, 0);
  {
    // The kernel separates the arguments in this file with NUL bytes, so it is read whole into a
    // string and searched rather than read as text lines.
    std::ifstream cmdline("/proc/" + std::to_string(first) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(args.find("--api-key-fd"), std::string::npos) << args;
    EXPECT_EQ(args.find(handle->api_key), std::string::npos);
  }
  // SIGKILL cannot be caught, so the supervisor sees a child ended by a signal and not an orderly
  // exit.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !events(*sink, texts::kEventRestarting).empty(); }));
  // The budget of 3 is lowered before the event is written, so the first restart reports 2.
  EXPECT_NE(events(*sink, texts::kEventRestarting).front().find("\"restarts_left\":\"2\""),
            std::string::npos);
  // Same port, same key.
  ASSERT_TRUE(eventually([&] { return run(adapter->load("p")).has_value(); }));
  // Read after the adapter got an answer; before that the replacement may not have been launched
  // yet.
  const pid_t second = engine_pid(handle->port);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  tx.send(true);
  EXPECT_TRUE(eventually([&] { return !answers(handle->port); }));
  // Signal 0 sends nothing and just asks whether the process exists. A zombie still counts as
  // existing, so this also shows that the ended engine was reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }));
  // The exit event stands for a spent budget; an engine ended by the shutdown signal must not
  // produce it.
  EXPECT_TRUE(events(*sink, texts::kEventExited).empty());
}

// The value in the channel stays false here. The supervisor has to treat the loss of the sender
// itself as shutdown, or an engine would outlive the owner of the signal.
TEST(EngineLaunch, DroppedShutdownSenderStopsTheEngine) {
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto handle = run(start_engine(spec_for(kBinary, model.path()), rx, telemetry));
  ASSERT_TRUE(handle) << handle.error().to_string();
  const pid_t pid = engine_pid(handle->port);
  ASSERT_GT(pid, 0);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  // Neither a restart nor an exit is reported, since the supervisor returns before it judges how
  // the child ended.
  EXPECT_TRUE(sink->lines().empty());
}

TEST(EngineLaunch, AStartThatTimesOutEndsItsEngineWithoutTheSignal) {
  // The engine blocks opening a pipe that nobody writes to, so it never becomes ready.
  corvane_node::testing::TempDir dir;
  // The file has the name of a model but is a pipe, and opening a pipe for reading blocks until a
  // writer comes.
  const auto fifo = dir.path() / "model.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  // Watches for the child while the start waits out its (tiny) ready time.
  std::atomic<pid_t> seen{-1};
  std::atomic<bool> done{false};
  // A second thread is needed because `run` blocks this one until the start has failed, and by
  // then the engine is gone.
  std::thread watcher([&] {
    while (!done && seen < 0) {
      // The path lies in this test's own temporary directory, so engines of other tests do not
      // match.
      if (auto pids = engines_with("-m", fifo.string()); !pids.empty()) seen = pids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto spec = spec_for(kBinary, fifo);
  // Long enough for the child to appear in the process list, and far below the 60 s of spec_for.
  spec.ready_timeout = std::chrono::milliseconds(500);
  auto r = run(start_engine(spec, rx, telemetry));
  // Ends the watcher even if it saw no engine; without it the join could wait forever.
  done = true;
  watcher.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::HealthTimeout);
  // Without this the next check would prove nothing: the list is also empty if no engine was ever
  // started.
  ASSERT_GT(seen.load(), 0);
  // The failed start returned once its engine was gone.
  EXPECT_TRUE(engines_with("-m", fifo.string()).empty());
  // The kill came from a stop request, so the supervisor must not take it for a crash and
  // relaunch.
  EXPECT_TRUE(events(*sink, texts::kEventRestarting).empty());
}

// The supervisor is a task its owner holds: aborting it (the owner's set dropped) ends its
// engine with it, the shutdown signal untouched.
TEST(EngineLaunch, AbortingTheSupervisorEndsItsEngine) {
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto handle = run(start_engine(spec_for(kBinary, model.path()), rx, telemetry));
  ASSERT_TRUE(handle) << handle.error().to_string();
  const pid_t pid = engine_pid(handle->port);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(handle->supervisor.valid());
  // Cancels the task while it waits on its child. None of its own exit paths run, so the engine
  // has to end through the release of what the task held.
  handle->supervisor.abort();
  auto ended = handle->supervisor.join_blocking();
  // A cancelled task has no result; the join reports this as an error of its own kind.
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind(), platform::async::JoinError::Kind::Cancelled);
  // Polled, because the join may return a little before the process has disappeared.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(answers(handle->port));
  EXPECT_TRUE(sink->lines().empty());
}

// The bundle is intact, so every launch passes the pin check and succeeds; it is the engine that
// ends each time, on the unreadable model. That is what uses up the budget, unlike a launch that
// fails.
TEST(EngineLaunch, AnEngineThatNeverStartsUsesUpItsRestarts) {
  corvane_node::testing::TempDir dir;
  const auto bad = dir.path() / "bad.gguf";
  { std::ofstream(bad) << "not a model"; }
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto r = run(start_engine(spec_for(kBinary, bad), rx, telemetry));
  ASSERT_FALSE(r);
  // The start learns of this from the `exited` flag, long before its 60 s are over.
  EXPECT_EQ(r.error().to_string(),
            "engine spawn: engine exited before becoming healthy (load failed or restart budget "
            "exhausted)");
  auto restarts = events(*sink, texts::kEventRestarting);
  ASSERT_EQ(restarts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The three events count down 2, 1, 0.
    EXPECT_NE(restarts[i].find(fmt::format("\"restarts_left\":\"{}\"", 2 - i)), std::string::npos)
        << restarts[i];
  }
  auto exited = events(*sink, texts::kEventExited);
  // The fourth child's end finds no restarts left and is reported once, as the spent budget.
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_NE(exited[0].find("\"code\":\"restart_budget_exhausted\""), std::string::npos);
}

TEST(EngineLaunch, ATamperedBundleIsRefusedBeforeAnythingStarts) {
  corvane_node::testing::TempDir dir;
  // Works on a copy, as the other tests launch from the original directory. Links are copied as
  // links, so the bundle keeps its layout.
  fs::copy(CORVANE_ENGINE_DIR, dir.path(),
           fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  {
    // Opening for input and output together does not truncate, so one byte at offset 100 is
    // overwritten and the file keeps its size. A check of names or sizes would not notice.
    std::fstream f(dir.path() / "libggml-base.so", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto r = run(start_engine(spec_for(dir.path() / "llama-server", model.path()), rx, telemetry));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::PinVerification);
  EXPECT_NE(r.error().to_string().find("bundled file libggml-base.so: sha256 "), std::string::npos)
      << r.error().to_string();
  // The refusal comes before the supervisor is spawned, so there is no event; the returned error
  // is the whole report.
  EXPECT_TRUE(sink->lines().empty());

  // "CPU" is a variant name, not the platform's own set.
  auto spec = spec_for(kBinary, model.path());
  spec.variant = "CPU";
  auto v = run(start_engine(spec, rx, telemetry));
  ASSERT_FALSE(v);
  // Here the bundle is intact and the lookup fails: the message names the variant as it was
  // spelled.
  EXPECT_EQ(v.error().to_string(),
            "engine pin verification failed: runtime-pins has no 'CPU' variant for linux-x64");
}

TEST(EngineLaunch, ALibraryPlantedInTheBundlePassesTheCheckButIsNeverOpened) {
  corvane_node::testing::TempDir dir;
  fs::copy(CORVANE_ENGINE_DIR, dir.path(),
           fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  // The name follows the pattern of ggml's CPU backends, so a search of the directory by name
  // could pick it up.
  fs::copy_file(CORVANE_PLANTED_LIBRARY, dir.path() / "libggml-cpu-planted.so");
  auto model = testbed::tiny_model::TempModel::create(
                   {.seed = 1, .tokenizer = testbed::tiny_model::Tokenizer::bpe})
                   .value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  // Files the bundle does not name pass the pin check.
  auto handle =
      run(start_engine(spec_for(dir.path() / "llama-server", model.path()), rx, telemetry));
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto adapter = corvane_runtime::LlamaCppAdapter::make(handle->runtime_config()).value();
  auto ids = run(adapter->tokenize("hello"));
  ASSERT_TRUE(ids) << ids.error().to_string();
  // Tokenizing alone may not need a compute backend; a decode step makes the engine calculate with
  // the one it loaded.
  auto step = run(adapter->decode_step({"p", 1}, *ids, {}));
  ASSERT_TRUE(step) << step.error().to_string();
  // The engine serves with the bundle's own backend; the planted one never ran.
  EXPECT_FALSE(fs::exists(dir.path() / "libggml-cpu-planted.so.ran"));
  tx.send(true);
  EXPECT_TRUE(eventually([&] { return !answers(handle->port); }));
}

// The first launch relies on the check made by start_engine. This covers the check before a
// relaunch, with files that changed in between.
TEST(EngineLaunch, ARelaunchVerifiesThePinsAgain) {
  corvane_node::testing::TempDir dir;
  fs::copy(CORVANE_ENGINE_DIR, dir.path(),
           fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  auto model = testbed::tiny_model::TempModel::create({.seed = 1}).value();
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto handle =
      run(start_engine(spec_for(dir.path() / "llama-server", model.path()), rx, telemetry));
  ASSERT_TRUE(handle) << handle.error().to_string();
  // A pinned file the engine does not hold open changes while it runs; then the engine dies.
  { std::ofstream(dir.path() / "libllama-common.so", std::ios::app) << "x"; }
  // The change alone has no effect on the running engine; killing it forces the relaunch that must
  // notice.
  const pid_t first = engine_pid(handle->port);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !events(*sink, texts::kEventSpawnFailed).empty(); }));
  const auto failed = events(*sink, texts::kEventSpawnFailed);
  // One event, because a refused bundle ends the supervisor instead of using up further restarts.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"code\":\"pin_verification\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("engine pin verification failed: bundled file libllama-common.so: "
                           "sha256 "),
            std::string::npos)
      << failed[0];
  // Nothing was launched from the changed bundle.
  EXPECT_FALSE(answers(handle->port));
  // A negative result means that no engine for this port was found.
  EXPECT_LT(engine_pid(handle->port), 0);
  // The budget was not spent, so the refusal must not appear as an exit event.
  EXPECT_TRUE(events(*sink, texts::kEventExited).empty());
}

TEST(EngineLaunch, ALaunchThatFailsIsReportedOnceAndNotRetried) {
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto spec = spec_for("/nonexistent/llama-server", "/nonexistent/model.gguf");
  // Calling the supervisor directly goes around the pin check of start_engine, and its first turn
  // makes none either. That way the missing program reaches the launch itself. Port and key are
  // placeholders, as nothing gets to use them.
  auto supervisor = spawn_supervised(spec, 1, "k", rx, 3, exited, telemetry);
  // The flag is raised after the event is logged, so the event can be read without further
  // waiting.
  ASSERT_TRUE(eventually([&] { return exited->load(); }));
  auto failed = events(*sink, texts::kEventSpawnFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"detail\":\"engine spawn: /nonexistent/llama-server: "),
            std::string::npos)
      << failed[0];
  // A budget of 3 was available and stayed untouched.
  EXPECT_TRUE(events(*sink, texts::kEventRestarting).empty());
}

// The argument list as the engine is started with it: our engine server rewrites its own once
// it has parsed it, so only a program that records it at once shows what a poller could read.
TEST(EngineLaunch, TheKeyReachesTheEngineOnItsDescriptorAndNeverInItsArguments) {
  corvane_node::testing::TempDir dir;
  const auto engine = dir.path() / "llama-server";
  {
    // The inner block closes the stream, so the whole script is on disk before it is launched. It
    // writes one argument per line, then copies descriptor 3 until end of file.
    std::ofstream script(engine);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "args").string()
           << "'\ncat <&3 > '" << (dir.path() / "key").string() << "'\n";
  }
  // A new file is not executable, and the launch would fail without this.
  fs::permissions(engine, fs::perms::owner_all);
  auto [telemetry, sink] = corvane_telemetry::Telemetry::memory();
  auto [tx, rx] = platform::async::watch(false);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  const std::string key = "0123456789abcdef-engine-key";
  // With a budget of 0 the script's first end raises `exited`, even though it exits normally. By
  // then both output files are complete.
  auto supervisor =
      spawn_supervised(spec_for(engine, dir.path() / "m.gguf"), 9, key, rx, 0, exited, telemetry);
  ASSERT_TRUE(eventually([&] { return exited->load(); }));
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string args = slurp(dir.path() / "args");
  // The line breaks tie the flag to its value: 3 has to be the very next argument.
  EXPECT_NE(args.find("--api-key-fd\n3\n"), std::string::npos) << args;
  EXPECT_EQ(args.find(key), std::string::npos) << args;
  // Compared whole, so an added newline or a cut key would fail.
  EXPECT_EQ(slurp(dir.path() / "key"), key);
}

// Covers both sides of the race between a stop request and a launch: in one order `request` kills
// the child, in the other `attach` does.
TEST(EngineLaunch, AStopRequestKillsTheAttachedChildWhicheverComesFirst) {
  for (const bool request_first : {false, true}) {
    SCOPED_TRACE(request_first ? "request, then attach" : "attach, then request");
    // Sleeps for ten minutes, so an early end can come only from the kill.
    auto child = platform::process::spawn({.program = "/bin/sleep", .args = {"600"}});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    StopSignal stop;
    if (request_first) stop.request();
    stop.attach(child->kill_handle());
    if (!request_first) stop.request();
    EXPECT_TRUE(stop.requested());
    // Waits without a time limit: if the kill is lost, the test hangs for the length of the sleep
    // and then sees a normal exit.
    EXPECT_EQ(child->wait_blocking(), platform::process::ExitStatus::signaled(SIGKILL));
    stop.detach();
  }
}

TEST(EngineLaunch, ArgumentsAndVocabularyErrors) {
  auto spec = EngineSpec::defaults();
  EXPECT_EQ(spec.variant, "cpu");
  EXPECT_EQ(spec.ctx_size, 4096u);
  EXPECT_EQ(spec.ready_timeout, std::chrono::seconds(120));
  spec.model = "m.gguf";
  // The key is never an argument: it goes through descriptor 3.
  const std::vector<std::string> base = {"--host",     "127.0.0.1",    "--port", "9",
                                         "-m",         "m.gguf",       "-c",     "4096",
                                         "--no-webui", "--api-key-fd", "3"};
  // The whole list is compared, so order counts as well as content.
  EXPECT_EQ(engine_arguments(spec, 9), base);
  spec.threads = 2;
  auto with_t = base;
  with_t.insert(with_t.end(), {"-t", "2"});
  EXPECT_EQ(engine_arguments(spec, 9), with_t);
  // Zero layers is a set value and must appear as "-ngl 0"; a test for non-zero instead of for
  // presence would drop it. The expected list grows from the one before, which fixes -t ahead of
  // -ngl.
  spec.gpu_layers = 0;
  with_t.insert(with_t.end(), {"-ngl", "0"});
  EXPECT_EQ(engine_arguments(spec, 9), with_t);

  corvane_node::testing::TempDir dir;
  // The message has to carry the path and the reader's own reason, so that a missing file can be
  // told from one without tokens.
  auto v = load_vocab(dir.path() / "missing.gguf");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().to_string().starts_with(
      "engine vocabulary: " + (dir.path() / "missing.gguf").string() + ": gguf io: "))
      << v.error().to_string();
  auto port = ephemeral_port();
  ASSERT_TRUE(port);
  // 0 is what the function asks the system with; getting it back would mean that the chosen port
  // was not read.
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace corvane_node::engine
