/*
 * Checks the generated GGUF models against a second reader written here, so a mistake in the
 * writer is not hidden by sharing its code. parse walks the bytes once from front to back with a
 * Cursor and returns a Parsed, which the tests then query through get and nbytes. The tests go
 * from layout and metadata to the two tokenizers, the effect of the seed, the spread of the
 * weights, the options and the files on disk. The last one also runs the command line tool, so
 * that must already be built under CORVANE_BINARY_DIR.
 */
#include "testbed/tiny_model/tiny_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <variant>

namespace testbed::tiny_model {
namespace {

// An independent reading of what the writer produced: every pair and every tensor description.
struct Parsed {
  using Value =
      std::variant<std::uint64_t, std::int64_t, float, bool, std::string, std::vector<std::string>,
                   std::vector<std::int64_t>, std::vector<float>>;
  // The offset counts from data_start, not from the beginning of the file.
  struct Tensor {
    std::vector<std::uint64_t> ne;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
  };
  // The type code is kept beside the value because Value widens: a one-byte and an eight-byte
  // unsigned number both end up as uint64, and only the code tells them apart. A key that occurs
  // twice keeps its last value here, while kv_order lists both.
  std::map<std::string, std::pair<std::uint32_t, Value>> kv;
  std::vector<std::string> kv_order;
  std::vector<std::pair<std::string, Tensor>> tensors;
  std::size_t data_start = 0;
};

// Reads forward only and holds a reference, so the byte vector must outlive it. Input that ends
// too early or has an unhandled type throws, which gtest reports as a failure of the running test.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::uint8_t>& b) : b_(b) {}
  std::uint64_t le(int n) {
    if (at_ + n > b_.size()) throw std::runtime_error("short");
    std::uint64_t v = 0;
    // Little-endian: starting at the highest byte, each step shifts the earlier ones up, so 47 47
    // 55 46 becomes 0x46554747.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b_[at_ + i];
    at_ += n;
    return v;
  }
  std::string str() {
    const auto n = le(8);
    // Compares with the bytes that remain instead of adding n to at_, since a huge length could
    // wrap that sum around.
    if (n > b_.size() - at_) throw std::runtime_error("short string");
    std::string s(b_.begin() + static_cast<std::ptrdiff_t>(at_),
                  b_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return s;
  }
  // Codes 0, 2, 4 and 10 are unsigned numbers of 1, 2, 4 and 8 bytes and all come back as uint64,
  // so callers ask get for that type whatever the stored width.
  Parsed::Value scalar(std::uint32_t type) {
    switch (type) {
      case 0:
      case 2:
      case 4:
      case 10:
        return le(type == 0 ? 1 : type == 2 ? 2 : type == 4 ? 4 : 8);
      case 5:
        // Going through int32 first extends the sign: FF FF FF FF becomes -1 and not 4294967295.
        return static_cast<std::int64_t>(static_cast<std::int32_t>(le(4)));
      case 6:
        return std::bit_cast<float>(static_cast<std::uint32_t>(le(4)));
      case 7:
        return le(1) != 0;
      case 8:
        return str();
      default:
        // Without a known width there is no way to find the start of the next pair, so parsing has
        // to stop.
        throw std::runtime_error(fmt::format("type {}", type));
    }
  }
  // An array (type 9) holds its element type, a 64-bit count and then the bare elements. Only
  // string, int32 and float elements are handled; arrays inside arrays are not.
  Parsed::Value value(std::uint32_t type) {
    if (type != 9) return scalar(type);
    const auto et = static_cast<std::uint32_t>(le(4));
    const auto n = le(8);
    if (et == 8) {
      std::vector<std::string> v;
      for (std::uint64_t i = 0; i < n; ++i) v.push_back(str());
      return v;
    }
    if (et == 5) {
      std::vector<std::int64_t> v;
      for (std::uint64_t i = 0; i < n; ++i) v.push_back(std::get<std::int64_t>(scalar(5)));
      return v;
    }
    if (et == 6) {
      std::vector<float> v;
      for (std::uint64_t i = 0; i < n; ++i) v.push_back(std::get<float>(scalar(6)));
      return v;
    }
    throw std::runtime_error("array type");
  }
  std::size_t at() const { return at_; }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t at_ = 0;
};

// The reads must follow the file's order exactly: magic, version, tensor count before pair count,
// then the pairs, then the tensor descriptions. Nothing is skipped or sought, so one wrong width
// shifts everything after it.
Parsed parse(const std::vector<std::uint8_t>& bytes) {
  Cursor c(bytes);
  Parsed p;
  if (c.le(4) != 0x46554747) throw std::runtime_error("magic");
  if (c.le(4) != 3) throw std::runtime_error("version");
  const auto n_tensors = c.le(8);
  const auto n_kv = c.le(8);
  for (std::uint64_t i = 0; i < n_kv; ++i) {
    auto key = c.str();
    const auto type = static_cast<std::uint32_t>(c.le(4));
    p.kv_order.push_back(key);
    p.kv[key] = {type, c.value(type)};
  }
  for (std::uint64_t i = 0; i < n_tensors; ++i) {
    auto name = c.str();
    Parsed::Tensor t;
    const auto dims = c.le(4);
    for (std::uint64_t d = 0; d < dims; ++d) t.ne.push_back(c.le(8));
    t.type = static_cast<std::uint32_t>(c.le(4));
    t.offset = c.le(8);
    p.tensors.emplace_back(std::move(name), std::move(t));
  }
  // Tensor data begins at the next multiple of 32: a position of 100 gives 131 / 32 * 32 = 128,
  // and 96 stays 96. The 32 is fixed here and agrees with the general.alignment value the metadata
  // test expects.
  p.data_start = (c.at() + 31) / 32 * 32;
  return p;
}

// A file that cannot be opened gives an empty vector, so a comparison with the built bytes fails
// instead of throwing.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Type 0 takes four bytes per element and anything else counts as two, which covers the F32 and
// F16 tensors used here. A {64, 32} tensor of type 1 has 2 * 64 * 32 = 4096 bytes. Padding is not
// included.
std::uint64_t nbytes(const Parsed::Tensor& t) {
  std::uint64_t n = t.type == 0 ? 4 : 2;
  for (auto d : t.ne) n *= d;
  return n;
}

// Throws if the key is missing or holds another alternative of Value, so a call also checks
// presence and kind. The reference points into p, which must stay alive while it is used.
template <typename T>
const T& get(const Parsed& p, const std::string& key) {
  return std::get<T>(p.kv.at(key).second);
}

struct Variant {
  Tokenizer tokenizer;
  Weights weights;
};

// Adds nothing to the gtest base; it only lets each TEST_P below run once per Variant.
class TinyModelFile : public ::testing::TestWithParam<Variant> {};

TEST_P(TinyModelFile, HasTheTensorsTheEngineChecksAtTheirShapesAndAlignedOffsets) {
  const Options o{.tokenizer = GetParam().tokenizer, .weights = GetParam().weights};
  const auto bytes = build(o);
  const auto p = parse(bytes);
  const std::uint64_t v = vocab(o.tokenizer).tokens.size();
  const std::uint32_t matrix_type = o.weights == Weights::f16 ? 1 : 0;

  // The order is part of the check, because the loop below compares by index. The matrices' first
  // dimension is the input width.
  std::vector<std::tuple<std::string, std::vector<std::uint64_t>, std::uint32_t>> want = {
      {"token_embd.weight", {64, v}, matrix_type},
      {"output_norm.weight", {64}, 0},
      {"output.weight", {64, v}, matrix_type},
  };
  for (int i = 0; i < 2; ++i) {
    const auto b = fmt::format("blk.{}.", i);
    want.push_back({b + "attn_norm.weight", {64}, 0});
    want.push_back({b + "attn_q.weight", {64, 64}, matrix_type});
    // Keys and values are half as wide as queries: 64 / 4 heads is 16 per head, times 2 key-value
    // heads is 32.
    want.push_back({b + "attn_k.weight", {64, 32}, matrix_type});
    want.push_back({b + "attn_v.weight", {64, 32}, matrix_type});
    want.push_back({b + "attn_output.weight", {64, 64}, matrix_type});
    want.push_back({b + "ffn_norm.weight", {64}, 0});
    want.push_back({b + "ffn_gate.weight", {64, 128}, matrix_type});
    want.push_back({b + "ffn_up.weight", {64, 128}, matrix_type});
    want.push_back({b + "ffn_down.weight", {128, 64}, matrix_type});
  }
  // Must stop the test on a mismatch, since the loop indexes p.tensors by positions in want.
  ASSERT_EQ(p.tensors.size(), want.size());
  std::uint64_t expected_offset = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [name, t] = p.tensors[i];
    EXPECT_EQ(name, std::get<0>(want[i]));
    EXPECT_EQ(t.ne, std::get<1>(want[i])) << name;
    EXPECT_EQ(t.type, std::get<2>(want[i])) << name;
    EXPECT_EQ(t.offset, expected_offset) << name;
    // Each tensor starts where the previous one ends, rounded up to 32. A norm takes 64 * 4 = 256
    // bytes, already a multiple, so the next offset is 256 higher.
    expected_offset += (nbytes(t) + 31) / 32 * 32;
  }
  EXPECT_EQ(p.data_start % 32, 0u);
  // The padding after the last tensor belongs to the file, and nothing may follow it.
  EXPECT_EQ(bytes.size(), p.data_start + expected_offset);
  // A few hundred KiB.
  EXPECT_LT(bytes.size(), o.weights == Weights::f16 ? 300u * 1024 : 600u * 1024);
  EXPECT_GT(bytes.size(), 200u * 1024);
}

TEST_P(TinyModelFile, CarriesTheMetadataTheEngineAndTheIdentityCheckNeed) {
  const Options o{.tokenizer = GetParam().tokenizer, .weights = GetParam().weights};
  const auto p = parse(build(o));
  const auto& v = vocab(o.tokenizer);
  // These must be stored with type code 4 (uint32), which the loop checks apart from the value
  // because the parser widens them. The rope dimension count is the width of one head, 64 / 4 =
  // 16.
  const std::map<std::string, std::uint64_t> u32s = {
      {"general.alignment", 32},
      {"general.file_type", o.weights == Weights::f16 ? 1 : 0},
      {"llama.vocab_size", v.tokens.size()},
      {"llama.context_length", 2048},
      {"llama.embedding_length", 64},
      {"llama.block_count", 2},
      {"llama.feed_forward_length", 128},
      {"llama.attention.head_count", 4},
      {"llama.attention.head_count_kv", 2},
      {"llama.rope.dimension_count", 16},
      {"tokenizer.ggml.bos_token_id", v.bos},
      {"tokenizer.ggml.eos_token_id", v.eos},
  };
  for (const auto& [key, want] : u32s) {
    ASSERT_TRUE(p.kv.contains(key)) << key;
    EXPECT_EQ(p.kv.at(key).first, 4u) << key;
    EXPECT_EQ(get<std::uint64_t>(p, key), want) << key;
  }
  EXPECT_EQ(p.kv_order.front(), "general.architecture");
  EXPECT_EQ(get<std::string>(p, "general.architecture"), "llama");
  EXPECT_EQ(get<float>(p, "llama.attention.layer_norm_rms_epsilon"), 1e-5f);
  EXPECT_EQ(get<float>(p, "llama.rope.freq_base"), 10000.0f);
  EXPECT_EQ(get<std::string>(p, "tokenizer.ggml.model"), v.model);
  EXPECT_EQ(get<std::string>(p, "tokenizer.ggml.pre"), "default");
  EXPECT_EQ(get<std::string>(p, "tokenizer.chat_template"), kChatTemplate);
  EXPECT_EQ(get<bool>(p, "tokenizer.ggml.add_bos_token"), v.add_bos);
  EXPECT_EQ(get<bool>(p, "tokenizer.ggml.add_eos_token"), false);
  EXPECT_EQ(get<std::vector<std::string>>(p, "tokenizer.ggml.tokens"), v.tokens);
  // For spm the expected list is empty, yet the key must still be there, because get throws when
  // it is missing.
  EXPECT_EQ(get<std::vector<std::string>>(p, "tokenizer.ggml.merges"), v.merges);
  const auto& types = get<std::vector<std::int64_t>>(p, "tokenizer.ggml.token_type");
  ASSERT_EQ(types.size(), v.tokens.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], v.token_types[i]);
  if (v.model == "llama") {
    EXPECT_EQ(get<std::vector<float>>(p, "tokenizer.ggml.scores").size(), v.tokens.size());
    EXPECT_EQ(get<std::uint64_t>(p, "tokenizer.ggml.unknown_token_id"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, TinyModelFile,
    ::testing::Values(Variant{Tokenizer::spm, Weights::f16}, Variant{Tokenizer::spm, Weights::f32},
                      Variant{Tokenizer::bpe, Weights::f16}, Variant{Tokenizer::bpe, Weights::f32}),
    [](const auto& p) {
      // gtest needs a distinct name of letters, digits and underscores for each variant; this
      // gives names such as spm_f16.
      return fmt::format("{}_{}", p.param.tokenizer == Tokenizer::spm ? "spm" : "bpe",
                         p.param.weights == Weights::f16 ? "f16" : "f32");
    });

TEST(TinyModelVocab, SentencepieceHasControlBytesAndChatTokensAtFixedIds) {
  const auto& v = vocab(Tokenizer::spm);
  EXPECT_EQ(v.model, "llama");
  EXPECT_EQ(v.tokens[0], "<unk>");
  EXPECT_EQ(v.token_types[0], 2);
  EXPECT_EQ(v.bos, 1u);
  EXPECT_EQ(v.tokens[v.bos], "<s>");
  EXPECT_EQ(v.eos, 2u);
  EXPECT_EQ(v.tokens[v.eos], "</s>");
  // With ids 0 to 2 taken by the tokens above, byte pieces counted from id 3 put byte 10 at 3 + 10
  // = 13.
  EXPECT_EQ(v.tokens[13], "<0x0A>");  // the engine's line-feed token
  EXPECT_EQ(v.token_types[13], 6);
  EXPECT_EQ(v.tokens[v.im_start], "<|im_start|>");
  EXPECT_EQ(v.tokens[v.im_end], "<|im_end|>");
  for (auto id : {v.bos, v.eos, v.im_start, v.im_end}) EXPECT_EQ(v.token_types[id], 3);
  EXPECT_EQ(v.eog, (std::vector<std::uint32_t>{v.eos, v.im_end}));
  EXPECT_TRUE(v.add_bos);
  EXPECT_GT(v.tokens.size(), 400u);
  // The three leading bytes are U+2581, the mark sentencepiece uses for a space before a word.
  EXPECT_TRUE(std::find(v.tokens.begin(), v.tokens.end(), "\xe2\x96\x81hello") != v.tokens.end());
  // Normal pieces score strictly lower the later they come.
  float last = 1.0f;
  for (std::size_t i = 0; i < v.tokens.size(); ++i) {
    // Control, unknown and byte tokens are left out of the ordering, so their scores may be
    // anything.
    if (v.token_types[i] != 1) continue;
    EXPECT_LT(v.scores[i], last) << i;
    last = v.scores[i];
  }
}

TEST(TinyModelVocab, ByteLevelBpeMergesOnlyJoinTokensIntoTokens) {
  const auto& v = vocab(Tokenizer::bpe);
  EXPECT_EQ(v.model, "gpt2");
  // The first 256 ids equal the byte values, but the text differs for bytes without a printable
  // form: they are numbered upwards from U+0100 in byte order. Bytes 0 to 32 and 127 to 160 make
  // 33 + 34 = 67 of them, so 0xad comes next at 0x100 + 67 = 0x143.
  EXPECT_EQ(v.tokens[' '], "\xc4\xa0");  // U+0120
  EXPECT_EQ(v.tokens['A'], "A");
  EXPECT_EQ(v.tokens[0], "\xc4\x80");     // U+0100
  EXPECT_EQ(v.tokens[0xad], "\xc5\x83");  // soft hyphen is the 68th remapped byte: U+0143
  EXPECT_EQ(v.tokens[v.eos], "<|endoftext|>");
  EXPECT_EQ(v.bos, v.eos);
  EXPECT_FALSE(v.add_bos);
  EXPECT_EQ(v.tokens[v.im_end], "<|im_end|>");
  ASSERT_FALSE(v.merges.empty());
  std::set<std::string> tokens(v.tokens.begin(), v.tokens.end());
  // Equal sizes mean that no token text occurs twice.
  EXPECT_EQ(tokens.size(), v.tokens.size());
  EXPECT_TRUE(tokens.contains("\xc4\xa0hello"));
  for (const auto& m : v.merges) {
    const auto sp = m.find(' ');
    ASSERT_NE(sp, std::string::npos) << m;
    // Exactly one space keeps the split into left and right unambiguous; a space inside a token is
    // written as U+0120.
    EXPECT_EQ(m.find(' ', sp + 1), std::string::npos) << m;
    const auto left = m.substr(0, sp);
    const auto right = m.substr(sp + 1);
    EXPECT_TRUE(tokens.contains(left)) << m;
    EXPECT_TRUE(tokens.contains(right)) << m;
    EXPECT_TRUE(tokens.contains(left + right)) << m;
  }
  // 256 byte tokens, one new token per merge, and three special ones: end of text, im_start and
  // im_end.
  EXPECT_EQ(v.tokens.size(), 256 + v.merges.size() + 3);
}

TEST(TinyModelSeed, SameSeedSameBytesOtherSeedOtherWeightsSameTokenizer) {
  for (auto tok : {Tokenizer::spm, Tokenizer::bpe}) {
    const auto a = build({.seed = 5, .tokenizer = tok});
    EXPECT_EQ(a, build({.seed = 5, .tokenizer = tok}));
    const auto b = build({.seed = 6, .tokenizer = tok});
    // The comparisons below index both files with the same positions, so unequal sizes must stop
    // the test.
    ASSERT_EQ(a.size(), b.size());
    const auto data = parse(a).data_start;
    // Everything before the tensor data (metadata, tokenizer, tensor descriptions) is shared.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(data), b.begin()));
    std::size_t differing = 0;
    for (std::size_t i = data; i < a.size(); ++i) differing += a[i] != b[i];
    // Half is enough and all would be too many: the norms are one under any seed, and some random
    // bytes coincide by chance.
    EXPECT_GT(differing, (a.size() - data) / 2);
  }
}

TEST(TinyModelSeed, DefaultModelIsPinned) {
  // Other tests and the testbed rely on the default model never changing by accident.
  const auto m = TempModel::create();
  ASSERT_TRUE(m) << m.error();
  // The hash covers the whole file, so a change to the default options, the vocabulary, the key
  // order or the random sequence shows up here. Only change it together with an intended change of
  // the default model.
  EXPECT_EQ(m->sha256(), "dca96c810e104e2730289a9694f8ee2aca3917acf6446f3905992cdab1d462ff");
}

TEST(TinyModelWeights, NormsAreOneAndMatricesHaveTheRequestedScale) {
  const auto bytes = build({.seed = 3, .weights = Weights::f32});
  const auto p = parse(bytes);
  for (const auto& [name, t] : p.tensors) {
    const auto* at = bytes.data() + p.data_start + t.offset;
    const std::size_t n = nbytes(t) / 4;
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      float x;
      // Copied out because the position inside a byte vector need not be suitably aligned for a
      // float.
      std::memcpy(&x, at + 4 * i, 4);
      sum += x;
      sq += double(x) * x;
    }
    if (t.ne.size() == 1) {
      // A sum of n and a sum of squares of n together leave no spread around one, so each value
      // must be exactly 1.
      EXPECT_EQ(sum, static_cast<double>(n)) << name;
      EXPECT_EQ(sq, static_cast<double>(n)) << name;
      continue;
    }
    // Matrices other than the embedding are scaled down by the root of their input width: 0.5 /
    // sqrt(64) = 0.0625, and for ffn_down 0.5 / sqrt(128), about 0.044.
    const double want = name == "token_embd.weight" ? 0.5 : 0.5 / std::sqrt(double(t.ne[0]));
    const double mean = sum / n;
    const double sd = std::sqrt(sq / n - mean * mean);
    // The smallest matrix has 64 * 32 = 2048 values, so its mean strays by roughly 2 % of the
    // deviation; 10 % leaves room, and the fixed seed keeps the result the same on each run.
    EXPECT_NEAR(mean, 0.0, want * 0.1) << name;
    EXPECT_NEAR(sd, want, want * 0.1) << name;
  }
}

TEST(TinyModelOptions, OmittedKeysAndExtraPairsAndOverrides) {
  const Options o{.rope_freq_base = 5000.0f,
                  .chat_template = "chatml",
                  .omit_keys = {"tokenizer.ggml.merges", "general.name"},
                  .extra_metadata = [](GgufBuilder& b) { b.add_i32("tokenizer.ggml.pad", -1); }};
  const auto p = parse(build(o));
  EXPECT_FALSE(p.kv.contains("tokenizer.ggml.merges"));
  EXPECT_FALSE(p.kv.contains("general.name"));
  // Extra pairs come after the regular ones, so this key must be last. Its -1 also exercises the
  // signed path of the parser.
  EXPECT_EQ(p.kv_order.back(), "tokenizer.ggml.pad");
  EXPECT_EQ(get<std::int64_t>(p, "tokenizer.ggml.pad"), -1);
  EXPECT_EQ(get<float>(p, "llama.rope.freq_base"), 5000.0f);
  EXPECT_EQ(get<std::string>(p, "tokenizer.chat_template"), "chatml");
}

TEST(TinyModelFiles, WrittenFilesHoldTheBuiltBytesAndTempModelsCleanUp) {
  const Options o{.seed = 9, .tokenizer = Tokenizer::bpe};
  const auto bytes = build(o);
  // Declared outside the block so the path can be checked once the models are gone.
  std::filesystem::path path;
  {
    auto m = TempModel::create(o);
    ASSERT_TRUE(m) << m.error();
    path = m->path();
    EXPECT_EQ(path.extension(), ".gguf");
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(m->size(), bytes.size());
    EXPECT_EQ(m->sha256().size(), 64u);
    auto other = TempModel::create(o);
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
    EXPECT_EQ(other->sha256(), m->sha256());
    // The move clears the path in the source, so only the new owner removes the file at the end of
    // the block.
    TempModel moved = std::move(*m);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // The process id keeps test runs that overlap from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("tiny-model-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto target = dir / "model.gguf";
  const auto w = write_model(target, o);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->path, target);
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  // A missing parent directory is reported as an error and not created.
  EXPECT_FALSE(write_model(dir / "missing" / "model.gguf", o));

  // The command line writes the same file.
  const auto cli_out = dir / "cli.gguf";
  // The seed and tokenizer must match the options in o, or the byte comparison fails. The quotes
  // keep paths with spaces in one piece.
  const auto cmd =
      fmt::format("'{}/testbed/tiny_model/tiny-model' --seed 9 --bpe -o '{}' >/dev/null",
                  CORVANE_BINARY_DIR, cli_out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(cli_out), bytes);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace testbed::tiny_model
