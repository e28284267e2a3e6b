#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "corvane_types/canonical.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/write.hpp"

namespace corvane_types::gguf {
namespace {

namespace key {
constexpr std::string_view kArchitecture = "general.architecture";
constexpr std::string_view kFileType = "general.file_type";
constexpr std::string_view kChatTemplate = "tokenizer.chat_template";
constexpr std::string_view kAddBos = "tokenizer.ggml.add_bos_token";
constexpr std::string_view kBos = "tokenizer.ggml.bos_token_id";
constexpr std::string_view kEos = "tokenizer.ggml.eos_token_id";
constexpr std::string_view kMerges = "tokenizer.ggml.merges";
constexpr std::string_view kModel = "tokenizer.ggml.model";
constexpr std::string_view kPadding = "tokenizer.ggml.padding_token_id";
constexpr std::string_view kPre = "tokenizer.ggml.pre";
constexpr std::string_view kTokenType = "tokenizer.ggml.token_type";
constexpr std::string_view kTokens = "tokenizer.ggml.tokens";
}  // namespace key

// The value of `key` when it holds the variant T; MissingKey or UnusableType otherwise.
template <typename T>
std::expected<const T*, GgufError> lookup(const Metadata& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end())
    return std::unexpected(
        GgufError::make<GgufError::Kind::MissingKey>(platform::json::debug_quote(key)));
  const T* v = std::get_if<T>(&it->second);
  if (v == nullptr)
    return std::unexpected(
        GgufError::make<GgufError::Kind::UnusableType>(platform::json::debug_quote(key)));
  return v;
}

// Like lookup, but an absent key is no error (nullptr).
template <typename T>
std::expected<const T*, GgufError> lookup_optional(const Metadata& map, std::string_view key) {
  auto v = lookup<T>(map, key);
  if (!v && v.error().kind() == GgufError::Kind::MissingKey) return nullptr;
  return v;
}

// GPT-2's byte-level alphabet read backwards: each of the 256 characters to its byte.
const std::unordered_map<char32_t, std::uint8_t>& gpt2_byte_decoder() {
  static const auto table = [] {
    std::unordered_map<char32_t, std::uint8_t> t;
    char32_t next = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
      const bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      t.emplace(same ? static_cast<char32_t>(b) : next++, static_cast<std::uint8_t>(b));
    }
    return t;
  }();
  return table;
}

// Decodes the text (valid UTF-8, as the reader produced it) one character at a time.
bool next_char(std::string_view s, std::size_t& i, char32_t& cp) {
  const platform::codec::utf8::Step ch = platform::codec::utf8::step(s, i);
  if (!ch.valid) return false;
  cp = ch.code_point;
  i += ch.length;
  return true;
}

// The byte string of one token through the decoder; none when a character has no byte.
std::optional<std::vector<std::uint8_t>> through_decoder(
    std::string_view text, const std::unordered_map<char32_t, std::uint8_t>& decoder) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    if (!next_char(text, i, cp)) return std::nullopt;
    const auto it = decoder.find(cp);
    if (it == decoder.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// Sixteen bytes at a time, since token texts seldom hold a byte JSON escapes (the compiler's
// vector type: one compare per kind of byte on every target).
using Bytes = std::uint8_t __attribute__((vector_size(16)));
constexpr Bytes kLanes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// All ones in the lanes whose byte JSON writes escaped: a control character, '"' or '\\'.
Bytes escapes(Bytes x) {
  return (x < 0x20) | (x == '"') | (x == '\\');
}

bool any(Bytes lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, 16);
  return (halves[0] | halves[1]) != 0;
}

// Whether any of the first `n` (at most 16) lanes is set: one instruction for all sixteen on
// x86-64, where the vector type alone would move them out in two halves.
bool any_of_first(Bytes lanes, std::size_t n) {
#if defined(__SSE2__)
  __m128i v;
  std::memcpy(&v, &lanes, 16);
  return (static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << n) - 1)) != 0;
#else
  return any(lanes & (kLanes < static_cast<std::uint8_t>(n)));
#endif
}

// Where JSON first writes a byte of `s` from `from` on escaped; s.size() for none.
std::size_t next_escape(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 16 <= s.size(); i += 16) {
    Bytes x;
    std::memcpy(&x, s.data() + i, 16);
    if (any(escapes(x))) break;  // the byte is among these sixteen
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
}

bool needs_escape(std::string_view s) {
  return next_escape(s, 0) != s.size();
}

// Canonical JSON text written straight into SHA-256 through a fixed buffer, so no JSON tree
// and no copy of the whole text is built. The callers write members in sorted order (checked
// against the member tables below) and nothing but strings, integers, booleans and null:
// exactly what the canonical writer gives for the same values.
class CanonicalHash {
 public:
  void open_object() { put('{'), first_ = true; }
  void close_object() { put('}'), first_ = false; }
  void member(std::string_view name) {
    string(name);
    put(':');
    first_ = true;  // the value follows without a comma
  }
  void string(std::string_view s) {
    if (needs_escape(s)) {
      std::string quoted;
      platform::json::append_string(quoted, s);
      return token(quoted);
    }
    // What append_string writes for it, without its byte-by-byte scan.
    if (!room(s.size() + 3)) {
      separate();
      put('"');
      flush();
      sha_.update(s);
      put('"');
      return;
    }
    char* p = buffer_.data() + used_;
    if (!first_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    used_ = static_cast<std::size_t>(p - buffer_.data());
    first_ = false;
  }
  void number(std::int64_t v) {
    room(24);
    separate();
    char* const p = buffer_.data() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(p, p + 21, v).ptr - p);
  }
  void boolean(bool b) { token(b ? "true" : "false"); }
  void null() { token("null"); }
  // A vocabulary is tens of thousands of short texts. Each of up to sixteen bytes is loaded
  // once, checked for a byte to escape and stored between quotes from the same register, at
  // a cursor held in a local (stores through the buffer would otherwise make the compiler
  // reload the members after every byte); the rest go through string().
  void strings(const StrArray& a) {
    open_array();
    const std::string_view all = a.joined_texts();
    const auto ends = a.text_ends();
    const char* const from = all.data();
    char* const buf = buffer_.data();
    std::size_t used = used_;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::size_t end = ends[i];
      const std::size_t len = end - begin;
      if (len <= 16 && all.size() - begin >= 16 && used + 19 <= kSize) {
        Bytes x;
        std::memcpy(&x, from + begin, 16);
        if (!any_of_first(escapes(x), len)) {
          char* p = buf + used;
          if (i != 0) *p++ = ',';
          *p++ = '"';
          std::memcpy(p, &x, 16);
          p += len;
          *p++ = '"';
          used = static_cast<std::size_t>(p - buf);
          begin = end;
          continue;
        }
      }
      used_ = used;
      first_ = i == 0;
      string(all.substr(begin, len));
      used = used_;
      begin = end;
    }
    used_ = used;
    close_array();
  }
  // Token types are single digits: a comma and the digit, as many as surely fit in the
  // buffer at a time, with no check for room between them.
  void numbers(std::span<const std::int32_t> values) {
    open_array();
    constexpr std::size_t kWidest = 12;  // ",-2147483648"
    const std::int32_t* const v = values.data();
    const std::size_t n = values.size();
    char* const buf = buffer_.data();
    std::size_t used = used_;
    for (std::size_t i = 0; i < n;) {
      if (used + kWidest > kSize) {
        used_ = used;
        flush();
        used = 0;
      }
      const std::size_t stop = std::min(n, i + (kSize - used) / kWidest);
      char* p = buf + used;
      for (; i < stop; ++i) {
        *p = ',';
        p += i != 0;
        if (static_cast<std::uint32_t>(v[i]) <= 9) {
          *p++ = static_cast<char>('0' + v[i]);
        } else {
          p = std::to_chars(p, p + 11, v[i]).ptr;
        }
      }
      used = static_cast<std::size_t>(p - buf);
    }
    used_ = used;
    close_array();
  }
  std::string finish() {
    flush();
    return platform::codec::hex_encode(sha_.finish());
  }

 private:
  static constexpr std::size_t kSize = 32 * 1024;

  void open_array() {
    separate();
    put('[');
    first_ = true;
  }
  void close_array() { put(']'), first_ = false; }
  void separate() {
    if (!first_) put(',');
    first_ = false;
  }
  void put(char c) {
    room(1);
    buffer_[used_++] = c;
  }
  // A value written whole: separated, then its text.
  void token(std::string_view text) {
    separate();
    if (!room(text.size())) {
      flush();
      sha_.update(text);
      return;
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Makes room for n bytes, flushing when needed; false when they can never fit.
  bool room(std::size_t n) {
    if (used_ + n <= kSize) return true;
    flush();
    return n <= kSize;
  }
  void flush() {
    sha_.update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  platform::crypto::Sha256 sha_;
  std::array<char, kSize> buffer_;
  std::size_t used_ = 0;
  bool first_ = true;  // nothing written yet at this level (no comma before the next value)
};

// Members of the two hashed objects, in the canonical (bytewise sorted) order they are written
// in. For the tokenizer that is also the order its keys are looked up in.
constexpr std::array<std::string_view, 9> kTokenizerMembers = {
    "add_bos_token",    "bos_token_id", "eos_token_id", "merges", "model",
    "padding_token_id", "pre",          "token_type",   "tokens"};
constexpr std::array<std::string_view, 10> kArchitectureMembers = {
    "attention.head_count",
    "attention.head_count_kv",
    "attention.layer_norm_rms_epsilon_bits",
    "block_count",
    "context_length",
    "embedding_length",
    "feed_forward_length",
    "file_type",
    "general.architecture",
    "rope.freq_base_bits",
};
static_assert(std::ranges::is_sorted(kTokenizerMembers));
static_assert(std::ranges::is_sorted(kArchitectureMembers));

// The looked-up values of the tokenizer object, pointing into the map.
struct Tokenizer {
  const Bool* add_bos;  // null: absent
  const U32* bos;
  const U32* eos;
  const StrArray* merges;
  const Str* model;
  const U32* padding;
  const Str* pre;
  const I32Array* token_type;
  const StrArray* tokens;
};

// Points `slot` at the value of `key`; absent is no error when `optional`.
template <typename T>
std::optional<GgufError> find_into(const T*& slot, const Metadata& map, std::string_view key,
                                   bool optional = false) {
  auto v = optional ? lookup_optional<T>(map, key) : lookup<T>(map, key);
  if (!v) return std::move(v.error());
  slot = *v;
  return std::nullopt;
}

std::expected<Tokenizer, GgufError> tokenizer_of(const Metadata& map) {
  Tokenizer t{};
  // In member order; the first failure is the result.
  if (auto e = find_into(t.add_bos, map, key::kAddBos, true)) return std::unexpected(*e);
  if (auto e = find_into(t.bos, map, key::kBos, true)) return std::unexpected(*e);
  if (auto e = find_into(t.eos, map, key::kEos)) return std::unexpected(*e);
  if (auto e = find_into(t.merges, map, key::kMerges)) return std::unexpected(*e);
  if (auto e = find_into(t.model, map, key::kModel)) return std::unexpected(*e);
  if (auto e = find_into(t.padding, map, key::kPadding, true)) return std::unexpected(*e);
  if (auto e = find_into(t.pre, map, key::kPre)) return std::unexpected(*e);
  if (auto e = find_into(t.token_type, map, key::kTokenType)) return std::unexpected(*e);
  if (auto e = find_into(t.tokens, map, key::kTokens)) return std::unexpected(*e);
  if (t.tokens->size() != t.token_type->values.size()) {
    return std::unexpected(GgufError::make<GgufError::Kind::UnusableType>(
        platform::json::debug_quote(texts::gguf::kLengthMismatch)));
  }
  return t;
}

std::string tokenizer_hash(const Tokenizer& t) {
  CanonicalHash h;
  const auto& m = kTokenizerMembers;
  h.open_object();
  h.member(m[0]);
  t.add_bos ? h.boolean(t.add_bos->value) : h.null();
  h.member(m[1]);
  t.bos ? h.number(t.bos->value) : h.null();
  h.member(m[2]);
  h.number(t.eos->value);
  h.member(m[3]);
  h.strings(*t.merges);
  h.member(m[4]);
  h.string(t.model->text);
  h.member(m[5]);
  t.padding ? h.number(t.padding->value) : h.null();
  h.member(m[6]);
  h.string(t.pre->text);
  h.member(m[7]);
  h.numbers(t.token_type->values);
  h.member(m[8]);
  h.strings(*t.tokens);
  h.close_object();
  return h.finish();
}

// The architecture object's numbers, in member order but for "general.architecture" (the
// name, a text), which sorts between the last two.
using ArchitectureNumbers = std::array<std::uint32_t, 9>;
constexpr std::size_t kArchitectureName = 8;
static_assert(kArchitectureMembers[kArchitectureName] == "general.architecture");

std::expected<ArchitectureNumbers, GgufError> architecture_of(const Metadata& map,
                                                              std::string_view arch) {
  struct Source {
    std::string_view key;  // after "{arch}.", or whole
    bool prefixed;
    bool bits;  // an F32 whose bit pattern is the number
  };
  // In lookup order, which is also member order.
  static constexpr std::array<Source, 9> kSources = {{
      {"attention.head_count", true, false},
      {"attention.head_count_kv", true, false},
      {"attention.layer_norm_rms_epsilon", true, true},
      {"block_count", true, false},
      {"context_length", true, false},
      {"embedding_length", true, false},
      {"feed_forward_length", true, false},
      {key::kFileType, false, false},
      {"rope.freq_base", true, true},
  }};
  ArchitectureNumbers out{};
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    const Source& s = kSources[i];
    const std::string k = s.prefixed ? fmt::format("{}.{}", arch, s.key) : std::string(s.key);
    if (s.bits) {
      auto v = lookup<F32>(map, k);
      if (!v) return std::unexpected(std::move(v.error()));
      out[i] = (*v)->bits;
    } else {
      auto v = lookup<U32>(map, k);
      if (!v) return std::unexpected(std::move(v.error()));
      out[i] = (*v)->value;
    }
  }
  return out;
}

std::string architecture_hash(std::string_view arch, const ArchitectureNumbers& numbers) {
  CanonicalHash h;
  h.open_object();
  for (std::size_t i = 0, n = 0; i < kArchitectureMembers.size(); ++i) {
    h.member(kArchitectureMembers[i]);
    i == kArchitectureName ? h.string(arch) : h.number(numbers[n++]);
  }
  h.close_object();
  return h.finish();
}

}  // namespace

std::expected<std::string, GgufError> get_str(const Metadata& map, std::string_view key) {
  auto v = lookup<Str>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return (*v)->text;
}

std::expected<std::vector<std::string>, GgufError> get_str_array(const Metadata& map,
                                                                 std::string_view key) {
  auto v = lookup<StrArray>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return (*v)->texts();
}

std::expected<std::vector<std::int32_t>, GgufError> get_i32_array(const Metadata& map) {
  auto v = lookup<I32Array>(map, key::kTokenType);
  if (!v) return std::unexpected(std::move(v.error()));
  return (*v)->values;
}

std::expected<boost::json::value, GgufError> u32_value(const Metadata& map, std::string_view key) {
  auto v = lookup<U32>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return boost::json::value(static_cast<std::uint64_t>((*v)->value));
}

std::expected<boost::json::value, GgufError> f32_bits_value(const Metadata& map,
                                                            std::string_view key) {
  auto v = lookup<F32>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return boost::json::value(static_cast<std::uint64_t>((*v)->bits));
}

std::expected<boost::json::value, GgufError> nullable_u32(const Metadata& map,
                                                          std::string_view key) {
  auto v = lookup_optional<U32>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v == nullptr) return boost::json::value(nullptr);
  return boost::json::value(static_cast<std::uint64_t>((*v)->value));
}

std::expected<boost::json::value, GgufError> nullable_bool(const Metadata& map,
                                                           std::string_view key) {
  auto v = lookup_optional<Bool>(map, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v == nullptr) return boost::json::value(nullptr);
  return boost::json::value((*v)->value);
}

std::string hex_sha256(std::span<const std::uint8_t> bytes) {
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

std::expected<std::string, GgufError> hash_canonical(const boost::json::value& value) {
  auto bytes = canonical::canonical_json(value);
  if (!bytes) {
    return std::unexpected(GgufError::make<GgufError::Kind::Malformed>(
        fmt::format(texts::gguf::kCanonicalFailed, bytes.error().to_string())));
  }
  return hex_sha256(*bytes);
}

std::expected<boost::json::value, GgufError> tokenizer_object(const Metadata& map) {
  auto t = tokenizer_of(map);
  if (!t) return std::unexpected(std::move(t.error()));
  auto number = [](const U32* v) {
    return v ? boost::json::value(std::uint64_t{v->value}) : boost::json::value(nullptr);
  };
  auto texts = [](const StrArray& a) {
    boost::json::array out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.emplace_back(a.text(i));
    return out;
  };
  boost::json::array types;
  for (const auto v : t->token_type->values) types.emplace_back(std::int64_t{v});
  const auto& m = kTokenizerMembers;
  return boost::json::object{
      {m[0], t->add_bos ? boost::json::value(t->add_bos->value) : boost::json::value(nullptr)},
      {m[1], number(t->bos)},
      {m[2], number(t->eos)},
      {m[3], texts(*t->merges)},
      {m[4], t->model->text},
      {m[5], number(t->padding)},
      {m[6], t->pre->text},
      {m[7], std::move(types)},
      {m[8], texts(*t->tokens)},
  };
}

std::expected<boost::json::value, GgufError> architecture_object(const Metadata& map) {
  auto arch = lookup<Str>(map, key::kArchitecture);
  if (!arch) return std::unexpected(std::move(arch.error()));
  auto numbers = architecture_of(map, (*arch)->text);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  boost::json::object o;
  for (std::size_t i = 0, n = 0; i < kArchitectureMembers.size(); ++i) {
    o[kArchitectureMembers[i]] = i == kArchitectureName ? boost::json::value((*arch)->text)
                                                        : boost::json::value((*numbers)[n++]);
  }
  return o;
}

std::expected<GgufIdentityHashes, GgufError> identity_hashes(const Metadata& map) {
  auto arch = lookup<Str>(map, key::kArchitecture);
  if (!arch) return std::unexpected(std::move(arch.error()));
  auto tokenizer = tokenizer_of(map);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto architecture = architecture_of(map, (*arch)->text);
  if (!architecture) return std::unexpected(std::move(architecture.error()));
  auto chat_template = lookup<Str>(map, key::kChatTemplate);
  if (!chat_template) return std::unexpected(std::move(chat_template.error()));

  const std::string& t = (*chat_template)->text;
  return GgufIdentityHashes{
      .tokenizer_hash = tokenizer_hash(*tokenizer),
      .chat_template_hash =
          hex_sha256(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())),
      .architecture_hash = architecture_hash((*arch)->text, *architecture),
  };
}

std::optional<std::uint32_t> TokenVocab::id_of(std::span<const std::uint8_t> bytes) const {
  const auto it = ids.find(bytes);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> TokenVocab::id_of(std::string_view bytes) const {
  return id_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const TokenVocab> token_vocab(const Metadata& map) {
  if (map.empty()) return nullptr;
  const auto model_it = map.find(std::string(key::kModel));
  const Str* model = model_it == map.end() ? nullptr : std::get_if<Str>(&model_it->second);
  const bool byte_level = model != nullptr && model->text == "gpt2";

  const auto tokens_it = map.find(std::string(key::kTokens));
  if (tokens_it == map.end()) return nullptr;
  const auto* tokens = std::get_if<StrArray>(&tokens_it->second);
  if (tokens == nullptr) return nullptr;

  auto vocab = std::make_shared<TokenVocab>();
  vocab->tokens = tokens->texts();
  if (model != nullptr) vocab->model = model->text;
  const std::size_t n = std::min<std::size_t>(
      tokens->size(), static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()) + 1);
  vocab->ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    if (byte_level) {
      // The decoded text is the lossy UTF-8 decoding of the raw bytes.
      auto bytes = through_decoder(tokens->text(i), gpt2_byte_decoder());
      if (bytes) vocab->ids.try_emplace(std::move(*bytes), id);
    } else {
      const auto raw = tokens->raw(i);
      vocab->ids.try_emplace(std::vector<std::uint8_t>(raw.begin(), raw.end()), id);
    }
  }
  const auto eos_it = map.find(std::string(key::kEos));
  if (eos_it != map.end()) {
    if (const auto* eos = std::get_if<U32>(&eos_it->second)) vocab->eos_token_id = eos->value;
  }
  return vocab;
}

}  // namespace corvane_types::gguf
