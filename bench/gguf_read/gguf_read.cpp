// GGUF metadata: read_metadata plus identity_hashes on a tiny model and on one with a 32k-token
// vocabulary, each against one plain sequential read of the same file in the same run. The two
// halves are also timed apart, and against the floor no implementation can go below: SHA-256
// over the canonical texts that are hashed (built here the slow way, through JSON values).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/benchmark_init.hpp"
#include "bench/common/recording_reporter.hpp"
#include "corvane_types/canonical.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/crypto/digest.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace gguf = corvane_types::gguf;
namespace tm = testbed::tiny_model;

constexpr std::size_t kVocab32k = 32'768;

// The tiny model's own tokenizer followed by generated pieces up to 32k tokens.
tm::Options vocab_32k_options() {
  tm::Options o;
  o.omit_keys = {"llama.vocab_size", "tokenizer.ggml.tokens", "tokenizer.ggml.scores",
                 "tokenizer.ggml.token_type"};
  o.extra_metadata = [](tm::GgufBuilder& b) {
    const tm::Vocab& base = tm::vocab(tm::Tokenizer::spm);
    std::vector<std::string> tokens = base.tokens;
    std::vector<float> scores = base.scores;
    std::vector<std::int32_t> types = base.token_types;
    for (std::size_t i = tokens.size(); i < kVocab32k; ++i) {
      tokens.push_back(fmt::format("\xe2\x96\x81piece{}", i));
      scores.push_back(-static_cast<float>(i));
      types.push_back(1);
    }
    b.add_u32("llama.vocab_size", static_cast<std::uint32_t>(tokens.size()));
    b.add_str_array("tokenizer.ggml.tokens", tokens);
    b.add_f32_array("tokenizer.ggml.scores", scores);
    b.add_i32_array("tokenizer.ggml.token_type", types);
  };
  return o;
}

struct Model {
  std::string label;
  tm::TempModel file;
  gguf::Metadata metadata;
  std::vector<std::uint8_t> hashed;  // the canonical tokenizer and architecture texts, the template
  gguf::GgufIdentityHashes hashes;
};

// The bytes identity_hashes runs through SHA-256: the canonical JSON of the two objects, then
// the chat template; their digests are checked against identity_hashes before anything is timed.
std::expected<std::vector<std::uint8_t>, std::string> hashed_texts(
    const gguf::Metadata& map, const gguf::GgufIdentityHashes& want) {
  const auto t = corvane_types::canonical::canonical_json(gguf::tokenizer_object(map).value());
  const auto a = corvane_types::canonical::canonical_json(gguf::architecture_object(map).value());
  if (!t || !a || gguf::hex_sha256(*t) != want.tokenizer_hash ||
      gguf::hex_sha256(*a) != want.architecture_hash) {
    return std::unexpected(std::string("identity_hashes differ from the canonical writer's"));
  }
  const std::string chat = gguf::get_str(map, "tokenizer.chat_template").value();
  std::vector<std::uint8_t> out(*t);
  out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), chat.begin(), chat.end());
  return out;
}

std::vector<Model>& models() {
  static std::vector<Model> all;
  return all;
}

void plain_read(benchmark::State& state, const Model* model) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(model->file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      total += static_cast<std::uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(model->file.size()) * state.iterations());
}

void metadata_and_hashes(benchmark::State& state, const Model* model) {
  for (auto _ : state) {
    auto metadata = gguf::read_metadata(model->file.path());
    if (!metadata) {
      state.SkipWithError(metadata.error().to_string().c_str());
      return;
    }
    auto hashes = gguf::identity_hashes(*metadata);
    if (!hashes) {
      state.SkipWithError(hashes.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(hashes->tokenizer_hash.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(model->file.size()) * state.iterations());
}

void metadata_only(benchmark::State& state, const Model* model) {
  for (auto _ : state) {
    auto metadata = gguf::read_metadata(model->file.path());
    benchmark::DoNotOptimize(metadata.has_value());
  }
}

void hashes_only(benchmark::State& state, const Model* model) {
  for (auto _ : state) {
    auto hashes = gguf::identity_hashes(model->metadata);
    benchmark::DoNotOptimize(hashes.has_value());
  }
}

// Three digests over the hashed bytes, as identity_hashes makes them.
void sha256_floor(benchmark::State& state, const Model* model) {
  for (auto _ : state) {
    platform::crypto::Sha256 h;
    h.update(model->hashed);
    auto d = h.finish();
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(model->hashed.size()) * state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (auto [label, options] : {std::pair{std::string("tiny"), tm::Options{}},
                                std::pair{std::string("vocab32k"), vocab_32k_options()}}) {
    auto file = tm::TempModel::create(options);
    if (!file) {
      fmt::print(stderr, "model {}: {}\n", label, file.error());
      return 1;
    }
    auto metadata = gguf::read_metadata(file->path());
    auto hashes = metadata ? gguf::identity_hashes(*metadata)
                           : std::expected<gguf::GgufIdentityHashes, gguf::GgufError>(
                                 std::unexpected(metadata.error()));
    if (!hashes) {
      fmt::print(stderr, "model {}: {}\n", label, hashes.error().to_string());
      return 1;
    }
    auto hashed = hashed_texts(*metadata, *hashes);
    if (!hashed) {
      fmt::print(stderr, "model {}: {}\n", label, hashed.error());
      return 1;
    }
    models().push_back(Model{label, std::move(*file), std::move(*metadata), std::move(*hashed),
                             std::move(*hashes)});
  }
  for (const Model& m : models()) {
    benchmark::RegisterBenchmark(("plain_read/" + m.label).c_str(), plain_read, &m);
    benchmark::RegisterBenchmark(("read_metadata+identity_hashes/" + m.label).c_str(),
                                 metadata_and_hashes, &m);
    benchmark::RegisterBenchmark(("read_metadata/" + m.label).c_str(), metadata_only, &m);
    benchmark::RegisterBenchmark(("identity_hashes/" + m.label).c_str(), hashes_only, &m);
    benchmark::RegisterBenchmark(("sha256_floor/" + m.label).c_str(), sha256_floor, &m);
  }
  bench::initialize_benchmarks(argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const Model& m : models()) {
    const auto plain = reporter.time_of("plain_read/" + m.label);
    const auto gguf = reporter.time_of("read_metadata+identity_hashes/" + m.label);
    if (!plain || !gguf) continue;  // filtered out or failed
    const double ratio = *gguf / *plain;
    fmt::print(
        "gguf {} ({} bytes): read_metadata+identity_hashes / plain read = {:.2f} (target <= 7)\n",
        m.label, m.file.size(), ratio);
    const auto metadata = reporter.time_of("read_metadata/" + m.label);
    const auto hashes = reporter.time_of("identity_hashes/" + m.label);
    if (metadata && hashes) {
      fmt::print(
          "gguf {}: split, each / plain read: read_metadata {:.2f}, identity_hashes {:.2f}\n",
          m.label, *metadata / *plain, *hashes / *plain);
    }
    const auto floor = reporter.time_of("sha256_floor/" + m.label);
    if (floor) {
      // The file has to be read and those bytes hashed whatever the parsing costs.
      const double least = 1.0 + *floor / *plain;
      fmt::print(
          "gguf {}: SHA-256 of the {} hashed bytes alone / plain read = {:.2f}; floor (plain read "
          "+ that SHA-256) {:.2f}: parsing and canonical writing take {:.2f} plain reads",
          m.label, m.hashed.size(), *floor / *plain, least, ratio - least);
      // On a CPU without SHA instructions the hash alone can be over the target.
      if (least < 7.0) {
        fmt::print(" of the {:.2f} the target leaves them\n", 7.0 - least);
      } else {
        fmt::print("; the floor alone is over the target: it cannot be met on this CPU\n");
      }
      if (metadata && hashes) {
        // What each half adds to its own share of the floor.
        fmt::print(
            "gguf {}: beyond the floor, each / plain read: read_metadata beyond one plain read "
            "{:.2f}, identity_hashes beyond its SHA-256 {:.2f}\n",
            m.label, *metadata / *plain - 1.0, (*hashes - *floor) / *plain);
      }
    }
  }
  return 0;
}
