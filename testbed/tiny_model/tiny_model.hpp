#pragma once
// Tiny llama-architecture GGUF v3 models with seeded random weights, for tests and the testbed.
// The same options always give the same bytes; another seed gives other weights under the same
// tokenizer, so two engines with one seed agree token for token and with two seeds they do not.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/tiny_model/gguf_writer.hpp"

namespace testbed::tiny_model {

enum class Tokenizer {
  spm,  // "llama": sentencepiece pieces with byte fallback
  bpe,  // "gpt2": byte-level BPE with merges
};

enum class Weights {
  f16,  // matrices in F16, norms in F32 (about 270 KiB)
  f32,  // everything in F32 (about 520 KiB)
};

// ChatML, which the engine recognises without a template engine.
inline constexpr std::string_view kChatTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Every tiny model has this shape.
struct Shape {
  std::uint32_t context_length = 2048;
  std::uint32_t embedding_length = 64;
  std::uint32_t feed_forward_length = 128;
  std::uint32_t block_count = 2;
  std::uint32_t head_count = 4;
  std::uint32_t head_count_kv = 2;
  float rms_epsilon = 1e-5f;
};
inline constexpr Shape kShape{};

struct Options {
  std::uint64_t seed = 1;
  Tokenizer tokenizer = Tokenizer::spm;
  Weights weights = Weights::f16;
  float init_std = 0.5f;
  float rope_freq_base = 10000.0f;
  std::string chat_template = std::string(kChatTemplate);
  // Metadata keys left out of the file (for tests of missing keys).
  std::vector<std::string> omit_keys{};
  // Called after the regular metadata is added, to append more pairs (a key added twice is
  // written twice).
  std::function<void(GgufBuilder&)> extra_metadata{};
};

// The tokenizer of a variant; independent of the seed.
struct Vocab {
  std::string model;  // "llama" or "gpt2"
  std::vector<std::string> tokens;
  std::vector<std::int32_t> token_types;  // 1 normal, 2 unknown, 3 control, 6 byte
  std::vector<float> scores;              // empty for bpe
  std::vector<std::string> merges;        // empty for spm
  std::uint32_t bos = 0;
  std::uint32_t eos = 0;
  std::uint32_t im_start = 0;
  std::uint32_t im_end = 0;
  std::vector<std::uint32_t> eog;  // end-of-generation ids: eos and im_end
  bool add_bos = false;
};
const Vocab& vocab(Tokenizer tokenizer);

// The file's bytes.
std::vector<std::uint8_t> build(const Options& options = {});

struct WrittenModel {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex of the file's bytes
  std::uint64_t size = 0;
};

// Writes the model to `path` (through a sibling temporary file and a rename).
std::expected<WrittenModel, std::string> write_model(const std::filesystem::path& path,
                                                     const Options& options = {});

// Writes the model to a new uniquely named file in the temporary directory; the caller owns it.
std::expected<WrittenModel, std::string> write_temp_model(const Options& options = {});

// A model file in the temporary directory, removed when this goes away.
class TempModel {
 public:
  static std::expected<TempModel, std::string> create(const Options& options = {});
  TempModel(TempModel&& other) noexcept : model_(std::move(other.model_)) {
    other.model_.path.clear();
  }
  TempModel& operator=(TempModel&& other) noexcept;
  TempModel(const TempModel&) = delete;
  TempModel& operator=(const TempModel&) = delete;
  ~TempModel();

  const std::filesystem::path& path() const { return model_.path; }
  const std::string& sha256() const { return model_.sha256; }
  std::uint64_t size() const { return model_.size; }

 private:
  explicit TempModel(WrittenModel m) : model_(std::move(m)) {}
  WrittenModel model_;
};

}  // namespace testbed::tiny_model
