#include "testbed/launcher/launcher.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/engine.hpp"
#include "corvane_node/node.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/catalog.hpp"
#include "corvane_tracker_api/client.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_server.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/raw_http/raw_server.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testbed/update_server/update_server.hpp"

namespace testbed::launcher {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cm = corvane_types::manifest;
using platform::http::testsupport::TestCa;

constexpr std::string_view kRepo = "corvane-testbed/tiny-model";
constexpr std::string_view kRevision = "7e57bed07e57bed07e57bed07e57bed07e57bed0";
constexpr std::string_view kFile = "tiny-model.gguf";
constexpr std::string_view kDisplayName = "Tiny testbed model";
constexpr auto kEngineGoneLimit = std::chrono::seconds(10);

void say(std::string_view line) {
  fmt::print("corvane-testbed: {}\n", line);
  std::fflush(stdout);
}

template <class E>
int failed(std::string_view what, const E& error) {
  fmt::print(stderr, "corvane-testbed: {}: {}\n", what, error);
  return 1;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// A directory of its own for this run, removed when the run ends.
class RunDir {
 public:
  explicit RunDir(std::optional<fs::path> chosen) {
    if (chosen) {
      path_ = *chosen;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "corvane-testbed-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = fs::path(pattern) / "data";
      owned_ = fs::path(pattern);
    }
  }
  ~RunDir() {
    std::error_code ignored;
    if (owned_) fs::remove_all(*owned_, ignored);
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const fs::path& path() const { return path_; }
  bool temporary() const { return owned_.has_value(); }

 private:
  fs::path path_;
  std::optional<fs::path> owned_;
};

// The CA file the stand-in hub's certificate is trusted through, removed at the end.
struct TrustedCa {
  TestCa ca = TestCa::create();
  TrustedCa() { ca.trust(); }
  ~TrustedCa() {
    if (const char* file = std::getenv("SSL_CERT_FILE")) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  }
};

struct Model {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  corvane_types::gguf::GgufIdentityHashes id;
};

std::expected<Model, std::string> tiny_model(std::uint64_t seed) {
  Model m;
  m.bytes =
      testbed::tiny_model::build({.seed = seed, .tokenizer = testbed::tiny_model::Tokenizer::bpe});
  m.sha256 = platform::codec::hex_encode(platform::crypto::sha256(m.bytes));
  corvane_types::gguf::SpanReader reader(m.bytes);
  auto meta = corvane_types::gguf::read_metadata(reader);
  if (!meta) return std::unexpected(corvane_types::gguf::to_string(meta.error()));
  auto id = corvane_types::gguf::identity_hashes(*meta);
  if (!id) return std::unexpected(corvane_types::gguf::to_string(id.error()));
  m.id = std::move(*id);
  return m;
}

std::expected<cm::ModelProfileManifest, std::string> manifest_for(
    const Model& model, const corvane_node::engine::PinnedEngine& engine) {
  auto digest = [](const std::string& hex) { return corvane_types::Sha256Digest::parse(hex); };
  auto file = digest(model.sha256);
  auto tokenizer = digest(model.id.tokenizer_hash);
  auto chat_template = digest(model.id.chat_template_hash);
  auto architecture = digest(model.id.architecture_hash);
  auto build = digest(engine.build_hash);
  auto revision = corvane_types::HfRevision::parse(std::string(kRevision));
  if (!file || !tokenizer || !chat_template || !architecture || !build || !revision) {
    return std::unexpected(std::string("a hash of the tiny model or the engine is malformed"));
  }
  // The catalogue knows 1- to 8-bit quantizations only; the tiny model's weights are F16.
  auto manifest = cm::ModelProfileManifest::create(
      std::string(kRepo), *revision, {{std::string(kFile), *file}}, *tokenizer, *chat_template,
      *architecture, {"Q8_0", 8}, {"llama.cpp", engine.tag, *build}, 1, {});
  if (!manifest) return std::unexpected(fmt::format("{}", manifest.error()));
  return std::move(*manifest);
}

asio::awaitable<int> job(const Options& options, std::shared_ptr<asio::signal_set> signals) {
  auto& runtime = platform::async::Runtime::shared();
  RunDir dir(options.data_dir);
  if (dir.path().empty()) co_return failed("temporary directory", std::strerror(errno));
  std::error_code ec;
  fs::create_directories(dir.path(), ec);
  if (ec) co_return failed(dir.path().string(), ec.message());

  // The engine bundle, checked before anything listens.
  const fs::path engine = options.engine_dir / "llama-server";
  auto verify = [engine] {
    return corvane_node::engine::verify_engine_variant(engine, std::nullopt);
  };
  auto pinned = co_await platform::async::blocking(std::move(verify));
  if (!pinned) co_return failed(engine.string(), pinned.error());

  // The model and its profile.
  auto model = tiny_model(options.model_seed);
  if (!model) co_return failed("tiny model", model.error());
  auto manifest = manifest_for(*model, *pinned);
  if (!manifest) co_return failed("manifest", manifest.error());
  const std::string profile_id = manifest->derive_profile_id();

  // The stand-ins: the model hub over plain HTTP, the hub over TLS with a CA of this run.
  testbed::model_hub::HubFile file;
  file.repo = std::string(kRepo);
  file.revision = std::string(kRevision);
  file.path = std::string(kFile);
  file.bytes = model->bytes;
  testbed::model_hub::ModelHub model_hub(runtime.executor(), {std::move(file)});
  TrustedCa trusted;
  auto hub = testbed::hub::HubServer::start(runtime.executor(),
                                            TestCa::server_context(trusted.ca.issue_localhost()),
                                            testbed::hub::HubServer::default_paths());
  if (!hub) co_return failed("hub stand-in", hub.error());
  const corvane_eligibility::testsupport::TestHub signer;  // the development hub key
  boost::json::array profiles{boost::json::object{
      {"profile_id", profile_id},
      {"display_name", kDisplayName},
      {"status", "active"},
      {"manifest", cm::RawManifest::from(*manifest).to_json()},
  }};
  (*hub)->reply(
      "/api/v1/catalog",
      {200, boost::json::serialize(signer.issue_catalog(1, "2026-01-01T00:00:00Z", profiles))});
  say(fmt::format("hub stand-in at {} (catalogue signed with the development hub key)",
                  (*hub)->base_url()));
  say(fmt::format("model hub stand-in at {}", model_hub.base_url()));
  testbed::update_server::UpdateServer updates(runtime.executor());  // no update offered (204)
  say(fmt::format("update server stand-in at {}", updates.endpoint()));
  std::string_view hub_key = corvane_tracker_api::pinned_hub_key();
  while (!hub_key.empty() && (hub_key.back() == '\n' || hub_key.back() == ' '))
    hub_key.remove_suffix(1);
  if (hub_key != signer.public_key_hex()) {
    say("this build pins another hub key (CORVANE_HUB_PUBKEY_HEX): the catalogue will be refused");
  }

  // The node's own job: the catalogue, then the model file, then the node.
  auto log = corvane_telemetry::FileSink::open_node_log(dir.path());
  if (!log) co_return failed("log", log.error().to_string());
  auto telemetry = corvane_telemetry::Telemetry::with_sink(std::move(*log));
  auto load = [path = dir.path(), telemetry] {
    return corvane_node::load_or_create_identity(path, *telemetry);
  };
  auto identity = co_await platform::async::blocking(std::move(load));
  if (!identity) co_return failed("identity", identity.error());
  (*hub)->trust_installation(identity->public_key());
  auto tracker = corvane_tracker_api::TrackerClient::create((*hub)->base_url(), *identity);
  if (!tracker) co_return failed("hub client", tracker.error().to_string());
  auto listing = corvane_node::catalog::active_profiles(**tracker);
  auto listed = co_await std::move(listing);
  if (!listed) co_return failed("catalogue", listed.error());
  const cm::ModelProfileManifest* chosen = nullptr;
  std::string chosen_id;
  for (const auto& entry : *listed) {
    if (const auto* m = entry.manifest.model()) {
      chosen = m;
      chosen_id = entry.profile_id;
      break;
    }
  }
  if (chosen == nullptr) co_return failed("catalogue", "no active local profile");

  fs::path model_path;
  {
    auto open = [path = dir.path() / "state.sqlite"] { return corvane_store::Store::open(path); };
    auto opened = co_await platform::async::blocking(std::move(open));
    if (!opened) co_return failed("store", opened.error());
    auto store = std::make_unique<corvane_node::artifact::LockedStore>(std::move(*opened));
    corvane_node::artifact::ArtifactManager artifacts(
        dir.path(), corvane_node::artifact::ArtifactOptions{model_hub.base_url()});
    auto ensure = artifacts.ensure_artifact(*chosen, *store, {});
    auto ensured = co_await std::move(ensure);
    if (!ensured) co_return failed("model download", ensured.error());
    model_path = std::move(*ensured);
  }
  say(fmt::format("profile {} ({}) verified at {}", chosen_id, kDisplayName, model_path.string()));

  auto [stop, stop_rx] = platform::async::watch(false);
  corvane_node::NodeConfig config{
      .tracker = (*hub)->base_url(),
      .data_dir = dir.path(),
      .profile_id = chosen_id,
      .engine_binary = engine,
      .engine_gpu_binary = std::nullopt,
      .engine_model = model_path,
      .cloud = std::nullopt,
      .threads = options.threads,
      .gateway_port = options.port,
      .mock = false,
  };
  auto starting = corvane_node::Node::start(std::move(config), stop_rx);
  auto node = co_await std::move(starting);
  if (!node) co_return failed("node start", node.error());
  const auto gateway = node->gateway_addr.to_string();
  const auto engine_port = node->engine_port.value_or(0);
  say(fmt::format("engine: 127.0.0.1:{} ({})", engine_port, node->engine_backend.value_or("")));
  say(fmt::format("data directory: {}{}", dir.path().string(),
                  dir.temporary() ? " (removed at exit)" : ""));
  say(fmt::format("gateway: http://{}", gateway));
  fmt::print(
      "  curl -s http://{}/v1/chat/completions -H 'Content-Type: application/json' \\\n"
      "    -d '{{\"model\":\"{}\",\"messages\":[{{\"role\":\"user\",\"content\":\"hello\"}}],"
      "\"max_tokens\":16}}'\n",
      gateway, chosen_id);
  say("serving; SIGINT (Ctrl-C) or SIGTERM stops");

  auto [wait_error, signal_number] =
      co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!wait_error) say(fmt::format("signal {}: stopping", signal_number));
  stop.send(true);
  co_await std::move(*node).stopped();
  // The supervisor ends the engine on the same signal; the run is over once it has.
  const auto until = std::chrono::steady_clock::now() + kEngineGoneLimit;
  while (engine_port != 0 && !testbed::raw_http::refuses_connections(engine_port) &&
         std::chrono::steady_clock::now() < until) {
    co_await platform::async::sleep_for(std::chrono::milliseconds(20));
  }
  model_hub.stop();
  hub->reset();
  say("stopped");
  co_return 0;
}

}  // namespace

std::string usage(std::string_view program) {
  return fmt::format(
      "usage: {} [--port N] [--data-dir DIR] [--engine-dir DIR] [--threads N] [--model-seed N]\n"
      "  Starts the hub and model-hub stand-ins on 127.0.0.1, downloads the tiny model their\n"
      "  signed catalogue lists, and runs a node with the engine on it and its gateway on\n"
      "  127.0.0.1:PORT (default 11435; 0 lets the system choose) until SIGINT or SIGTERM.\n"
      "  --data-dir   the node's data directory (default: a temporary one, removed at exit)\n"
      "  --engine-dir the engine bundle with llama-server (default: this build's)\n"
      "  --threads    engine threads (default: the engine's choice)\n"
      "  --model-seed weights of the tiny model (default 1)\n",
      program);
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args,
                                                  std::filesystem::path default_engine_dir) {
  Options o;
  o.engine_dir = std::move(default_engine_dir);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto flag = args[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    const auto value = args[++i];
    if (flag == "--port") {
      auto port = number<std::uint16_t>(value);
      if (!port) return std::unexpected(fmt::format("--port: not a port: {}", value));
      o.port = *port;
    } else if (flag == "--data-dir") {
      o.data_dir = fs::path(value);
    } else if (flag == "--engine-dir") {
      o.engine_dir = fs::path(value);
    } else if (flag == "--threads") {
      auto threads = number<std::uint32_t>(value);
      if (!threads || *threads == 0) return std::unexpected(fmt::format("--threads: {}", value));
      o.threads = *threads;
    } else if (flag == "--model-seed") {
      auto seed = number<std::uint64_t>(value);
      if (!seed) return std::unexpected(fmt::format("--model-seed: {}", value));
      o.model_seed = *seed;
    } else {
      return std::unexpected(fmt::format("unknown flag {}", flag));
    }
  }
  return o;
}

int run(const Options& options) {
  auto& runtime = platform::async::Runtime::shared();
  // Taken over before anything starts, so a signal during the start stops the run after it.
  auto signals = std::make_shared<asio::signal_set>(runtime.executor(), SIGINT, SIGTERM);
  auto result = platform::async::block_on(job(options, signals));
  signals->cancel();
  if (!result) return failed("run", platform::async::to_string(result.error()));
  return *result;
}

}  // namespace testbed::launcher
