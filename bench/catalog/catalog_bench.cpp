// A 256 MiB model download through the page command `download_model`, with its progress events,
// against `curl -o` + `sha256sum` of the same file from the same model hub in the same run, five
// runs each; then `list_models` over a 200-profile catalogue, printed.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench/common/short_run.hpp"
#include "corvane_desktop/commands.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_store/store.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/async/task.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "platform/shell/testsupport/display.hpp"
#include "platform/shell/testsupport/headless.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace cm = corvane_types::manifest;
namespace app = corvane_desktop::app;
using Clock = std::chrono::steady_clock;

namespace {

// value() throws on text that does not parse, so a bad digest ends the bench at once.
corvane_types::Sha256Digest d(const std::string& s) {
  return corvane_types::Sha256Digest::parse(s).value();
}

// The revision of forty c's and the name model.gguf are repeated in the HubFile entries in main.
// They have to change together, or the manifest would name a file the model hub does not hold.
cm::ModelProfileManifest manifest_of(const std::string& repo, const std::string& sha,
                                     const corvane_types::gguf::GgufIdentityHashes& id,
                                     std::string quant) {
  return cm::ModelProfileManifest::create(
             repo, corvane_types::HfRevision::parse(std::string(40, 'c')).value(),
             {{"model.gguf", d(sha)}}, d(id.tokenizer_hash), d(id.chat_template_hash),
             d(id.architecture_hash), {std::move(quant), 4},
             {"llama.cpp", "b5000", d(std::string(64, '0'))}, 1, {})
      .value();
}

// The id is derived from the manifest instead of being passed in, so an entry's id and manifest
// cannot disagree.
json::object entry(const std::string& name, const cm::ModelProfileManifest& m) {
  return json::object{{"profile_id", m.derive_profile_id()},
                      {"display_name", name},
                      {"status", "active"},
                      {"manifest", cm::RawManifest::from(m).to_json()}};
}

// When ok is false, value is null and error says why; when ok is true, error is empty.
struct Answer {
  bool ok = false;
  json::value value;
  std::string error;
};

// Runs one page command as the page would and blocks until its reply arrives. The reply is JSON
// text holding either "e", an error string, or "v", the result. A command that is not handled, a
// missing answer and an "e" reply all come back as a failed Answer; a reply that is not a JSON
// object throws.
Answer call(const platform::shell::AppHandle& a, std::string_view command) {
  platform::shell::testsupport::ReplySlot slot;
  platform::shell::Invocation inv{std::string(command), platform::shell::Payload(json::object{}),
                                  platform::shell::Window("main", a), a, slot.reply()};
  // Checked before the wait, so a command nobody handles fails at once instead of after ten
  // minutes.
  if (!app::dispatch(inv)) return {false, nullptr, "not handled"};
  // The limit has to cover a whole download of the big file, since download_model goes through
  // here too.
  auto text = slot.wait(std::chrono::minutes(10));
  if (!text) return {false, nullptr, "no answer"};
  auto reply = json::parse(*text).as_object();
  if (auto* e = reply.if_contains("e")) return {false, nullptr, std::string(e->as_string())};
  return {true, reply.at("v"), {}};
}

}  // namespace

int main() {
  const std::size_t kSize = bench::full_or_short<std::size_t>(256U, 8U) * 1024U * 1024U;
  const int kRuns = bench::full_or_short(5, 1);
  // Declared ahead of everything that writes below it, so it is destroyed last.
  platform::shell::testsupport::TempDir home("bench-catalog");
  const fs::path data_dir = home.path() / "data";

  // The tiny model followed by padding: its identity stays the tiny model's.
  std::vector<std::uint8_t> bytes = testbed::tiny_model::build();
  // The reader works on the vector's own memory, so the identity has to be computed before the
  // resize below, which may move that memory.
  corvane_types::gguf::SpanReader reader(bytes);
  const auto id =
      corvane_types::gguf::identity_hashes(corvane_types::gguf::read_metadata(reader).value())
          .value();
  bytes.resize(kSize, 0x5a);
  // Hashed after the padding is added, because this digest must match the file as the model hub
  // serves it.
  const auto big = manifest_of(
      "bench/model", platform::codec::hex_encode(platform::crypto::sha256(bytes)), id, "Q4_K_M");

  platform::http::testsupport::IoRunner io;
  std::vector<testbed::model_hub::HubFile> files;
  testbed::model_hub::HubFile file;
  file.repo = "bench/model";
  file.revision = std::string(40, 'c');
  file.path = "model.gguf";
  // `bytes` is given away here; later code takes the size from kSize.
  file.bytes = std::move(bytes);
  files.push_back(std::move(file));
  // The 200-profile catalogue: the big model first, then 199 whose sizes the model hub answers.
  json::array profiles{entry("Bench model", big)};
  const char* quants[] = {"Q4_K_M", "Q5_K_M", "Q8_0", "Q3_K_S"};
  // Starts at 1 because the big model is already the first of the 200 entries. The quantisation
  // cycles with i % 4: model 1 gets Q5_K_M, model 4 gets Q4_K_M again.
  for (int i = 1; i < 200; ++i) {
    const std::string repo = fmt::format("bench/catalog-{}", i);
    testbed::model_hub::HubFile f;
    f.repo = repo;
    f.revision = std::string(40, 'c');
    f.path = "model.gguf";
    // Each file has a size of its own, from 4,096 bytes for model 1 to 815,104 for model 199.
    // Together they take about 82 MB of memory.
    f.bytes.assign(static_cast<std::size_t>(i) * 4096, 0x11);
    profiles.push_back(entry(fmt::format("Catalogue model {:03}", i),
                             manifest_of(repo, std::string(64, 'a'), id, quants[i % 4])));
    files.push_back(std::move(f));
  }
  testbed::model_hub::ModelHub hub(io.executor(), std::move(files));
  platform::http::testsupport::TestCa::shared();
  testbed::hub::HubOptions o;
  o.tls = platform::http::testsupport::TestCa::server_context(
      platform::http::testsupport::TestCa::shared().issue_localhost());
  o.catalog_profiles = std::move(profiles);
  auto tracker = testbed::hub::HubService::start(io.executor(), std::move(o)).value();

  auto backend = std::make_unique<platform::shell::testsupport::RecordingBackend>();
  // Taken before the backend is moved into the app; the pointer stays usable as long as the app
  // keeps the backend alive.
  auto* recorded = backend.get();
  platform::shell::Config config;
  config.version = "0.2.42";
  auto a = std::make_shared<platform::shell::App>(config, std::move(backend));
  // The state is handed a pointer to this cache, so it is declared first and outlives `state`.
  corvane_desktop::common::IdentityCache identity;
  auto state = platform::async::block_on(
                   app::DesktopState::create(
                       {.data_dir = data_dir, .model_hub = hub.base_url(), .identity = &identity}))
                   .value();
  // Points the state at the loopback tracker before any command runs. The field is written with
  // the inner lock held. The lambda's captures stay valid because block_on waits for the coroutine
  // within this same statement.
  platform::async::block_on([&]() -> boost::asio::awaitable<void> {
    auto inner = co_await state->inner.lock();
    inner->tracker = tracker->base_url();
  }())
      .value();
  (void)platform::async::block_on(
      state->hardware.set(corvane_desktop::catalogue::HardwareInfo{std::nullopt, 32000, 8}));
  // An Invocation carries only the app handle, so the state is registered with the app before the
  // first call.
  a->manage(state);

  const std::string url = corvane_node::artifact::artifact_url(big, hub.base_url());
  // A manager built only to learn where the download will land, so that each run can delete that
  // file.
  const fs::path target =
      corvane_node::artifact::ArtifactManager(data_dir).artifact_path(big).value();
  const fs::path plain = home.path() / "plain.gguf";
  const double mb = static_cast<double>(kSize) / 1e6;
  std::vector<double> ratios, ours_rates, base_rates;
  std::size_t events = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Without this, a later run could find the finished file and have nothing to download.
    // Removing a file that does not exist is no error, so the first run passes as well.
    fs::remove(target);
    fs::remove(plain);
    const auto b0 = Clock::now();
    const std::string cmd = fmt::format("curl -s -o '{}' '{}' && sha256sum '{}' > /dev/null",
                                        plain.string(), url, plain.string());
    if (std::system(cmd.c_str()) != 0) {
      fmt::print("baseline failed\n");
      return 1;
    }
    const double base_s = std::chrono::duration<double>(Clock::now() - b0).count();
    // The recorder's list grows over all runs; the difference taken after the call is this run's
    // share, and the last run's is the one printed.
    const std::size_t before = recorded->events().size();
    const auto t0 = Clock::now();
    auto r = call(a, "download_model");
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok) {
      fmt::print("download failed: {}\n", r.error);
      return 1;
    }
    events = recorded->events().size() - before;
    // Baseline time over ours: 2.0 s against 2.1 s gives 0.95, which meets the target of 0.9.
    ratios.push_back(base_s / ours_s);
    ours_rates.push_back(mb / ours_s);
    base_rates.push_back(mb / base_s);
  }
  // Dereferences both ends, so it needs at least one run. With the single run of a short bench,
  // both ends are the same number.
  auto range = [](const std::vector<double>& v) {
    return fmt::format("{:.2f}..{:.2f}", *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()));
  };
  fmt::print(
      "download_model {} MiB, progress on: {} MB/s; curl -o + sha256sum: {} MB/s; ratio {} "
      "(target >= 0.9), {} download events in the last run\n",
      kSize >> 20, range(ours_rates), range(base_rates), range(ratios), events);

  // The first listing has to ask the model hub for the 199 sizes, so it must be timed before the
  // second one below.
  const auto l0 = Clock::now();
  auto list = call(a, "list_models");
  const double list_s = std::chrono::duration<double>(Clock::now() - l0).count();
  if (!list.ok) {
    fmt::print("list_models failed: {}\n", list.error);
    return 1;
  }
  const auto l1 = Clock::now();
  auto again = call(a, "list_models");
  const double again_s = std::chrono::duration<double>(Clock::now() - l1).count();
  fmt::print(
      "list_models of {} profiles: {:.0f} ms with 199 size probes, {:.0f} ms with every size "
      "cached\n",
      list.value.as_array().size(), list_s * 1000, again_s * 1000);
  for (const auto& e : list.value.as_array()) {
    const auto& card = e.as_object();
    // A card without quant_method is printed as "cloud", and a null fit as a dash.
    fmt::print(
        "  {:<24} {:<8} fit {:<9} recommended {:<5} {}\n",
        std::string(card.at("display_name").as_string()),
        card.contains("quant_method") ? std::string(card.at("quant_method").as_string())
                                      : std::string("cloud"),
        card.at("fit").is_null() ? std::string("-") : std::string(card.at("fit").as_string()),
        card.at("recommended").as_bool(), std::string(card.at("census_chip").as_string()));
  }
  // Stopped while the io runner it was started on is still alive.
  tracker->stop();
  return 0;
}
