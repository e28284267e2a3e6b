/*
 * Tests how a model file gets from a hub into the data directory, by running real transfers
 * against a local ModelHub whose HubFile settings make it redirect, cut, stall, omit the length or
 * refuse ranges. A test builds a manifest that pins a digest and identity hashes, starts a hub
 * serving matching or altered bytes, and calls ensure() on the fixture, which runs the coroutine
 * and hands back its result. It then looks at four traces of the call: the file at the final path,
 * a leftover "model.part", the store row, and the requests the hub saw. Tests that loop over cases
 * share one data directory and store, so what one round leaves behind must be removed or ordered
 * so that it cannot satisfy the next.
 */
#include "corvane_node/artifact.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "corvane_node/test_support.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace art = corvane_node::artifact;
namespace cm = corvane_types::manifest;
using testbed::model_hub::HubFile;
using testbed::model_hub::ModelHub;

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepo = "tiny-org/tiny-model";
const std::string kZeros(64, '0');

// value() throws if the text is not a digest, so a malformed fixture hash stops the test at once
// instead of giving a misleading mismatch later.
corvane_types::Sha256Digest digest(const std::string& hex) {
  return corvane_types::Sha256Digest::parse(hex).value();
}

// Builds a manifest around the given artifacts and identity hashes, with the other fields fixed.
// value() throws when creation refuses the input, so a test that expects a refusal has to call
// create itself, as DotSegmentsNeverReachAnAddress does.
cm::ModelProfileManifest make_manifest(std::vector<cm::ArtifactHash> artifacts,
                                       const corvane_types::gguf::GgufIdentityHashes& id) {
  return cm::ModelProfileManifest::create(
             kRepo, corvane_types::HfRevision::parse(kRevision).value(), std::move(artifacts),
             digest(id.tokenizer_hash), digest(id.chat_template_hash), digest(id.architecture_hash),
             {"Q4_K_M", 4}, {"llama.cpp", "b1", digest(kZeros)}, 1, {})
      .value();
}

// What a correct download must reproduce: the served bytes, their whole-file digest, and the
// identity hashes derived from the metadata.
struct Model {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  corvane_types::gguf::GgufIdentityHashes id;
};

// Builds the model on first use and shares it between the tests of this process. The temporary
// file is removed last, because both the byte copy and the metadata reader need it on disk. The
// result is const; a test that wants other content changes its own copy of the bytes.
const Model& tiny() {
  static const Model model = [] {
    Model m;
    auto written = testbed::tiny_model::write_temp_model().value();
    std::ifstream in(written.path, std::ios::binary);
    m.bytes.assign(std::istreambuf_iterator<char>(in), {});
    m.sha256 = written.sha256;
    m.id = corvane_types::gguf::identity_hashes(
               corvane_types::gguf::read_metadata(written.path).value())
               .value();
    fs::remove(written.path);
    return m;
  }();
  return model;
}

// GoogleTest makes a new fixture object for each test, so loops inside one test share the
// directory and the store, while separate tests do not share these objects.
class ArtifactTest : public ::testing::Test {
 protected:
  // The directory has to exist before the database file can be created in it; create_directories
  // also succeeds when it is already there.
  void SetUp() override {
    fs::create_directories(dir.path());
    store = std::make_unique<art::LockedStore>(
        corvane_store::Store::open(dir.path() / "state.sqlite").value());
  }

  // The path must equal the one given to manifest(), since the manager builds the address from the
  // manifest; both default to "model.gguf". Tests change the returned copy before handing it to a
  // hub.
  HubFile hub_file(std::string path = "model.gguf") {
    HubFile f;
    f.repo = kRepo;
    f.revision = kRevision;
    f.path = std::move(path);
    f.bytes = tiny().bytes;
    return f;
  }

  // Pins the digest and identity of the unaltered tiny model, so a hub that serves other bytes
  // under this manifest must end in an error.
  cm::ModelProfileManifest manifest(std::string path = "model.gguf") {
    return make_manifest({{std::move(path), digest(tiny().sha256)}}, tiny().id);
  }

  // The limit becomes no_progress_limit; the cap for bodies without a length keeps its default.
  // Managers made here share one data directory, so the same manifest leads them to the same final
  // path.
  art::ArtifactManager manager(const ModelHub& hub,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return art::ArtifactManager(dir.path(), art::ArtifactOptions{hub.base_url(), limit});
  }

  // Runs one ensure_artifact call and returns its result. Progress reports are appended to `calls`
  // without clearing it first, so a caller reusing the vector must clear it; with null they are
  // dropped.
  std::expected<fs::path, art::ArtifactError> ensure(
      art::ArtifactManager& m, const cm::ModelProfileManifest& mf,
      std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>* calls = nullptr) {
    return io.run(
        m.ensure_artifact(mf, *store, [calls](std::uint64_t n, std::optional<std::uint64_t> t) {
          if (calls) calls->emplace_back(n, t);
        }));
  }

  // Looks the row up by the profile id derived from the manifest. value() unwraps only the store's
  // own result, so a failed lookup throws, while a missing row comes back as an empty optional.
  std::optional<corvane_store::ArtifactRecord> row(const cm::ModelProfileManifest& mf) {
    return store->store.get_artifact(mf.derive_profile_id()).value();
  }

  // The error_code form makes a missing directory yield an empty list instead of an exception.
  // Iteration order is unspecified, which does not matter here because callers expect one name or
  // none.
  std::vector<fs::path> files_in_profile_dir(const fs::path& final_path) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(final_path.parent_path(), ec)) {
      out.push_back(e.path().filename());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the runner, and the directory
  // holding its database goes last.
  corvane_node::testing::TempDir dir;
  platform::http::testsupport::IoRunner io;
  std::unique_ptr<art::LockedStore> store;
};

TEST(ArtifactNames, PathsAndFileNames) {
  const auto& id = tiny().id;
  const art::ArtifactManager m("/data");
  auto mf = make_manifest({{"sub dir/My Model (1).gguf", digest(kZeros)}}, id);
  const auto path = m.artifact_path(mf).value();
  std::string dir = mf.derive_profile_id();
  // The directory name is the profile id with each ":" turned into "_". The replacement keeps the
  // length, so the 69 checked below is also the length of the id.
  std::replace(dir.begin(), dir.end(), ':', '_');
  // "sub dir/" is dropped, and in "My Model (1).gguf" the two spaces and both brackets become one
  // "_" each, giving "My_Model__1_.gguf".
  EXPECT_EQ(path, fs::path("/data/models") / dir / "My_Model__1_.gguf");
  EXPECT_EQ(dir.size(), 69U);
  // Unlike the local name, the address keeps the artifact's whole path, with its directory, spaces
  // and brackets as they are.
  EXPECT_EQ(art::artifact_url(mf, "http://hub"),
            fmt::format("http://hub/{}/resolve/{}/sub dir/My Model (1).gguf", kRepo, kRevision));
  // The two bytes c3 a9 form one UTF-8 character and give one "_", so replacement goes by
  // character, not by byte.
  EXPECT_EQ(art::sanitize_file_name("caf\xc3\xa9.gguf"), "caf_.gguf");
  EXPECT_EQ(art::sanitize_file_name("a/b-c_d.e"), "a_b-c_d.e");
  // An empty name stays empty; the sanitizer supplies no substitute, so an empty last component
  // has to be refused by artifact_path, as the "dir/" case below shows.
  EXPECT_EQ(art::sanitize_file_name(""), "");

  struct Case {
    std::vector<cm::ArtifactHash> artifacts;
    std::string error;
  };
  const std::vector<Case> bad = {
      {{{"a.gguf", digest(kZeros)}, {"b.gguf", digest(kZeros)}},
       "unsupported manifest: exactly one artifact hash is required (multi-artifact profiles not "
       "supported yet)"},
      {{{"dir/", digest(kZeros)}}, "unsupported manifest: artifact path has no file name"},
      // Names that would resolve to the profile directory itself or to "models".
      {{{"x/..", digest(kZeros)}},
       "unsupported manifest: artifact file name would leave the profile directory"},
      {{{".", digest(kZeros)}},
       "unsupported manifest: artifact file name would leave the profile directory"},
  };
  for (const auto& c : bad) {
    // Each of these manifests can be created, otherwise make_manifest would throw; the refusal
    // comes from artifact_path.
    auto r = m.artifact_path(make_manifest(c.artifacts, id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(ArtifactTest, DownloadsVerifiesRecordsThenChecksInPlace) {
  struct Case {
    bool send_length;
    bool redirect;
  };
  // The first case announces the length and answers directly; the second has no length and goes
  // through a redirect.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.send_length);
    auto f = hub_file("weights/tiny.gguf");
    f.send_length = c.send_length;
    f.redirect = c.redirect;
    f.piece = 4096;
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    const auto mf = manifest("weights/tiny.gguf");
    const fs::path final_path = m.artifact_path(mf).value();
    // Both rounds use the same manifest and final path. Without this the second round would find
    // the first round's file, accept it in place and never ask its hub.
    fs::remove(final_path);

    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto r = ensure(m, mf, &calls);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, final_path);
    EXPECT_EQ(final_path.filename(), "tiny.gguf");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, tiny().bytes.size());
    // The declared total must be the same in each report: the full size when announced, otherwise
    // none, even at the end.
    for (const auto& [n, total] : calls) {
      EXPECT_EQ(total,
                c.send_length ? std::optional<std::uint64_t>(tiny().bytes.size()) : std::nullopt);
    }
    // The finished file is alone in the directory, so no partial file outlives a success.
    EXPECT_EQ(files_in_profile_dir(final_path), std::vector<fs::path>{"tiny.gguf"});
    auto record = row(mf);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "verified");
    EXPECT_EQ(record->bytes, static_cast<std::int64_t>(tiny().bytes.size()));
    EXPECT_EQ(record->sha256, tiny().sha256);
    EXPECT_EQ(record->path, final_path.string());

    // Present and right: checked in place, nothing fetched, no progress.
    calls.clear();
    // The second call must succeed without a report, and the hub's count must still be 1. That
    // also holds in the redirect round, where following the redirect does not add to the count.
    EXPECT_TRUE(ensure(m, mf, &calls));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(hub.requests(), 1U);
  }
}

TEST_F(ArtifactTest, LargeFilesArriveWholeAcrossManyReadsAndWrites) {
  // The tiny model padded past several MiB: the metadata reader stops after the header, so the
  // identity stays the tiny model's. Sizes on and off a MiB boundary.
  for (const std::size_t size : {std::size_t{8} << 20, (std::size_t{9} << 20) + 4097}) {
    SCOPED_TRACE(size);
    auto f = hub_file();
    f.bytes.resize(size, 0x5a);
    // The padding is otherwise uniform, so swapped blocks could leave the digest unchanged. One
    // different byte in the middle makes its position count.
    f.bytes[size / 2] = 0x01;
    const std::string sha = platform::codec::hex_encode(platform::crypto::sha256(f.bytes));
    const auto mf = make_manifest({{"model.gguf", digest(sha)}}, tiny().id);
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto r = ensure(m, mf, &calls);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(art::file_sha256(*r).value(), sha);
    EXPECT_EQ(fs::file_size(*r), size);
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) {
        // Counts must rise strictly: a repeated or falling value would mean that bytes were
        // reported twice or that the transfer began again.
        EXPECT_GT(calls[i].first, calls[i - 1].first);
      }
      EXPECT_EQ(calls[i].second, std::optional<std::uint64_t>(size));
    }
    EXPECT_EQ(calls.back().first, size);
    EXPECT_EQ(row(mf)->bytes, static_cast<std::int64_t>(size));
  }
}

TEST_F(ArtifactTest, FailedDownloadsKeepTheOldFileAndRecordNothing) {
  auto other = tiny().bytes;
  // Flipping the last byte keeps the length the same, so nothing but the digest can tell this body
  // from the right one.
  other.back() ^= 0xFF;
  const auto mf = manifest();

  struct Case {
    std::string name;
    std::function<void(HubFile&)> set;
    art::ArtifactError::Kind kind;
    bool partial_kept;  // a cut transfer leaves its bytes for the next call to go on from
  };
  const std::vector<Case> cases = {
      {"content differs", [&](HubFile& f) { f.bytes = other; },
       art::ArtifactError::Kind::Sha256Mismatch, false},
      {"connection closed mid-body", [](HubFile& f) { f.fail_after = 5000; },
       art::ArtifactError::Kind::Network, true},
      {"shorter body without length",
       [](HubFile& f) {
         // Without an announced length, a body that ends after 5000 bytes looks complete. The cut
         // shows only in the digest, so the error is Sha256Mismatch and the bytes are not kept,
         // whereas the same cut with a length is a Network error and can be resumed.
         f.send_length = false;
         f.fail_after = 5000;
       },
       art::ArtifactError::Kind::Sha256Mismatch, false},
      {"stalls mid-body", [](HubFile& f) { f.stall_after = 5000; },
       art::ArtifactError::Kind::Network, true},
      {"not found", [](HubFile& f) { f.status = 404; }, art::ArtifactError::Kind::Http, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = hub_file();
    f.piece = 1000;
    c.set(f);
    ModelHub hub(io.executor(), {f});
    // Long enough for a loaded machine to finish the short bodies; only the stall waits it out.
    auto m = manager(hub, std::chrono::milliseconds(2000));
    const fs::path final_path = m.artifact_path(mf).value();
    // The file in place does not match; it stays until a replacement has matched.
    fs::create_directories(final_path.parent_path());
    // An earlier case may have kept its partial file. Left here, it would turn this case's first
    // request into a resumed one and change what is being tested.
    fs::remove(final_path.parent_path() / "model.part");
    corvane_node::testing::write_text(final_path, "stale");

    auto r = ensure(m, mf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (c.kind == art::ArtifactError::Kind::Sha256Mismatch) {
      // The cause is a pointer, so it is checked for null before the digests are read. The
      // expected one is the manifest's and the other belongs to the bytes that arrived.
      ASSERT_NE(r.error().cause<art::DigestMismatch>(), nullptr);
      EXPECT_EQ(r.error().cause<art::DigestMismatch>()->expected, tiny().sha256);
      EXPECT_NE(r.error().cause<art::DigestMismatch>()->got, tiny().sha256);
    }
    EXPECT_EQ(corvane_node::testing::read_text(final_path), "stale");
    EXPECT_EQ(fs::exists(final_path.parent_path() / "model.part"), c.partial_kept);
    EXPECT_FALSE(row(mf));
  }
}

TEST_F(ArtifactTest, ADanglingLinkAtTheFinalPathCountsAsAbsent) {
  ModelHub hub(io.executor(), {hub_file()});
  auto m = manager(hub);
  const auto mf = manifest();
  const fs::path final_path = m.artifact_path(mf).value();
  fs::create_directories(final_path.parent_path());
  fs::create_symlink(dir.path() / "nowhere.gguf", final_path);

  auto r = ensure(m, mf);
  ASSERT_TRUE(r) << r.error().to_string();
  // symlink_status does not follow links, so this shows that the link itself was replaced by a
  // regular file. The next check shows that nothing was written through it to its target.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_path)));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.gguf"));
  EXPECT_EQ(hub.requests(), 1U);
  EXPECT_TRUE(row(mf));
}

TEST_F(ArtifactTest, ABodyWithoutLengthStopsAtTheCap) {
  auto f = hub_file();
  f.send_length = false;
  f.piece = 1000;
  ModelHub hub(io.executor(), {f});
  const auto mf = manifest();
  struct Case {
    std::uint64_t cap;
    bool passes;
  };
  // Half the file: the cap is met after some blocks are on disk, and is never resumed.
  for (const Case c : {Case{tiny().bytes.size() / 2, false}, Case{tiny().bytes.size() - 1, false},
                       Case{tiny().bytes.size(), true}}) {
    SCOPED_TRACE(c.cap);
    art::ArtifactOptions options{hub.base_url(), std::chrono::seconds(30)};
    options.max_unannounced_bytes = c.cap;
    art::ArtifactManager m(dir.path(), options);
    const fs::path final_path = m.artifact_path(mf).value();
    auto r = ensure(m, mf);
    if (c.passes) {
      ASSERT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), art::ArtifactError::make<art::ArtifactError::Kind::Network>(
                             fmt::format("download passed the size cap of {} bytes", c.cap)));
    // Neither a final nor a partial file may remain, unlike after a cut transfer.
    EXPECT_TRUE(files_in_profile_dir(final_path).empty());
    EXPECT_FALSE(row(mf));
  }
}

// A cut transfer goes on with a byte range: within the call, and in the next call from what the
// last one kept. A server without ranges, or a kept file that is not a prefix, starts over.
TEST_F(ArtifactTest, InterruptedDownloadsResumeWithARange) {
  const auto size = tiny().bytes.size();
  // Gives one entry per request, in order, with an empty string for a request that had no range
  // header.
  auto ranges_of = [](const ModelHub& hub) {
    std::vector<std::string> out;
    for (const auto& r : hub.seen()) {
      std::string range;
      for (const auto& [k, v] : r.headers)
        if (k == "range") range = v;
      out.push_back(range);
    }
    return out;
  };
  const auto mf = manifest();
  {
    SCOPED_TRACE("cut once, resumed in the same call");
    auto f = hub_file();
    f.piece = 1000;
    // The first transfer is cut after 100000 bytes, which are offsets 0 to 99999, so the next
    // request starts at 100000.
    f.fail_after = 100000;
    f.fail_count = 1;
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto r = ensure(m, mf, &calls);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ranges_of(hub), (std::vector<std::string>{"", "bytes=100000-"}));
    ASSERT_FALSE(calls.empty());
    // After a resume both numbers still describe the whole file, not just the part fetched by the
    // second request.
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t(size), std::optional<std::uint64_t>(size)));
    EXPECT_EQ(row(mf)->sha256, tiny().sha256);
    // Removes the finished file with its directory, so that the next block has to download again.
    fs::remove_all(r->parent_path());
  }
  {
    SCOPED_TRACE("every transfer of the first call cut, the next call goes on");
    auto f = hub_file();
    f.piece = 1000;
    f.fail_after = 20000;
    // One call makes four transfers before it gives up, so all of them must be cut for it to fail.
    // Each adds 20000 bytes, leaving 80000 on disk, and the second call's first request starts
    // there. A change in the number of tries has to be matched here.
    f.fail_count = 4;
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    auto first = ensure(m, mf);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), art::ArtifactError::Kind::Network);
    const auto partial = m.artifact_path(mf).value().parent_path() / "model.part";
    EXPECT_EQ(fs::file_size(partial), 80000U);
    auto second = ensure(m, mf);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(ranges_of(hub), (std::vector<std::string>{"", "bytes=20000-", "bytes=40000-",
                                                        "bytes=60000-", "bytes=80000-"}));
    EXPECT_FALSE(fs::exists(partial));
    fs::remove_all(second->parent_path());
  }
  {
    SCOPED_TRACE("no ranges: the whole file again");
    auto f = hub_file();
    f.piece = 1000;
    f.fail_after = 50000;
    f.fail_count = 1;
    // The range is still asked for, but the hub answers with the whole file. The 50000 kept bytes
    // must then be dropped, not added to: the last count is the file size, not the size plus
    // 50000.
    f.ranges = false;
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto r = ensure(m, mf, &calls);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ranges_of(hub), (std::vector<std::string>{"", "bytes=50000-"}));
    EXPECT_EQ(calls.back().first, size);
    fs::remove_all(r->parent_path());
  }
  {
    SCOPED_TRACE("kept bytes that are not the file's: one whole transfer more");
    auto f = hub_file();
    ModelHub hub(io.executor(), {f});
    auto m = manager(hub);
    const auto final_path = m.artifact_path(mf).value();
    fs::create_directories(final_path.parent_path());
    // The manager cannot tell from the length that these 1000 bytes are wrong, so it first asks
    // for the rest from offset 1000. The joined file fails the digest, and a request without a
    // range then fetches everything.
    corvane_node::testing::write_text(final_path.parent_path() / "model.part",
                                      std::string(1000, 'z'));
    auto r = ensure(m, mf);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ranges_of(hub), (std::vector<std::string>{"bytes=1000-", ""}));
    EXPECT_EQ(art::file_sha256(*r).value(), tiny().sha256);
  }
}

TEST_F(ArtifactTest, DotSegmentsNeverReachAnAddress) {
  ModelHub hub(io.executor(), {hub_file()});
  auto m = manager(hub);
  const auto id = tiny().id;
  // Returns create's result without unwrapping it, since refusing the manifest at that stage is
  // also an accepted outcome.
  auto with = [&](std::string repo, std::string path) {
    return cm::ModelProfileManifest::create(
               std::move(repo), corvane_types::HfRevision::parse(kRevision).value(),
               {{std::move(path), digest(tiny().sha256)}}, digest(id.tokenizer_hash),
               digest(id.chat_template_hash), digest(id.architecture_hash), {"Q4_K_M", 4},
               {"llama.cpp", "b1", digest(kZeros)}, 1, {});
  };
  int reached = 0;
  for (auto [repo, path] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "model.gguf"}, {"tiny-org/..", "model.gguf"}, {"tiny-org/.", "model.gguf"},
           {kRepo, "../../x/model.gguf"}, {kRepo, "a/./model.gguf"}}) {
    SCOPED_TRACE(repo + " " + path);
    auto mf = with(repo, path);
    if (!mf) continue;  // refused already when the manifest was read
    ++reached;
    auto r = ensure(m, *mf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), art::ArtifactError::Kind::UnsupportedManifest);
  }
  // Guards against an empty pass: if creation refused nearly all the pairs, the manager's own
  // check would hardly be exercised. At least three of the five must get that far.
  EXPECT_GE(reached, 3);
  EXPECT_TRUE(hub.seen().empty());
}

TEST_F(ArtifactTest, HttpErrorKeepsTheFirst200Characters) {
  auto f = hub_file();
  f.status = 404;
  // The body changes from x to y at character 300, and the error must hold exactly the first 200,
  // all x. Comparing whole errors also checks the status.
  f.error_body = std::string(300, 'x') + std::string(200, 'y');
  ModelHub hub(io.executor(), {f});
  auto m = manager(hub);
  auto r = ensure(m, manifest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            art::ArtifactError::make<art::ArtifactError::Kind::Http>(404, std::string(200, 'x')));
  EXPECT_FALSE(fs::exists(m.artifact_path(manifest()).value().parent_path() / "model.part"));
}

TEST_F(ArtifactTest, SlowDownloadThatKeepsProgressingIsNotCutOff) {
  auto f = hub_file();
  // Makes about ten pieces. With 300 ms between them the body takes roughly 2.7 to 3 seconds,
  // longer than the 2 second limit set below, though each wait is far shorter.
  f.piece = tiny().bytes.size() / 10 + 1;
  f.pace = std::chrono::milliseconds(300);
  ModelHub hub(io.executor(), {f});
  // The whole body takes longer than the limit; no single pause does. The margin per pause is
  // wide because a loaded sanitizer build can take most of a second to answer the request.
  auto m = manager(hub, std::chrono::milliseconds(2000));
  auto r = ensure(m, manifest());
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST_F(ArtifactTest, IdentityFailuresKeepTheFileAndRecordNothing) {
  ModelHub hub(io.executor(), {hub_file()});
  auto m = manager(hub);
  auto id = tiny().id;
  // Only the tokenizer hash is wrong. The file's digest still matches, so the download is put in
  // place and the failure comes from the identity check that follows.
  id.tokenizer_hash = kZeros;
  const auto mf = make_manifest({{"model.gguf", digest(tiny().sha256)}}, id);
  const std::string expected = fmt::format(
      "gguf identity verification failed: re-derived (\"{}\", \"{}\", \"{}\") != manifest "
      "(\"{}\", \"{}\", \"{}\")",
      tiny().id.tokenizer_hash, tiny().id.chat_template_hash, tiny().id.architecture_hash, kZeros,
      tiny().id.chat_template_hash, tiny().id.architecture_hash);
  // The first call downloads and the second finds the file already there; both must give the same
  // error, so an earlier failure does not make a file acceptable.
  for (int call = 0; call < 2; ++call) {
    auto r = ensure(m, mf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), expected);
  }
  EXPECT_EQ(hub.requests(), 1U);  // the second call re-checked the file in place
  EXPECT_TRUE(fs::exists(m.artifact_path(mf).value()));
  EXPECT_FALSE(row(mf));

  // Right digest, not a GGUF file.
  const std::string text = "plain text, not a model";
  const auto plain = make_manifest(
      {{"notes.gguf", digest(platform::codec::hex_encode(platform::crypto::sha256(text)))}},
      tiny().id);
  const auto plain_path = m.artifact_path(plain).value();
  fs::create_directories(plain_path.parent_path());
  // Written by hand with the digest its manifest pins, so the file passes the digest check in
  // place and the metadata reader is what refuses it.
  corvane_node::testing::write_text(plain_path, text);
  auto r = ensure(m, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "gguf identity verification failed: not a GGUF file (bad magic)");
}

TEST_F(ArtifactTest, OverlappingCallsForOneProfileTakeTurns) {
  auto f = hub_file();
  f.piece = 2048;
  f.pace = std::chrono::milliseconds(5);
  ModelHub hub(io.executor(), {f});
  // Two managers are used because turns are taken per profile directory across the process; a lock
  // held inside one manager would not make the other wait.
  auto first = manager(hub);
  auto second = manager(hub);
  const auto mf = manifest();
  using namespace boost::asio::experimental::awaitable_operators;
  // The lambda is kept in a named variable because a coroutine lambda reads its captures from the
  // lambda object, which must therefore live until the coroutine ends.
  auto both =
      [&]() -> boost::asio::awaitable<std::tuple<std::expected<fs::path, art::ArtifactError>,
                                                 std::expected<fs::path, art::ArtifactError>>> {
    auto a = first.ensure_artifact(mf, *store, art::Progress());
    auto b = second.ensure_artifact(mf, *store, art::Progress());
    // The && operator runs both calls concurrently and yields both results as a tuple. It cancels
    // the other side only on an exception; an error returned in an expected lets both finish.
    auto joined = std::move(a) && std::move(b);
    co_return co_await std::move(joined);
  };
  auto [a, b] = io.run(both());
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  // One download; the later call found the finished file and checked it in place.
  EXPECT_EQ(hub.requests(), 1U);
  EXPECT_EQ(files_in_profile_dir(*a), std::vector<fs::path>{"model.gguf"});
}

}  // namespace
