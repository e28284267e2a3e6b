/*
 * Builds a complete small llama model in memory and puts it on disk. The chosen vocabulary and the
 * fixed shape drive everything: build() writes the metadata, then fills each tensor from random
 * numbers derived from the seed and the tensor's name, so equal options without a metadata
 * callback give equal bytes. The file writers store those bytes under a unique name first, and the
 * hash they return is taken from memory, not read back. TempModel owns such a file and deletes it
 * when it goes away.
 */
#include "testbed/tiny_model/tiny_model.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace testbed::tiny_model {
namespace {

// Token types as the engine numbers them.
constexpr std::int32_t kNormal = 1;
constexpr std::int32_t kUnknown = 2;
constexpr std::int32_t kControl = 3;
constexpr std::int32_t kByte = 6;

constexpr std::string_view kSpace = "\xe2\x96\x81";  // U+2581, the sentencepiece word marker

constexpr std::array<std::string_view, 30> kWords = {
    "the", "and", "you",  "hello", "world", "model", "token", "chat", "peer", "node",
    "yes", "no",  "is",   "it",    "to",    "of",    "in",    "that", "what", "how",
    "are", "can", "test", "one",   "two",   "three", "four",  "five", "time", "day"};

constexpr std::array<std::string_view, 32> kBigrams = {
    "th", "he", "in", "er", "an", "re", "on", "at", "en", "nd", "ti", "es", "or", "te", "ed", "is",
    "it", "al", "ar", "st", "to", "nt", "ng", "se", "ha", "as", "ou", "le", "ve", "co", "me", "de"};

// Covers code points up to U+FFFF, three bytes at most. For example 0x120 splits into 0xc4 0xa0.
std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// GPT-2's byte-level alphabet: printable Latin-1 bytes stand for themselves, the other 68 bytes
// take U+0100 upwards in byte order.
std::array<std::string, 256> byte_symbols() {
  std::array<std::string, 256> out;
  std::uint32_t next = 0x100;
  for (std::uint32_t b = 0; b < 256; ++b) {
    // The excluded bytes are 0 to 32, 127 to 160 and 173, which is 33 + 34 + 1 = 68.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    // next moves on only when a byte is remapped, so the replacements stay consecutive; space,
    // byte 32, becomes U+0120.
    out[b] = utf8(printable ? b : next++);
  }
  return out;
}

// Appends tokens and their types in step, so an index into either vector is the token id. It
// remembers every text added, which lets overlapping word prefixes be offered more than once.
class VocabBuilder {
 public:
  explicit VocabBuilder(Vocab& v) : v_(v) {}
  // Appends without looking for a duplicate, so a repeated text would get a second id; use add_new
  // where overlap is possible.
  std::uint32_t add(std::string text, std::int32_t type) {
    seen_.insert(text);
    v_.tokens.push_back(std::move(text));
    v_.token_types.push_back(type);
    return static_cast<std::uint32_t>(v_.tokens.size() - 1);
  }
  bool add_new(std::string text, std::int32_t type) {
    if (seen_.contains(text)) return false;
    add(std::move(text), type);
    return true;
  }

 private:
  Vocab& v_;
  std::set<std::string> seen_;
};

// The order of the add calls fixes the ids: <unk> is 0, the byte tokens take 3 to 258 and the
// ordinary pieces start at 261. Inserting anything earlier shifts all that follow, and
// add_metadata relies on <unk> being 0.
Vocab make_spm() {
  Vocab v;
  v.model = "llama";
  VocabBuilder b(v);
  b.add("<unk>", kUnknown);
  v.bos = b.add("<s>", kControl);
  v.eos = b.add("</s>", kControl);
  for (int i = 0; i < 256; ++i) b.add(fmt::format("<0x{:02X}>", i), kByte);
  v.im_start = b.add("<|im_start|>", kControl);
  v.im_end = b.add("<|im_end|>", kControl);
  b.add(std::string(kSpace), kNormal);
  for (char c = 0x21; c < 0x7f; ++c) b.add(std::string(1, c), kNormal);
  for (char c = 'a'; c <= 'z'; ++c) b.add_new(std::string(kSpace) + c, kNormal);
  // Every prefix of a word piece, so the merges can reach the whole word.
  for (auto w : kWords) {
    // Prefixes shared between words are stored once: "token" comes before "to" in the list, so
    // "to" adds nothing.
    for (std::size_t n = 1; n <= w.size(); ++n) {
      b.add_new(std::string(kSpace) + std::string(w.substr(0, n)), kNormal);
    }
  }
  for (auto bg : kBigrams) b.add_new(std::string(bg), kNormal);
  // Control and byte tokens score 0; normal pieces score lower the later they come.
  float score = 0.0f;
  // Has to run after the last add, so that there is one score per token. The word marker gets -1,
  // "!" gets -2 and so on; sentencepiece merging prefers the higher score, so earlier pieces win.
  for (auto type : v.token_types) v.scores.push_back(type == kNormal ? (score -= 1.0f) : 0.0f);
  v.eog = {v.eos, v.im_end};
  v.add_bos = true;
  return v;
}

Vocab make_bpe() {
  Vocab v;
  v.model = "gpt2";
  VocabBuilder b(v);
  const auto symbols = byte_symbols();
  // Added first and in byte order, so the id of a single-byte token equals the byte's value.
  for (const auto& s : symbols) b.add(s, kNormal);
  // Each word is merged left to right, one symbol at a time, every intermediate being a token.
  const std::string space = symbols[' '];
  // For "the" with a leading space this records the merges "Ġ t", "Ġt h" and "Ġth e", where Ġ is
  // the space symbol. The order of the list is the merge priority. The words must be non-empty
  // printable ASCII, whose symbols are the characters themselves.
  auto merge_chain = [&](std::string_view word, bool leading_space) {
    std::string cur = leading_space ? space : std::string(1, word[0]);
    for (std::size_t i = leading_space ? 0 : 1; i < word.size(); ++i) {
      const std::string next(1, word[i]);
      // A text already present came from the same split, since the last symbol is always the one
      // joined on, so its merge is listed already.
      if (b.add_new(cur + next, kNormal)) v.merges.push_back(cur + " " + next);
      cur += next;
    }
  };
  for (auto w : kWords) merge_chain(w, true);
  for (auto w : {"the", "hello", "you", "is"}) merge_chain(w, false);
  // One token serves as both start and end of text. No scores are filled in for this variant, and
  // add_metadata then leaves that key out.
  v.eos = v.bos = b.add("<|endoftext|>", kControl);
  v.im_start = b.add("<|im_start|>", kControl);
  v.im_end = b.add("<|im_end|>", kControl);
  v.eog = {v.eos, v.im_end};
  v.add_bos = false;
  return v;
}

// xoshiro256** seeded through splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  // splitmix advances seed through a reference, so the four words differ. Members are initialised
  // in declaration order; reordering a_ to d_ would change the generated weights.
  explicit Rng(std::uint64_t seed)
      : a_(splitmix(seed)), b_(splitmix(seed)), c_(splitmix(seed)), d_(splitmix(seed)) {}
  std::uint64_t next() {
    const std::uint64_t result = rotl(b_ * 5, 7) * 9;
    // Taken before b_ is changed below; the update steps depend on each other's results and cannot
    // be reordered.
    const std::uint64_t t = b_ << 17;
    c_ ^= a_;
    d_ ^= b_;
    b_ ^= c_;
    a_ ^= d_;
    c_ ^= t;
    d_ = rotl(d_, 45);
    return result;
  }
  // Approximately N(0, 1): the sum of twelve 16-bit uniforms (three draws), which needs no libm
  // and so gives the same bits on every platform.
  double normal() {
    std::uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t r = next();
      sum += (r & 0xffff) + ((r >> 16) & 0xffff) + ((r >> 32) & 0xffff) + (r >> 48);
    }
    // Adding 6 moves each of the twelve integers to the middle of its step, which centres the
    // result on zero. The sum of twelve uniforms has mean 6 and variance 1; results stay strictly
    // between -6 and 6.
    return (static_cast<double>(sum) + 6.0) * 0x1.0p-16 - 6.0;
  }

 private:
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // k must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t a_, b_, c_, d_;
};

// Each tensor draws from its own stream, so its values depend only on the seed and its name.
std::uint64_t stream_seed(std::uint64_t seed, std::string_view name) {
  // An FNV-1a hash of the name, mixed into the seed, so adding or reordering tensors leaves the
  // values of the others alone.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return seed ^ h;
}

// Little-endian element bytes.
std::vector<std::uint8_t> encode(const std::vector<float>& values, TensorType type) {
  const std::size_t width = type == TensorType::f16 ? 2 : 4;
  std::vector<std::uint8_t> out(values.size() * width);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Both widths go through one 32-bit value: 1.0 as F16 is 0x3c00 and is stored as 00 3c.
    const std::uint32_t bits = type == TensorType::f16 ? float_to_half(values[i])
                                                       : std::bit_cast<std::uint32_t>(values[i]);
    for (std::size_t k = 0; k < width; ++k)
      out[i * width + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return out;
}

// Adds tensors with generated contents to the builder. It keeps references, so the builder and the
// options must outlive it.
class TensorMaker {
 public:
  TensorMaker(GgufBuilder& b, const Options& o) : b_(b), o_(o) {}

  // Norm weights are all ones and stay F32 whichever matrix type is chosen; they draw no random
  // numbers.
  void norm(const std::string& name, std::uint64_t n) {
    b_.add_tensor(name, {n}, TensorType::f32, encode(std::vector<float>(n, 1.0f), TensorType::f32));
  }
  // ne0 is the input width; matrices are scaled by 1/sqrt(fan-in), the embedding table is not.
  void matrix(const std::string& name, std::uint64_t ne0, std::uint64_t ne1, bool scaled = true) {
    Rng rng(stream_seed(o_.seed, name));
    // An input width of 64 with init_std 0.5 gives 0.5 / 8 = 0.0625, which keeps the size of a
    // layer's output from growing with its width.
    const double scale = o_.init_std / (scaled ? std::sqrt(static_cast<double>(ne0)) : 1.0);
    std::vector<float> v(ne0 * ne1);
    for (auto& x : v) x = static_cast<float>(rng.normal() * scale);
    const auto type = o_.weights == Weights::f16 ? TensorType::f16 : TensorType::f32;
    b_.add_tensor(name, {ne0, ne1}, type, encode(v, type));
  }

 private:
  GgufBuilder& b_;
  const Options& o_;
};

// Skips the keys a test asked to leave out.
class Metadata {
 public:
  Metadata(GgufBuilder& b, const std::vector<std::string>& omit) : b_(b), omit_(omit) {}
  template <typename F>
  void put(std::string_view key, F&& add) {
    // An omitted key never reaches the builder, so it is not counted in the header either.
    if (std::find(omit_.begin(), omit_.end(), key) == omit_.end()) add(b_, key);
  }

 private:
  GgufBuilder& b_;
  const std::vector<std::string>& omit_;
};

// Each small lambda below wraps a value in a callback that put() runs at once, or drops if the key
// is omitted.
void add_metadata(GgufBuilder& gb, const Options& o, const Vocab& v) {
  const auto& s = kShape;
  const auto u32 = [](std::uint32_t x) {
    return [x](GgufBuilder& b, std::string_view k) { b.add_u32(k, x); };
  };
  const auto f32 = [](float x) {
    return [x](GgufBuilder& b, std::string_view k) { b.add_f32(k, x); };
  };
  const auto str = [](std::string_view x) {
    return [x](GgufBuilder& b, std::string_view k) { b.add_str(k, x); };
  };
  const auto strs = [](const std::vector<std::string>& x) {
    // Holds the vector by reference, so it must be given one that outlives the put() call, as the
    // vocabulary's members do.
    return [&x](GgufBuilder& b, std::string_view k) { b.add_str_array(k, x); };
  };
  const auto boolean = [](bool x) {
    return [x](GgufBuilder& b, std::string_view k) { b.add_bool(k, x); };
  };
  Metadata m(gb, o.omit_keys);
  m.put("general.architecture", str("llama"));
  m.put("general.name", str("tiny-model"));
  // Must equal the alignment given to GgufBuilder in build(), since readers locate tensor data
  // with it.
  m.put("general.alignment", u32(32));
  m.put("general.file_type", u32(o.weights == Weights::f16 ? 1 : 0));
  m.put("llama.vocab_size", u32(static_cast<std::uint32_t>(v.tokens.size())));
  m.put("llama.context_length", u32(s.context_length));
  m.put("llama.embedding_length", u32(s.embedding_length));
  m.put("llama.block_count", u32(s.block_count));
  m.put("llama.feed_forward_length", u32(s.feed_forward_length));
  m.put("llama.attention.head_count", u32(s.head_count));
  m.put("llama.attention.head_count_kv", u32(s.head_count_kv));
  m.put("llama.attention.layer_norm_rms_epsilon", f32(s.rms_epsilon));
  // Rotary encoding works on one attention head, so this is the width of a head, not of the whole
  // embedding.
  m.put("llama.rope.dimension_count", u32(s.embedding_length / s.head_count));
  m.put("llama.rope.freq_base", f32(o.rope_freq_base));
  m.put("tokenizer.ggml.model", str(v.model));
  m.put("tokenizer.ggml.pre", str("default"));
  m.put("tokenizer.ggml.tokens", strs(v.tokens));
  if (!v.scores.empty()) {
    m.put("tokenizer.ggml.scores",
          [&](GgufBuilder& b, std::string_view k) { b.add_f32_array(k, v.scores); });
  }
  m.put("tokenizer.ggml.token_type",
        [&](GgufBuilder& b, std::string_view k) { b.add_i32_array(k, v.token_types); });
  // Written for both variants (empty for sentencepiece) so every tiny model has the full
  // tokenizer identity.
  m.put("tokenizer.ggml.merges", strs(v.merges));
  m.put("tokenizer.ggml.bos_token_id", u32(v.bos));
  m.put("tokenizer.ggml.eos_token_id", u32(v.eos));
  if (v.model == "llama") m.put("tokenizer.ggml.unknown_token_id", u32(0));
  m.put("tokenizer.ggml.add_bos_token", boolean(v.add_bos));
  m.put("tokenizer.ggml.add_eos_token", boolean(false));
  m.put("tokenizer.chat_template", str(o.chat_template));
  // Runs last and writes straight to the builder, past the omit list, so a caller can leave out a
  // key here and supply its own version of it.
  if (o.extra_metadata) o.extra_metadata(gb);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the data, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes into a file made from a mkstemps template and closes it; removes it on failure.
std::expected<std::filesystem::path, std::string> write_unique(
    std::string tmpl, int suffix_len, std::span<const std::uint8_t> bytes) {
  // Replaces the six X characters inside tmpl, which from here on holds the real path; suffix_len
  // counts the characters after them that must stay.
  const int fd = ::mkstemps(tmpl.data(), suffix_len);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", tmpl, std::strerror(errno)));
  // A model file is no secret: readable like any other download.
  std::expected<void, std::string> written;
  // mkstemps creates the file for its owner alone. From here each step runs only if the previous
  // ones succeeded, so the first error is the one kept.
  if (::fchmod(fd, 0644) != 0) written = std::unexpected(std::string(std::strerror(errno)));
  if (written) written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor even after a failure, but lets a close error count only when nothing
  // failed before.
  if (::close(fd) != 0 && written) written = std::unexpected(std::string(std::strerror(errno)));
  if (!written) {
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("write {}: {}", tmpl, written.error()));
  }
  return std::filesystem::path(tmpl);
}

}  // namespace

// Both vocabularies are built on the first call, whichever is asked for, and then shared
// unchanged; the reference stays valid until the program's statics are destroyed.
const Vocab& vocab(Tokenizer tokenizer) {
  static const Vocab spm = make_spm();
  static const Vocab bpe = make_bpe();
  return tokenizer == Tokenizer::spm ? spm : bpe;
}

std::vector<std::uint8_t> build(const Options& o) {
  const auto& v = vocab(o.tokenizer);
  const auto& s = kShape;
  const std::uint64_t e = s.embedding_length;
  const std::uint64_t n_vocab = v.tokens.size();
  // Key and value matrices cover only the key/value heads: a width of 64 with 4 heads, 2 of them
  // key/value, gives 64 / 4 * 2 = 32.
  const std::uint64_t kv = e / s.head_count * s.head_count_kv;
  const std::uint64_t ff = s.feed_forward_length;

  GgufBuilder gb(32);
  add_metadata(gb, o, v);
  TensorMaker t(gb, o);
  t.matrix("token_embd.weight", e, n_vocab, false);
  t.norm("output_norm.weight", e);
  t.matrix("output.weight", e, n_vocab);
  for (std::uint32_t i = 0; i < s.block_count; ++i) {
    const auto p = fmt::format("blk.{}.", i);
    t.norm(p + "attn_norm.weight", e);
    t.matrix(p + "attn_q.weight", e, e);
    t.matrix(p + "attn_k.weight", e, kv);
    t.matrix(p + "attn_v.weight", e, kv);
    t.matrix(p + "attn_output.weight", e, e);
    t.norm(p + "ffn_norm.weight", e);
    t.matrix(p + "ffn_gate.weight", e, ff);
    t.matrix(p + "ffn_up.weight", e, ff);
    // The only matrix that maps back from the feed-forward width, so its dimensions are swapped
    // and its scale follows ff.
    t.matrix(p + "ffn_down.weight", ff, e);
  }
  return gb.finish();
}

std::expected<WrittenModel, std::string> write_model(const std::filesystem::path& path,
                                                     const Options& options) {
  const auto bytes = build(options);
  // The temporary file sits beside the target so that the rename stays within one file system and
  // replaces the target in one step; a reader never sees a half-written model.
  auto tmp = write_unique(path.string() + ".tmp-XXXXXX", 0, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  std::error_code ec;
  std::filesystem::rename(*tmp, path, ec);
  if (ec) {
    std::filesystem::remove(*tmp, ec);
    return std::unexpected(fmt::format("rename to {}: {}", path.string(), ec.message()));
  }
  return WrittenModel{path, sha256_hex(bytes), bytes.size()};
}

std::expected<WrittenModel, std::string> write_temp_model(const Options& options) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("temporary directory: {}", ec.message()));
  const auto bytes = build(options);
  // The 5 is the length of ".gguf", which has to stay behind the random part. The caller owns the
  // file.
  auto path = write_unique((dir / "tiny-model-XXXXXX.gguf").string(), 5, bytes);
  if (!path) return std::unexpected(path.error());
  return WrittenModel{*path, sha256_hex(bytes), bytes.size()};
}

std::expected<TempModel, std::string> TempModel::create(const Options& options) {
  auto m = write_temp_model(options);
  if (!m) return std::unexpected(m.error());
  return TempModel(std::move(*m));
}

// Deletes the file held so far before taking over the other one. The source path is cleared
// explicitly because a moved-from path has no guaranteed value, and its destructor could otherwise
// delete the file just handed over.
TempModel& TempModel::operator=(TempModel&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!model_.path.empty()) std::filesystem::remove(model_.path, ec);
    model_ = std::move(other.model_);
    other.model_.path.clear();
  }
  return *this;
}

// An empty path means ownership has moved on. The error code overload keeps a failed removal from
// throwing out of the destructor.
TempModel::~TempModel() {
  std::error_code ec;
  if (!model_.path.empty()) std::filesystem::remove(model_.path, ec);
}

}  // namespace testbed::tiny_model
