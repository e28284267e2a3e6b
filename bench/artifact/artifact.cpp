// Download and verification of a 256 MiB model file from the loopback model hub, against
// `curl -o` of the same address plus `sha256sum` of the written file, in the same run.
#include "corvane_node/artifact.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace fs = std::filesystem;
namespace art = corvane_node::artifact;
namespace cm = corvane_types::manifest;
using Clock = std::chrono::steady_clock;

int main() {
  // The template argument makes the product a size_t. A full run gives 256 * 1024 * 1024 =
  // 268,435,456 bytes, a short run 8,388,608.
  const std::size_t kSize = bench::full_or_short<std::size_t>(256U, 8U) * 1024U * 1024U;
  // The process id in the name keeps two runs on one machine out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("corvane-bench-artifact-{}", ::getpid());
  fs::create_directories(dir);
  // A tiny model followed by padding: the metadata reader stops after the header, so the file
  // still carries the tiny model's identity.
  std::vector<std::uint8_t> bytes = testbed::tiny_model::build();
  const fs::path probe = dir / "probe.gguf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // read_metadata opens the path.
  std::ofstream(probe, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const auto id =
      corvane_types::gguf::identity_hashes(corvane_types::gguf::read_metadata(probe).value())
          .value();
  bytes.resize(kSize, 0x5a);
  // Taken after the resize: the manifest's file digest has to cover the padding too, since the hub
  // serves the padded bytes.
  const std::string digest = platform::codec::hex_encode(platform::crypto::sha256(bytes));
  auto d = [](const std::string& s) { return corvane_types::Sha256Digest::parse(s).value(); };
  const std::string revision(40, 'c');
  const auto manifest = cm::ModelProfileManifest::create(
                            "bench/model", corvane_types::HfRevision::parse(revision).value(),
                            {{"model.gguf", d(digest)}}, d(id.tokenizer_hash),
                            d(id.chat_template_hash), d(id.architecture_hash), {"Q4_K_M", 4},
                            {"llama.cpp", "b1", d(std::string(64, '0'))}, 1, {})
                            .value();

  // Declared before the hub, so it is destroyed after it and the hub's executor outlives the hub.
  platform::http::testsupport::IoRunner io;
  testbed::model_hub::HubFile file;
  file.repo = "bench/model";
  file.revision = revision;
  file.path = "model.gguf";
  file.bytes = bytes;
  bytes.clear();
  // clear() alone keeps the capacity; this asks for the memory back, as `file` has its own copy by
  // now.
  bytes.shrink_to_fit();
  testbed::model_hub::ModelHub hub(io.executor(), {file});
  const std::string url = art::artifact_url(manifest, hub.base_url());

  // Baseline.
  const fs::path plain = dir / "plain.gguf";
  const auto b0 = Clock::now();
  // The && makes the command fail if either tool does. The printed hash is dropped: the baseline
  // pays for hashing but compares nothing.
  const std::string cmd = fmt::format("curl -s -o '{}' '{}' && sha256sum '{}' > /dev/null",
                                      plain.string(), url, plain.string());
  if (std::system(cmd.c_str()) != 0) {
    fmt::print("baseline failed\n");
    return 1;
  }
  const double base_s = std::chrono::duration<double>(Clock::now() - b0).count();
  // The hub alone, for reading the numbers: how fast the stand-in serves.
  const auto c0 = Clock::now();
  const std::string fetch = fmt::format("curl -s -o /dev/null '{}'", url);
  if (std::system(fetch.c_str()) != 0) {
    fmt::print("baseline failed\n");
    return 1;
  }
  const double fetch_s = std::chrono::duration<double>(Clock::now() - c0).count();

  // Opened before the clock starts, so creating the database is not counted as download time.
  art::LockedStore store(corvane_store::Store::open(dir / "state.sqlite").value());
  art::ArtifactManager manager(dir, art::ArtifactOptions{hub.base_url()});
  const auto t0 = Clock::now();
  // The baseline's curl fetched this same file, so both sides move and hash the same number of
  // bytes.
  auto r = io.run(manager.ensure_artifact(manifest, store, {}));
  const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    fmt::print("download failed: {}\n", r.error().to_string());
    return 1;
  }
  // Decimal megabytes: 268,435,456 bytes count as 268.4 MB, not 256.
  const double mb = static_cast<double>(kSize) / 1e6;
  // The ratio is baseline time over ours, so above 1 means ours is faster: 2.0 s against 1.6 s
  // prints 1.25.
  fmt::print(
      "artifact download+verify: {:.1f} MB/s; curl -o + sha256sum: {:.1f} MB/s; ratio {:.2f}\n",
      mb / ours_s, mb / base_s, base_s / ours_s);
  fmt::print("(curl -o /dev/null alone: {:.1f} MB/s)\n", mb / fetch_s);
  std::error_code ignored;
  // The error_code overload does not throw on a filesystem error, so a failed cleanup cannot spoil
  // a finished measurement.
  fs::remove_all(dir, ignored);
  return 0;
}
