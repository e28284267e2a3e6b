// The model catalogue commands against the testbed's hub and model hub stand-ins.
#include "corvane_desktop/catalogue/catalogue.hpp"

#include <boost/json/serialize.hpp>

#include "corvane_desktop/catalogue/model_hub_client.hpp"
#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_store/store.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/hub/hub_server.hpp"
#include "testbed/hub/hub_service.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;
namespace {

namespace fs = std::filesystem;
namespace cm = corvane_types::manifest;
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;
using testbed::model_hub::HubFile;
using testbed::model_hub::ModelHub;

// Forty hex digits, the length of a git commit id. Manifests and served files share it, so the
// address built from a manifest finds its file.
const std::string kRevision(40, 'b');

// value() throws on text that is no digest, so a bad constant stops the test where it is used.
corvane_types::Sha256Digest digest(const std::string& hex) {
  return corvane_types::Sha256Digest::parse(hex).value();
}
std::string sha_of(const std::vector<std::uint8_t>& bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

// A tiny model file and a manifest that names it in `repo`.
struct Model {
  // The whole file. hub_file() serves these bytes, and the manifest holds their SHA-256.
  std::vector<std::uint8_t> bytes;
  cm::ModelProfileManifest manifest;
};
// Builds a file from the seed, reads the identity hashes back out of its metadata and puts them in
// the manifest with the file's digest, so file and manifest agree and a download can pass its
// checks. A list of several models needs another repo or seed for each, or their manifests would
// be equal.
Model tiny_model(const std::string& repo, std::uint64_t seed, std::string quant = "Q4_K_M") {
  auto bytes = testbed::tiny_model::build({.seed = seed});
  corvane_types::gguf::SpanReader reader(bytes);
  const auto id = corvane_types::gguf::identity_hashes(corvane_types::gguf::read_metadata(reader).value()).value();
  auto m = cm::ModelProfileManifest::create(
                repo, corvane_types::HfRevision::parse(kRevision).value(), {{"model.gguf", digest(sha_of(bytes))}},
                digest(id.tokenizer_hash), digest(id.chat_template_hash), digest(id.architecture_hash),
                {quant, 4}, {"llama.cpp", "b5000", digest(std::string(64, '0'))}, 1, {})
                .value();
  // The reader looks into bytes without owning them, so they are moved out only now that the
  // metadata has been read.
  return {std::move(bytes), std::move(m)};
}

// One catalogue row. The id is derived from the manifest, so the two cannot disagree.
json::object entry(const std::string& name, const cm::ModelProfileManifest& m) {
  return json::object{{"profile_id", m.derive_profile_id()},
                      {"display_name", name},
                      {"status", "active"},
                      {"manifest", cm::RawManifest::from(m).to_json()}};
}

// A profile without a file: it names a provider, a model and token limits, so the list has no
// size, fit or hardware figures to show for it.
cm::CloudProfileManifest cloud_manifest() {
  cm::CloudProfileManifest c;
  c.provider = cm::CloudProviderId::openrouter;
  c.model = "vendor/chat-model";
  c.context_tokens = 65536;
  c.max_output_tokens = 8192;
  return c;
}

// Takes repo and revision from the manifest, so the desktop's request finds the file. The bytes
// are a copy: a test can flip one or set a bad status and the model stays as it was.
HubFile hub_file(const Model& m) {
  HubFile f;
  f.repo = m.manifest.hf_repo();
  f.revision = kRevision;
  f.path = "model.gguf";
  f.bytes = m.bytes;
  return f;
}

// Runs the desktop's commands against hubs started by each test. The order matters: model_hub is
// set before start(), because that setting is read at start-up, while the tracker is set after it
// and can be changed between two calls.
class Catalogue : public DesktopFixture {
 protected:
  // A member of the fixture, so it outlives the hubs that the tests hold as local variables and
  // that run on its executor.
  IoRunner io;

  // The signed catalogue of `profiles` on a hub of its own.
  std::unique_ptr<testbed::hub::HubService> hub_with(json::array profiles) {
    TestCa::shared();
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    o.catalog_profiles = std::move(profiles);
    return testbed::hub::HubService::start(io.executor(), std::move(o)).value();
  }
  // A hub whose replies the test sets per path.
  std::unique_ptr<testbed::hub::HubServer> scripted(std::vector<std::string> paths) {
    // Answers come later through reply(), and requests() tells what was asked.
    return testbed::hub::HubServer::start(io.executor(),
                                          TestCa::server_context(TestCa::shared().issue_localhost()),
                                          std::move(paths))
        .value();
  }
  void use_tracker(const std::string& base) {
    // Writes into the running state, so the next command already goes to the new hub. The 0 is not
    // used; with_inner hands back what the lambda returns.
    with_inner([&](Inner& i) {
      i.tracker = base;
      return 0;
    });
  }
  void set_hardware(catalogue::HardwareInfo info) {
    // Fixes the machine's figures before the first list, so the fits do not depend on the computer
    // that runs the tests.
    platform::async::block_on(state->hardware.set(std::move(info))).value();
  }
  // Writes a store row for a file that does not exist. The list still shows the row's bytes as
  // downloaded, which is how a test gives a model a size without a file of that size.
  void record(const std::string& profile, std::int64_t bytes) {
    auto store = corvane_store::Store::open(data_dir / "state.sqlite").value();
    store.record_artifact(profile, "/nowhere", std::string(64, 'a'), bytes, "verified").value();
  }
  // The payloads of the "download" events in the order they were sent; events of other names are
  // left out.
  std::vector<json::value> download_events() {
    std::vector<json::value> out;
    for (const auto& e : backend->events())
      if (e.name == "download") out.push_back(json::parse(e.payload_json));
    return out;
  }
  // Sizes are asked with HEAD, so this counts the sizes that came from neither the store nor the
  // cache. Each comparison adds 0 or 1.
  std::size_t heads(const ModelHub& hub) {
    std::size_t n = 0;
    for (const auto& r : hub.seen()) n += r.method == "HEAD";
    return n;
  }
};

// ---- the model list

TEST_F(Catalogue, ModelListFitsRecommendsCountsAndOrders) {
  // Known sizes from the store, in MB: ten candidates around the 8 GB sweet spot of a machine
  // without a GPU, one too large for its RAM.
  struct Known {
    std::string name;
    std::int64_t bytes;
  };
  // The sizes are decimal megabytes that divide evenly by 1024: 8192'000'000 bytes are 8192 MB or
  // 8 GB, and 11264'000'000 are 11 GB. The scores are then 10 for Eight, 9 for Seven and Nine, 8
  // for Six and Ten, 7 for Eleven and five, and 6 for Four and alpha.
  const std::vector<Known> known = {
      {"Eight", 8192'000'000}, {"Seven", 7168'000'000}, {"Nine", 9216'000'000},
      {"Six", 6144'000'000},   {"Ten", 10240'000'000},  {"five", 5120'000'000},
      {"Four", 4096'000'000},  {"Huge", 60000'000'000}, {"Eleven", 11264'000'000},
      {"alpha", 4096'000'000}};
  json::array profiles;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < known.size(); ++i) {
    // A repo and a seed of its own for each model, so that ten different ids come out. ids keeps
    // the order of known, which later steps use to pick a model by its index.
    const auto m = tiny_model("org/known-" + std::to_string(i), 100 + i);
    profiles.push_back(entry(known[i].name, m.manifest));
    ids.push_back(m.manifest.derive_profile_id());
  }
  // Sizes the model hub declares: one answers, one answers 404 with a body, one has no length.
  const auto probed = tiny_model("org/probed", 1);
  const auto missing = tiny_model("org/missing", 2);
  const auto unsized = tiny_model("org/unsized", 3);
  profiles.push_back(entry("Probed", probed.manifest));
  profiles.push_back(entry("Missing", missing.manifest));
  profiles.push_back(entry("Unsized", unsized.manifest));
  const auto cloud = cloud_manifest();
  profiles.push_back(json::object{{"profile_id", cloud.derive_profile_id()},
                                  {"display_name", "Cloud"},
                                  {"status", "active"},
                                  {"manifest", cloud.to_json()}});
  auto bad = hub_file(missing);
  bad.status = 404;
  // The error body is 15 bytes long and has a length of its own, which must not be taken for the
  // model's size.
  bad.error_body = "Entry not found";
  auto no_length = hub_file(unsized);
  no_length.send_length = false;
  ModelHub models(io.executor(), {hub_file(probed), bad, no_length});
  model_hub = models.base_url();
  start();
  auto hub = hub_with(profiles);
  use_tracker(hub->base_url());
  // No GPU and 64000 MB of RAM. The file of Huge is 60000 MB, less than the total, and still gets
  // no fit, so more than the bare file size decides.
  set_hardware({std::nullopt, 64000, 8});
  for (std::size_t i = 0; i < known.size(); ++i) record(ids[i], known[i].bytes);
  // A file on disk without a store row.
  const auto on_disk = corvane_node::artifact::ArtifactManager(data_dir).artifact_path(probed.manifest).value();
  fs::create_directories(on_disk.parent_path());
  // Seven bytes that are no model. The record shows 0 bytes for this file, so its length on disk
  // is not used either.
  write_text(on_disk, "partial");
  with_inner([&](Inner& i) {
    // Selects Eight, the one profile whose record must then say so.
    i.profile_id = ids[0];
    return 0;
  });

  auto first = call("list_models", "{}");
  ASSERT_TRUE(first.ok) << first.error;
  const auto& list = first.value.as_array();
  // Ten models with known sizes, three whose size is asked of the model hub, and the cloud
  // profile.
  ASSERT_EQ(list.size(), 14U);
  std::vector<std::string> names;
  std::map<std::string, json::object> by_name;
  for (const auto& e : list) {
    names.emplace_back(e.at("display_name").as_string());
    by_name[names.back()] = e.as_object();
  }
  // Six recommended by score (10 - |GB - 8|): "Eleven" and "five" score the same and the larger
  // download wins. Shown: the recommended, the other fitting ones, then those without a fit,
  // each group by name in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"Eight", "Eleven", "Nine", "Seven", "Six", "Ten",
                                             "Four", "Probed", "alpha", "five", "Cloud", "Huge",
                                             "Missing", "Unsized"}));
  for (const auto& n : {"Eight", "Nine", "Seven", "Ten", "Six", "Eleven"})
    EXPECT_TRUE(by_name[n].at("recommended").as_bool()) << n;
  // Four and alpha score 6 and fall outside the six places. five has the same 7 as Eleven but is
  // the smaller download, so it loses the last place.
  for (const auto& n : {"Four", "alpha", "Probed", "five", "Huge", "Cloud"})
    EXPECT_FALSE(by_name[n].at("recommended").as_bool()) << n;

  const auto& eight = by_name["Eight"];
  // Compared as text, so the order of the members counts as well as their values. A file of 8192
  // MB is estimated at 8576 MB of RAM, 384 above its size.
  EXPECT_EQ(json::serialize(eight),
            json::serialize(json::object{
                {"census_chip", "census n/a"},
                {"display_name", "Eight"},
                {"downloaded", json::object{{"bytes", 8192'000'000}}},
                {"feasible", true},
                {"fit", "ram_only"},
                {"hw", json::object{{"download_mb", 8192},
                                    {"gpu", catalogue::texts::kRequirementGpu},
                                    {"note", catalogue::texts::kRequirementNote},
                                    {"ram_mb_est", 8576}}},
                {"peers", nullptr},
                {"profile_id", ids[0]},
                {"quant_bits", 4},
                {"quant_method", "Q4_K_M"},
                {"quantization", "Q4_K_M (4 bit)"},
                {"recommended", true},
                {"runtime", "b5000"},
                {"selected", true}}));
  EXPECT_FALSE(by_name["Nine"].at("selected").as_bool());
  // A cloud model is feasible without a fit. Its record has provider and model in place of the
  // quantisation and runtime, and has no "selected" member.
  EXPECT_EQ(json::serialize(by_name["Cloud"]),
            json::serialize(json::object{{"census_chip", "census n/a"},
                                         {"display_name", "Cloud"},
                                         {"downloaded", json::object{{"bytes", 0}}},
                                         {"feasible", true},
                                         {"fit", nullptr},
                                         {"hw", nullptr},
                                         {"is_cloud", true},
                                         {"model", "vendor/chat-model"},
                                         {"peers", nullptr},
                                         {"profile_id", cloud.derive_profile_id()},
                                         {"provider", "openrouter"},
                                         {"recommended", false}}));
  // On disk without a row: {"bytes": 0}, and the size still comes from the model hub.
  EXPECT_EQ(json::serialize(by_name["Probed"].at("downloaded")), R"({"bytes":0})");
  // The tiny file rounds down to 0 MB, which leaves the 384 MB on top.
  EXPECT_EQ(by_name["Probed"].at("hw").at("ram_mb_est"), json::value(384));
  EXPECT_EQ(by_name["Huge"].at("fit"), json::value(nullptr));
  // A null fit has two meanings, and "feasible" tells them apart: false here, where the size is
  // known and too large, and true below, where no size is known.
  EXPECT_FALSE(by_name["Huge"].at("feasible").as_bool());
  // A 404 is no size, however long its body: no estimate, and it is asked again next time.
  for (const auto& n : {"Missing", "Unsized"}) {
    EXPECT_EQ(by_name[n].at("hw"), json::value(nullptr)) << n;
    EXPECT_TRUE(by_name[n].at("feasible").as_bool()) << n;
    EXPECT_EQ(by_name[n].at("downloaded"), json::value(nullptr)) << n;
  }
  // One request each for Probed, Missing and Unsized. The ten sizes in the store and the cloud
  // profile cause none.
  EXPECT_EQ(heads(models), 3U);
  // Probed alone is cached; a failed question leaves no entry.
  EXPECT_EQ(with_inner([](Inner& i) { return i.size_cache.size(); }), 1U);
  // The state keeps the list exactly as the page received it.
  EXPECT_EQ(with_inner([](Inner& i) { return json::serialize(i.last_models); }),
            json::serialize(first.value));

  // With a census: counts, chips, and the peer count ordering the equal rest.
  with_inner([&](Inner& i) {
    // ids[9] is alpha, ids[6] is Four and ids[0] is Eight. The other profiles are not in the map
    // and count as 0 now that a census exists.
    i.census_cache = std::make_shared<const std::map<std::string, std::uint64_t>>(
        std::map<std::string, std::uint64_t>{{ids[9], 5}, {ids[6], 1}, {ids[0], 2}});
    return 0;
  });
  auto second = call("list_models", "{}");
  ASSERT_TRUE(second.ok) << second.error;
  names.clear();
  for (const auto& e : second.value.as_array()) {
    names.emplace_back(e.at("display_name").as_string());
    by_name[names.back()] = e.as_object();
  }
  // The six recommended models still come first, so places 6 to 9 hold the other fitting ones.
  // Peers now go before names: alpha has 5, Four has 1, and Probed and five have none and stay in
  // byte order, capitals first.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.begin() + 10),
            (std::vector<std::string>{"alpha", "Four", "Probed", "five"}));
  EXPECT_EQ(by_name["alpha"].at("census_chip"), json::value("5 peers"));
  EXPECT_EQ(by_name["Four"].at("census_chip"), json::value("1 peer"));
  EXPECT_EQ(by_name["Nine"].at("census_chip"), json::value("first peer"));
  EXPECT_EQ(by_name["Nine"].at("peers"), json::value(0));
  // The probed size is fresh: only the two without one are asked again.
  EXPECT_EQ(heads(models), 5U);
}

TEST_F(Catalogue, ModelListStaleSizesAreAskedAgainAndFailuresAreTold) {
  const auto probed = tiny_model("org/probed", 1);
  ModelHub models(io.executor(), {hub_file(probed)});
  model_hub = models.base_url();
  start();
  auto hub = hub_with(json::array{entry("Probed", probed.manifest)});
  use_tracker(hub->base_url());
  set_hardware({std::nullopt, 64000, 8});
  const auto id = probed.manifest.derive_profile_id();
  // The cache stamps its sizes in wall-clock milliseconds since the epoch, so an entry of a chosen
  // age is made by subtracting from now.
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  // A cached size of 3 minutes is still used: no HEAD, and 123 MB as planted. One of 11 minutes is
  // asked again, and the tiny file comes to 0 MB. heads_after counts from the start of the test,
  // not per case.
  struct Case {
    std::uint64_t age_ms;
    std::size_t heads_after;
  } cases[] = {{3 * 60'000, 0}, {11 * 60'000, 1}};
  for (const auto& c : cases) {
    with_inner([&](Inner& i) {
      i.size_cache[id] = {123'000'000, now - c.age_ms};
      return 0;
    });
    auto r = call("list_models", "{}");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(heads(models), c.heads_after);
    const auto mb = r.value.as_array()[0].at("hw").at("download_mb").to_number<std::uint64_t>();
    EXPECT_EQ(mb, c.heads_after == 0 ? 123U : 0U);
  }

  // An empty catalogue is an empty list, kept as the last list.
  auto empty = hub_with(json::array{});
  use_tracker(empty->base_url());
  auto r = call("list_models", "{}");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.as_array().empty());
  // The calls above left the Probed row here, so the empty list must have replaced it.
  EXPECT_TRUE(with_inner([](Inner& i) { return i.last_models.empty(); }));

  // A hub that is not there: two attempts, one logged, the second one's text returned.
  const auto closed = "https://127.0.0.1:" + std::to_string(empty->port());
  // The port is read while the hub still runs. After stop() nothing listens there, so the
  // connection fails.
  empty->stop();
  use_tracker(closed);
  r = call("list_models", "{}");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("tracker: network: ")) << r.error;
  EXPECT_TRUE(r.error.ends_with("(tracker " + closed + ", retried once)")) << r.error;
  std::size_t logged = 0;
  for (const auto& line : log_lines()) logged += line.find("catalog.error") != std::string::npos;
  EXPECT_EQ(logged, 1U);
}

// ---- profile resolution

TEST_F(Catalogue, ResolveProfileFindsMissesAndReportsTheHub) {
  start();
  const auto a = tiny_model("org/a", 1);
  const auto b = tiny_model("org/b", 2);
  auto hub = hub_with(json::array{entry("A", a.manifest), entry("B", b.manifest)});
  auto empty = hub_with(json::array{});
  const auto id_b = b.manifest.derive_profile_id();
  std::string upper = id_b;
  // Upper case changes the id's letters but not its digits, and the lookup must miss: ids are
  // compared exactly. The cast is needed because toupper is undefined for a negative char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string tracker;
    std::optional<std::string> id;
    std::string want;  // the display name found, or the error text
  } cases[] = {
      {hub->base_url(), std::nullopt, "A"},
      {hub->base_url(), id_b, "B"},
      {hub->base_url(), upper, "profile " + upper + " is not in the active catalog"},
      {empty->base_url(), std::nullopt, "catalog has no active profile"},
      {empty->base_url(), id_b, "profile " + id_b + " is not in the active catalog"},
  };
  for (const auto& c : cases) {
    // value() opens block_on's own layer; what remains is the profile or the reason why there is
    // none. Without an id the first profile is taken, and with an empty catalogue the text depends
    // on whether an id was asked for.
    auto got = platform::async::block_on(catalogue::resolve_profile(c.tracker, data_dir, state->telemetry, identity, c.id)).value();
    EXPECT_EQ(got ? got->display_name : got.error().to_string(), c.want);
  }
  const auto closed = "https://127.0.0.1:" + std::to_string(empty->port());
  empty->stop();
  auto unreachable = platform::async::block_on(catalogue::resolve_profile(closed, data_dir, state->telemetry, identity, std::nullopt)).value();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().to_string().starts_with("tracker: network: "))
      << unreachable.error().to_string();
}

// ---- downloads

TEST_F(Catalogue, DownloadModelSendsProgressResumesAndKeepsTheOldFile) {
  const auto m = tiny_model("org/download", 4);
  // A large file: the tiny model padded (the metadata reader stops after the header).
  auto bytes = m.bytes;
  bytes.resize(24u << 20, 0x5a);
  corvane_types::gguf::SpanReader reader(m.bytes);
  const auto id = corvane_types::gguf::identity_hashes(corvane_types::gguf::read_metadata(reader).value()).value();
  // tiny_model's manifest holds the digest of the short file, so the padded one needs its own. The
  // identity hashes come from the header, which both files share.
  const auto manifest = cm::ModelProfileManifest::create(
                            "org/download", corvane_types::HfRevision::parse(kRevision).value(),
                            {{"model.gguf", digest(sha_of(bytes))}}, digest(id.tokenizer_hash),
                            digest(id.chat_template_hash), digest(id.architecture_hash), {"Q4_K_M", 4},
                            {"llama.cpp", "b5000", digest(std::string(64, '0'))}, 1, {})
                            .value();
  HubFile f;
  f.repo = "org/download";
  f.revision = kRevision;
  f.path = "model.gguf";
  f.bytes = bytes;
  // Small pieces with a pause after each stretch the transfer, so progress is reported while it
  // runs.
  f.piece = 256 * 1024;
  f.pace = std::chrono::milliseconds(2);
  f.fail_after = 10u << 20;  // the first answer is cut; the rest comes with a range
  f.fail_count = 1;
  ModelHub models(io.executor(), {f});
  model_hub = models.base_url();
  start();
  auto hub = hub_with(json::array{entry("Download", manifest)});
  use_tracker(hub->base_url());

  auto r = call("download_model", "{}");
  ASSERT_TRUE(r.ok) << r.error;
  const auto path = corvane_node::artifact::ArtifactManager(data_dir).artifact_path(manifest).value();
  // "bytes" is the full size of the file, although it arrived in two answers.
  EXPECT_EQ(json::serialize(r.value),
            json::serialize(json::object{{"bytes", bytes.size()},
                                         {"display_name", "Download"},
                                         {"path", path.string()},
                                         {"profile_id", manifest.derive_profile_id()}}));
  const auto events = download_events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_LE(events.size(), 120U);  // throttled: far fewer than the body's pieces
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.at("total"), json::value(bytes.size()));
    // Strictly more each time, across the cut as well. Starting again from zero or sending the
    // last report twice would fail here.
    EXPECT_GT(e.at("done").to_number<std::uint64_t>(), last);
    last = e.at("done").to_number<std::uint64_t>();
  }
  EXPECT_EQ(last, bytes.size());
  bool ranged = false;
  // The first answer stopped after 10 MiB, so the next request must ask for the rest from byte
  // 10485760 on.
  for (const auto& s : models.seen())
    for (const auto& [k, v] : s.headers) ranged |= k == "range" && v == "bytes=" + std::to_string(10u << 20) + "-";
  EXPECT_TRUE(ranged);
  // A finished download selects its profile and remembers the file's path and size.
  EXPECT_EQ(with_inner([](Inner& i) { return i.profile_id; }), manifest.derive_profile_id());
  EXPECT_EQ(with_inner([](Inner& i) { return i.artifact; }), std::pair(path, std::uint64_t(bytes.size())));
  // That selection stays in memory: the command writes no config.json.
  EXPECT_FALSE(fs::exists(data_dir / "config.json"));
}

// The environment variable set for one case, and as it was afterwards.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may no longer hold
  // once the variable is set anew. An empty value removes the variable, so one from the
  // surrounding environment does not reach the case.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was not set before is removed again, not left behind empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would put the old value back twice, the second time over whatever was set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The model hub is a setting read at start-up (the environment's CVP_MODEL_HUB, else
// config.json's "model_hub"): searches and downloads go to the hub it names, and the status
// record names it for the page. A value that is no model hub origin is passed over and logged.
TEST_F(Catalogue, TheModelHubSettingSendsSearchesAndDownloadsToItsHub) {
  const auto m = tiny_model("org/setting", 11);
  auto contents = testbed::model_hub::sample_contents();
  contents.files.push_back(hub_file(m));
  ModelHub models(io.executor(), contents);
  auto hub = hub_with(json::array{entry("Setting", m.manifest)});
  const auto base = models.base_url();
  struct Case {
    std::string name;
    // Empty leaves the variable unset, and config.json decides. The last case sets plain http on
    // another host: that value is passed over and the search goes on to config.json, not to an
    // error.
    std::optional<std::string> env;
    // The first case puts blanks around the origin and a slash behind it, and the status must
    // still show the bare origin. Doubled braces are fmt's way of writing a single one.
    std::string config;
    std::string passed_over;  // the value the log names; empty: none
  } cases[] = {
      {"config", std::nullopt, fmt::format(R"({{"model_hub":" {}/ "}})", base), ""},
      {"environment-first", base, R"({"model_hub":"https://elsewhere.example"})", ""},
      {"plain-http-elsewhere", "http://models.example",
       fmt::format(R"({{"model_hub":"{}"}})", base), "http://models.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that none finds the config.json or the model file of the case
    // before.
    data_dir = home.path() / c.name;
    fs::create_directories(data_dir);
    write_text(data_dir / "config.json", c.config);
    // Must stand before start(), which reads the variable, and lasts until the end of this round
    // of the loop.
    ScopedEnv env("CVP_MODEL_HUB", c.env);
    start();
    use_tracker(hub->base_url());
    // The three cases share one model hub, so the checks below look only at requests made after
    // this mark.
    const auto seen_before = models.seen().size();

    auto status = call("get_status", "{}");
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value.at("model_hub"), json::value(base));
    auto found = call("hf_search_models", R"({"query":"TINY"})");
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(json::serialize(found.value),
              R"([{"downloads":5000,"likes":40,"repo":"corvane-testbed/tiny-llama-GGUF"},)"
              R"({"downloads":900,"likes":7,"repo":"corvane-testbed/tiny-mistral-gguf"}])");
    auto got = call("download_model", "{}");
    ASSERT_TRUE(got.ok) << got.error;
    const auto path =
        corvane_node::artifact::ArtifactManager(data_dir).artifact_path(m.manifest).value();
    EXPECT_EQ(got.value.at("path"), json::value(path.string()));
    const auto file = read_text(path);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole binary file.
    EXPECT_TRUE(file == std::string(m.bytes.begin(), m.bytes.end()));

    const auto seen = models.seen();
    ASSERT_GT(seen.size(), seen_before);
    bool searched = false, downloaded = false;
    for (std::size_t n = seen_before; n < seen.size(); ++n) {
      searched |= seen[n].target.starts_with("/api/models?");
      // The path names the pinned revision, not a branch, so the file asked for is the one the
      // manifest describes.
      downloaded |= seen[n].method == "GET" &&
                    seen[n].target == fmt::format("/org/setting/resolve/{}/model.gguf", kRevision);
    }
    EXPECT_TRUE(searched);
    EXPECT_TRUE(downloaded);
    std::size_t logged = 0;
    for (const auto& line : log_lines())
      logged += line.find("\"event\":\"settings.model_hub_passed_over\"") != std::string::npos &&
                line.find(c.passed_over) != std::string::npos;
    EXPECT_EQ(logged, c.passed_over.empty() ? 0U : 1U);
  }
}

TEST_F(Catalogue, DownloadModelRefusesACorruptFileAndKeepsTheOldOne) {
  const auto m = tiny_model("org/corrupt", 5);
  auto f = hub_file(m);
  // One flipped byte leaves the length right, so the digest is what gives the file away. The
  // manifest was made from the unchanged bytes.
  f.bytes.back() ^= 0xFF;
  ModelHub models(io.executor(), {f});
  model_hub = models.base_url();
  start();
  auto hub = hub_with(json::array{entry("Corrupt", m.manifest)});
  use_tracker(hub->base_url());
  const auto path = corvane_node::artifact::ArtifactManager(data_dir).artifact_path(m.manifest).value();
  fs::create_directories(path.parent_path());
  write_text(path, "the old file");

  auto r = call("download_model", "{}");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, fmt::format("artifact sha256 mismatch: expected {}, got {}", sha_of(m.bytes), sha_of(f.bytes)));
  // The new bytes are checked before they take the old file's place. After the mismatch the part
  // file is gone too, and no profile has been selected.
  EXPECT_EQ(read_text(path), "the old file");
  EXPECT_FALSE(fs::exists(path.parent_path() / "model.part"));
  EXPECT_EQ(with_inner([](Inner& i) { return i.profile_id; }), std::nullopt);

  // The first profile a cloud one: its own text, nothing fetched.
  const auto cloud = cloud_manifest();
  auto cloud_hub = hub_with(json::array{json::object{{"profile_id", cloud.derive_profile_id()},
                                                     {"display_name", "Cloud Chat"},
                                                     {"status", "active"},
                                                     {"manifest", cloud.to_json()}}});
  use_tracker(cloud_hub->base_url());
  r = call("download_model", "{}");
  EXPECT_EQ(r.error, "Cloud Chat is a cloud model \u2014 it has no local download; join it from the "
                     "model picker (it serves through your cloud API key)");
}

// ---- census and peer roster

TEST_F(Catalogue, CensusCountsOrFailsAndEmptiesTheCache) {
  start();
  auto hub = scripted({"/api/v1/stats"});
  use_tracker(hub->base_url());
  // In the first case "p" comes twice, with 2 and 5, and the result is 5 and not their sum; a
  // count of 0 is kept and unknown members are passed over. 3.0 is refused although it is whole,
  // because JSON reads it as a floating-point number. One bad entry fails the census even after
  // good ones.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;  // the result as JSON, or the error text
  } cases[] = {
      {200, R"({"peersOnline":4,"models":[{"profileId":"p","peers":2},{"profileId":"p","peers":5},{"profileId":"a","peers":0,"x":1}],"more":1})",
       R"({"counts":{"a":0,"p":5},"peers_online":4})"},
      {200, R"({"peersOnline":0,"models":[]})", R"({"counts":{},"peers_online":0})"},
      {200, R"({"peersOnline":3.0,"models":[]})", "stats body missing numeric peersOnline"},
      {200, R"({"peersOnline":-1,"models":[]})", "stats body missing numeric peersOnline"},
      {200, R"([4])", "stats body missing numeric peersOnline"},
      {200, R"({"peersOnline":1,"models":{}})", "stats body missing models array"},
      {200, R"({"peersOnline":1,"models":[7]})", "stats model entry missing profileId"},
      {200, R"({"peersOnline":1,"models":[{"profileId":"a","peers":1},{"profileId":"b","peers":1},{"profileId":"c"}]})",
       "stats model entry missing numeric peers"},
      {503, R"({"error":"busy"})", "HTTP status 503 from 127.0.0.1:" + std::to_string(hub->port())},
      {200, "not json", "response body from 127.0.0.1:" + std::to_string(hub->port()) + " is not JSON"},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    hub->reply("/api/v1/stats", {c.status, c.body});
    auto r = call("census", "{}");
    auto cache = with_inner([](Inner& i) { return i.census_cache; });
    // An expectation that opens with a brace is a result, anything else the start of an error
    // text.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(json::serialize(r.value), c.want);
      ASSERT_TRUE(cache);
      EXPECT_EQ(cache->size(), r.value.at("counts").as_object().size());
    } else {
      ++failures;
      EXPECT_TRUE(r.error.starts_with(c.want)) << r.error;
      // The two good cases ran first, so the cache was filled before the first failure. It must be
      // emptied then, or the model list would go on showing old counts.
      EXPECT_FALSE(cache);
    }
  }
  std::size_t logged = 0;
  for (const auto& line : log_lines()) logged += line.find("census.error") != std::string::npos;
  // One log line for each failed census and none for the good ones.
  EXPECT_EQ(logged, failures);
  // Unsigned, without a session.
  for (const auto& seen : hub->requests()) {
    EXPECT_FALSE(seen.has_authorization);
    EXPECT_FALSE(seen.header("x-cvp-session"));
  }
}

TEST_F(Catalogue, PeerRosterLabelsEachPeersPath) {
  start();
  auto hub = scripted({"/api/v1/peers"});
  use_tracker(hub->base_url());
  // No selected profile: nothing asked.
  auto none = call("lookup_peers", "{}");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(json::serialize(none.value), "[]");
  EXPECT_EQ(hub->request_count(), 0U);

  const std::string profile = "cvp1:" + std::string(64, 'c');
  with_inner([&](Inner& i) {
    i.profile_id = profile;
    return 0;
  });
  // In these cases an address counts as direct when it ends in the lower-case transport name and
  // is not the unspecified address; with a peer id behind it, it does not count. The relay mark
  // counts with or without a peer id after it, but not in capitals.
  struct Case {
    std::vector<std::string> addresses;
    std::string path;
  } cases[] = {
      {{"/ip4/203.0.113.5/udp/4001/quic-v1", "/ip4/198.51.100.1/udp/4001/quic-v1/p2p/R/p2p-circuit"}, "direct + relay"},
      {{"/ip4/0.0.0.0/udp/4001/quic-v1"}, "no dialable address (beta)"},
      {{"/ip4/203.0.113.5/udp/4001/quic-v1/p2p/12D3KooW"}, "no dialable address (beta)"},
      {{"/ip4/198.51.100.1/udp/4001/quic-v1/p2p/R/p2p-circuit/p2p/S"}, "relay (circuit)"},
      {{"/ip4/203.0.113.5/udp/4001/quic-v1"}, "direct"},
      {{}, "no dialable address (beta)"},
      {{"/ip4/203.0.113.5/udp/4001/QUIC-V1", "/P2P-CIRCUIT"}, "no dialable address (beta)"},
  };
  json::array peers;
  std::string want = "[";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    json::array addresses;
    for (const auto& a : cases[i].addresses) addresses.push_back(json::string(a));
    json::object peer{{"peerId", "peer-" + std::to_string(i)},
                      {"addresses", addresses},
                      {"queueMs", 0},
                      {"freeSlots", 1},
                      {"lastSeenAt", "2026-01-01T00:00:00Z"},
                      {"leaseExpiresAt", "2026-01-01T00:10:00Z"}};
    // The first peer alone has a capacity class. The others must show null, not leave the member
    // out.
    if (i == 0) peer["capacityClass"] = "gpu";
    peers.push_back(peer);
    // Builds the expected text with the members in alphabetical order. The addresses, the queue
    // time, the free slots and the time last seen do not reach the page.
    want += fmt::format(R"({}{{"capacity_class":{},"lease_expires_at":"2026-01-01T00:10:00Z","nat_path":"{}","peer_id":"peer-{}"}})",
                        i == 0 ? "" : ",", i == 0 ? "\"gpu\"" : "null", cases[i].path, i);
  }
  want += "]";
  hub->reply("/api/v1/peers", {200, json::serialize(json::object{{"peers", peers}})});
  auto r = call("lookup_peers", "{}");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::serialize(r.value), want);
  const auto seen = hub->requests().back();
  // The colon inside the profile id goes into the query as it is, and at most 10 peers are asked
  // for.
  EXPECT_EQ(seen.target, "/api/v1/peers?profile_id=" + profile + "&limit=10");
  // Unlike the census, this request carries an authorization.
  EXPECT_TRUE(seen.has_authorization);

  hub->reply("/api/v1/peers", {500, "{}"});
  r = call("lookup_peers", "{}");
  // The roster has a short status text of its own, without the host that the census errors name.
  EXPECT_EQ(r.error, "http 500");
}

// ---- the public model hub

class ModelHubCommands : public DesktopFixture {
 protected:
  void SetUp() override {
    hub = std::make_unique<ModelHub>(io.executor(), testbed::model_hub::sample_contents());
    // Before start(), which reads the setting; set later, the commands would not go to this hub.
    model_hub = hub->base_url();
    start();
  }
  // Declared before hub, so it is destroyed after it: the hub still has its executor while it
  // shuts down.
  IoRunner io;
  std::unique_ptr<ModelHub> hub;
};

TEST_F(ModelHubCommands, SearchKeepsValidRowsInTheHubsOrder) {
  auto r = call("hf_search_models", R"({"query":"  tiny gguf "})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::serialize(r.value), "[]");  // nothing holds "tiny gguf" itself
  const auto sent = hub->seen().back();
  // The outer blanks are trimmed and the inner one becomes "+". The rest is fixed: GGUF
  // repositories, the most downloaded first, at most 20.
  EXPECT_EQ(sent.target, "/api/models?library=gguf&search=tiny+gguf&sort=downloads&direction=-1&limit=20");
  bool agent = false;
  for (const auto& [k, v] : sent.headers) agent |= k == "user-agent" && v == "corvane-desktop";
  EXPECT_TRUE(agent);

  r = call("hf_search_models", R"({"query":"TINY"})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::serialize(r.value),
            R"([{"downloads":5000,"likes":40,"repo":"corvane-testbed/tiny-llama-GGUF"},)"
            R"({"downloads":900,"likes":7,"repo":"corvane-testbed/tiny-mistral-gguf"}])");

  const std::string host = "127.0.0.1:" + std::to_string(hub->port());
  // 100 bytes pass and 101 do not. The 34 euro signs are 102 bytes and are refused, so bytes count
  // and not characters. A body that is JSON but no array gives an empty list, not an error. In the
  // row list, downloads of -5 and likes of 3.5 become 0, and rows whose id is missing, no string
  // or not of the form owner/name are left out.
  struct Case {
    std::string query;
    testbed::model_hub::ApiFault fault;
    std::string want;  // JSON result, or the start of the error text
  } cases[] = {
      {std::string(100, 'q'), {200, "[]"}, "[]"},
      {std::string(101, 'q'), {}, "search query must be 1\u2013100 characters"},
      {[] { std::string s; for (int i = 0; i < 34; ++i) s += "\u20ac"; return s; }(), {},
       "search query must be 1\u2013100 characters"},
      {"x", {200, R"({"id":"a/b"})"}, "[]"},
      {"x", {200, R"([{"id":"a/b","downloads":-5,"likes":3.5},{"downloads":1},{"id":7},{"id":"a/b/c"},)"
                  R"({"id":"a b/c"},{"id":"/c"},"text",{"id":"z/y","downloads":2,"likes":1}])"},
       R"([{"downloads":0,"likes":0,"repo":"a/b"},{"downloads":2,"likes":1,"repo":"z/y"}])"},
      {"x", {503, "{}"}, "HTTP status 503 from " + host},
      {"x", {200, "{no"}, "response body from " + host + " is not JSON"},
      {"x", {200, R"([{"id":"a/b"}, {"id":"c/d"}])", true}, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.fault.body);
    hub->set_fault("/api/models", c.fault);
    auto got = call("hf_search_models", json::serialize(json::object{{"query", c.query}}));
    if (c.want.starts_with("[")) {
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_EQ(json::serialize(got.value), c.want);
    } else if (c.want != "network") {
      EXPECT_TRUE(got.error.starts_with(c.want)) << got.error;
    } else {
      // "network" is the test's own mark and no expected text: the wording of this failure is left
      // open, but it must be one.
      EXPECT_FALSE(got.ok);
    }
  }
  // No model hub at all.
  const auto port = hub->port();
  hub->stop();
  auto gone = call("hf_search_models", R"({"query":"x"})");
  // A hub that cannot be reached is named by its host alone, without the port that the status
  // texts show. The port is added to the message of a failed check.
  EXPECT_TRUE(gone.error.starts_with("127.0.0.1 unreachable: ")) << gone.error << port;
}

TEST_F(ModelHubCommands, ListingPinsTheRevisionAndKeepsQuantisedFiles) {
  auto r = call("hf_list_ggufs", R"({"repo":"corvane-testbed/tiny-llama-GGUF"})");
  ASSERT_TRUE(r.ok) << r.error;
  const auto& listing = r.value.as_object();
  EXPECT_EQ(listing.at("repo"), json::value("corvane-testbed/tiny-llama-GGUF"));
  EXPECT_EQ(listing.at("revision"), json::value(std::string(40, 'a')));
  std::vector<std::string> paths;
  std::uint64_t last = 0;
  for (const auto& f : listing.at("files").as_array()) {
    paths.emplace_back(f.at("path").as_string());
    const auto bytes = f.at("bytes").to_number<std::uint64_t>();
    // Smallest first; equal sizes are allowed.
    EXPECT_GE(bytes, last);
    last = bytes;
    EXPECT_EQ(f.at("sha256").as_string().size(), 64U);
    // Decimal megabytes, rounded down.
    EXPECT_EQ(f.at("hw").at("download_mb"), json::value(bytes / 1'000'000));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"tiny-llama-Q2_K.gguf", "tiny-llama.Q4_K_M.gguf",
                                             "tiny-llama.Q8_0.gguf"}));
  const auto& first = listing.at("files").as_array()[0].as_object();
  // The file name says Q2_K and the record q2_k: the method is given in lower case whatever the
  // file name has.
  EXPECT_EQ(first.at("quant_method"), json::value("q2_k"));
  EXPECT_EQ(first.at("quant_bits"), json::value(2));
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "hw", "path", "quant_bits", "quant_method", "sha256"}));

  // Upper-case revision, split parts, a quantisation name followed by "_".
  r = call("hf_list_ggufs", R"({"repo":"corvane-testbed/tiny-mistral-gguf"})");
  ASSERT_TRUE(r.ok) << r.error;
  // The revision goes to the page with the hub's own capitals; hex digits of either case are
  // accepted.
  EXPECT_EQ(r.value.at("revision"), json::value("0123456789ABCDEF0123456789ABCDEF01234567"));
  paths.clear();
  for (const auto& f : r.value.at("files").as_array()) paths.emplace_back(f.at("path").as_string());
  EXPECT_EQ(paths, (std::vector<std::string>{"Q5_K_M/tiny-mistral-Q5_K_M-00001-of-00002.gguf",
                                             "Q5_K_M/tiny-mistral-Q5_K_M-00002-of-00002.gguf",
                                             "tiny-mistral.Q4_0_4_4.gguf"}));
  r = call("hf_list_ggufs", R"({"repo":"corvane-testbed/empty-gguf"})");
  ASSERT_TRUE(r.ok) << r.error;
  // A repository without a fitting file is an empty list and no error.
  EXPECT_EQ(r.value.at("files"), json::array());

  const std::string host = "127.0.0.1:" + std::to_string(hub->port());
  const std::string info = "/api/models/corvane-testbed/tiny-llama-GGUF";
  // A listing takes two requests: the repository's record for its revision, then the tree at that
  // revision. A fault on one of the two paths shows how that step fails.
  const std::string tree = info + "/tree/" + std::string(40, 'a');
  const std::string oid64(64, 'f');
  // A blank before the repo id is refused here, while a search query is trimmed. A bad status on
  // the first request, 500 as well as 404, reads "repo not found"; the same status on the tree
  // request is told without that prefix. A revision that is missing or no string has another text
  // than one that is a string of the wrong form.
  struct Case {
    std::string repo;
    std::string path;  // where the fault goes; empty: none
    testbed::model_hub::ApiFault fault;
    // The last tree keeps three of its eight rows. A name in capital .GGUF, a missing or 63-digit
    // digest, a negative size and a name without a quantisation drop out. The rest goes by size: 2
    // first, then the two of 5.
    std::string want;  // error text start, or "files:N"
  } cases[] = {
      {" corvane-testbed/tiny-llama-GGUF", "", {}, "not a valid huggingface repo id"},
      {"corvane-testbed/..", "", {}, "not a valid huggingface repo id"},
      {"corvane-testbed/none", "", {}, "repo not found: HTTP status 404 from " + host},
      {"corvane-testbed/tiny-llama-GGUF", info, {500, "{}"}, "repo not found: HTTP status 500 from " + host},
      {"corvane-testbed/tiny-llama-GGUF", info, {200, "<html>"}, "response body from " + host + " is not JSON"},
      {"corvane-testbed/tiny-llama-GGUF", info, {200, R"({"sha":7})"}, "hub returned no pinned revision"},
      {"corvane-testbed/tiny-llama-GGUF", info, {200, R"(["sha"])"}, "hub returned no pinned revision"},
      {"corvane-testbed/tiny-llama-GGUF", info, {200, R"({"sha":""})"}, "hub returned a malformed revision sha"},
      {"corvane-testbed/tiny-llama-GGUF", info, {200, R"({"sha":")" + std::string(40, 'g') + "\"}"},
       "hub returned a malformed revision sha"},
      {"corvane-testbed/tiny-llama-GGUF", tree, {500, "{}"}, "HTTP status 500 from " + host},
      {"corvane-testbed/tiny-llama-GGUF", tree, {200, R"({"files":[]})"}, "hub returned no file tree"},
      {"corvane-testbed/tiny-llama-GGUF", tree,
       {200, R"([{"path":"a-Q4_K_M.GGUF","size":1,"lfs":{"oid":")" + oid64 + R"("}},)"
             R"({"path":"b-Q4_K_M.gguf","size":1},)"
             R"({"path":"c-Q4_K_M.gguf","size":1,"lfs":{"oid":")" + std::string(63, 'f') + R"("}},)"
             R"({"path":"d-Q4_K_M.gguf","size":-1,"lfs":{"oid":")" + oid64 + R"("}},)"
             R"({"path":".gguf","size":1,"lfs":{"oid":")" + oid64 + R"("}},)"
             R"({"path":"e-q6_k.gguf","size":5,"lfs":{"oid":")" + oid64 + R"("}},)"
             R"({"path":"f-q8_0.gguf","size":2,"lfs":{"oid":")" + oid64 + R"("}},)"
             R"({"path":"g-q5_1.gguf","size":5,"lfs":{"oid":")" + oid64 + R"("}}])"},
       "files:f-q8_0.gguf,e-q6_k.gguf,g-q5_1.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " " + c.path + " " + c.fault.body);
    // Faults stay until they are cleared, and a case must not meet the one set before it.
    hub->clear_faults();
    if (!c.path.empty()) hub->set_fault(c.path, c.fault);
    auto got = call("hf_list_ggufs", json::serialize(json::object{{"repo", c.repo}}));
    if (c.want.starts_with("files:")) {
      ASSERT_TRUE(got.ok) << got.error;
      std::string names;
      for (const auto& f : got.value.at("files").as_array())
        names += (names.empty() ? "" : ",") + std::string(f.at("path").as_string());
      EXPECT_EQ("files:" + names, c.want);
    } else {
      EXPECT_TRUE(got.error.starts_with(c.want)) << got.error;
    }
  }
}

// ---- model requests

TEST_F(Catalogue, ModelRequestsAreCheckedThenForwarded) {
  start();
  auto hub = hub_with(json::array{});
  use_tracker(hub->base_url());
  const json::object good{{"hf_repo", "org/model-GGUF"},
                          {"hf_revision", std::string(40, 'A')},
                          {"artifact_path", "dir/model-Q4_K_M.gguf"},
                          {"artifact_sha256", std::string(64, 'e')},
                          {"artifact_bytes", 1234},
                          {"quant_method", "q4_k_m"},
                          {"quant_bits", 4},
                          {"display_name", "Model"},
                          {"extra", "not sent"}};
  // A copy of good with one member replaced. A null value takes the member out instead, so a
  // missing member can be tried in the same way.
  auto with = [&](std::string key, json::value v) {
    auto o = good;
    if (v.is_null()) {
      o.erase(key);
    } else {
      o[key] = std::move(v);
    }
    return json::value(std::move(o));
  };
  // 27 characters but 81 bytes. As a display name this is refused, so the limit on the name counts
  // bytes.
  const std::string euro27 = [] { std::string s; for (int i = 0; i < 27; ++i) s += "\u20ac"; return s; }();
  // Each entry breaks one rule: a number out of range or of the wrong type, a missing member, a
  // text that is empty, too long, too short or holds a character that is not allowed. The last two
  // are no objects at all, and the array is refused although its one element would pass.
  const json::value refused[] = {
      with("quant_bits", 9),          with("quant_bits", "4"),  with("quant_bits", 0),
      with("artifact_bytes", 0),      with("artifact_bytes", nullptr), with("artifact_bytes", -3),
      with("artifact_bytes", 1.5),    with("hf_revision", json::string(41, 'a')),
      with("hf_revision", json::string(40, 'z')), with("artifact_path", "a b.gguf"),
      with("artifact_path", json::string(201, 'a')), with("display_name", json::string(euro27)),
      with("quant_method", ""),       with("quant_method", json::string(25, 'm')),
      with("hf_repo", "../x"),        with("artifact_sha256", json::string(63, 'e')),
      json::array{good},              json::value("text"),
  };
  for (const auto& p : refused) {
    auto r = call("request_model", json::serialize(json::object{{"payload", p}}));
    // The text is the same for all of them, so the payload is printed to show which one went
    // through.
    EXPECT_EQ(r.error, "request payload failed validation") << json::serialize(p);
  }
  // The check comes before the log entry, so a refused payload leaves no trace in the log.
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("model.request"), std::string::npos);

  // The real hub: queued, then a request that already exists; members outside the eight are
  // not sent (the hub refuses unknown members).
  const auto valid = with("display_name", "Model");
  auto first = call("request_model", json::serialize(json::object{{"payload", valid}}));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.at("status"), json::value("queued"));
  auto again = call("request_model", json::serialize(json::object{{"payload", valid}}));
  // Asking again for the same model is a success with another status word, not an error.
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.at("status"), json::value("exists"));

  // Exactly the eight members in key order, unsigned; the hub's answer back as it is.
  auto scripted_hub = scripted({"/api/v1/catalog/requests"});
  use_tracker(scripted_hub->base_url());
  const std::string host = "127.0.0.1:" + std::to_string(scripted_hub->port());
  struct Case {
    std::uint16_t status;
    // Any JSON value is an answer, a bare 7 too. The body of the 409 is not shown: its error text
    // names the status and the host.
    std::string body;
    std::string want;  // the result as JSON, or the start of the error text
  } cases[] = {
      {200, "[1,2]", "[1,2]"},
      {200, "7", "7"},
      {409, R"({"error":"exists"})", "tracker rejected the request: HTTP status 409 from " + host},
      {200, "nope", "response body from " + host + " is not JSON"},
  };
  for (const auto& c : cases) {
    scripted_hub->reply("/api/v1/catalog/requests", {c.status, c.body});
    auto r = call("request_model", json::serialize(json::object{{"payload", valid}}));
    if (r.ok) {
      EXPECT_EQ(json::serialize(r.value), c.want);
    } else {
      EXPECT_TRUE(r.error.starts_with(c.want)) << r.error;
    }
  }
  // The four requests carried the same payload, so the first one stands for all.
  const auto sent = scripted_hub->requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body,
            R"({"artifact_bytes":1234,"artifact_path":"dir/model-Q4_K_M.gguf","artifact_sha256":")" +
                std::string(64, 'e') + R"(","display_name":"Model","hf_repo":"org/model-GGUF","hf_revision":")" +
                std::string(40, 'A') + R"(","quant_bits":4,"quant_method":"q4_k_m"})");
  EXPECT_FALSE(sent.has_authorization);
  // Unlike a search on the public model hub, this request names no user agent.
  EXPECT_FALSE(sent.header("user-agent"));
  EXPECT_EQ(sent.header("content-type"), std::optional<std::string>("application/json"));

  // Logged before the request, also when the hub is not there.
  const auto port = scripted_hub->port();
  // Destroying the server closes its port, which is why the number was read before.
  scripted_hub.reset();
  use_tracker("https://127.0.0.1:" + std::to_string(port));
  auto gone = call("request_model", json::serialize(json::object{{"payload", valid}}));
  EXPECT_TRUE(gone.error.starts_with("tracker unreachable: ")) << gone.error;
  std::size_t logged = 0;
  for (const auto& line : log_lines()) {
    if (line.find("model.request") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find("org/model-GGUF"), std::string::npos);
    EXPECT_NE(line.find("dir/model-Q4_K_M.gguf"), std::string::npos);
  }
  // Two requests to the real hub, four to the scripted one and one to the closed port make 7. The
  // refused payloads add none.
  EXPECT_EQ(logged, 7U);
}

}  // namespace
}  // namespace corvane_desktop::app::testing
