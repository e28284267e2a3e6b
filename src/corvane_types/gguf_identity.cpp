#include <boost/json.hpp>
#include <functional>
#include <limits>

#include "corvane_types/canonical.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"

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
  if (it == map.end()) return std::unexpected(GgufError::missing_key(std::string(key)));
  const T* v = std::get_if<T>(&it->second);
  if (v == nullptr) return std::unexpected(GgufError::unusable_type(std::string(key)));
  return v;
}

// Like lookup, but an absent key is no error (nullptr).
template <typename T>
std::expected<const T*, GgufError> lookup_optional(const Metadata& map, std::string_view key) {
  auto v = lookup<T>(map, key);
  if (!v && v.error().kind() == GgufError::Kind::MissingKey) return nullptr;
  return v;
}

boost::json::array texts_array(const std::vector<std::string>& texts) {
  boost::json::array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return a;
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

// Decodes valid UTF-8 (as the reader produced it) one character at a time.
bool next_char(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (i + len > s.size()) return false;
  cp = len == 1 ? lead : len == 2 ? (lead & 0x1f) : len == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3f);
  i += len;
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

using Getter = std::function<std::expected<boost::json::value, GgufError>()>;
struct Member {
  std::string_view name;
  Getter get;
};

// The object of the members, each looked up in order; the first failure is the result.
std::expected<boost::json::object, GgufError> build_object(const std::vector<Member>& members) {
  boost::json::object o;
  for (const auto& m : members) {
    auto v = m.get();
    if (!v) return std::unexpected(std::move(v.error()));
    o.emplace(m.name, std::move(*v));
  }
  return o;
}

Getter text_of(const Metadata& map, std::string_view k) {
  return [&map, k]() -> std::expected<boost::json::value, GgufError> {
    auto v = get_str(map, k);
    if (!v) return std::unexpected(std::move(v.error()));
    return boost::json::value(*v);
  };
}

Getter texts_of(const Metadata& map, std::string_view k) {
  return [&map, k]() -> std::expected<boost::json::value, GgufError> {
    auto v = get_str_array(map, k);
    if (!v) return std::unexpected(std::move(v.error()));
    return texts_array(*v);
  };
}

std::expected<boost::json::object, GgufError> tokenizer_object(const Metadata& map) {
  auto types = [&map]() -> std::expected<boost::json::value, GgufError> {
    auto v = get_i32_array(map);
    if (!v) return std::unexpected(std::move(v.error()));
    boost::json::array a;
    a.reserve(v->size());
    for (auto t : *v) a.emplace_back(static_cast<std::int64_t>(t));
    return a;
  };
  auto o = build_object({
      {"add_bos_token", [&map] { return nullable_bool(map, key::kAddBos); }},
      {"bos_token_id", [&map] { return nullable_u32(map, key::kBos); }},
      {"eos_token_id", [&map] { return u32_value(map, key::kEos); }},
      {"merges", texts_of(map, key::kMerges)},
      {"model", text_of(map, key::kModel)},
      {"padding_token_id", [&map] { return nullable_u32(map, key::kPadding); }},
      {"pre", text_of(map, key::kPre)},
      {"token_type", types},
      {"tokens", texts_of(map, key::kTokens)},
  });
  if (o && o->at("tokens").as_array().size() != o->at("token_type").as_array().size()) {
    return std::unexpected(GgufError::unusable_type(std::string(texts::gguf::kLengthMismatch)));
  }
  return o;
}

std::expected<boost::json::object, GgufError> architecture_object(const Metadata& map,
                                                                  const std::string& arch) {
  // Keys formed from the architecture name live here for the getters below.
  const auto k = [&arch](std::string_view suffix) { return fmt::format("{}.{}", arch, suffix); };
  const std::string head_count = k("attention.head_count");
  const std::string head_count_kv = k("attention.head_count_kv");
  const std::string rms_epsilon = k("attention.layer_norm_rms_epsilon");
  const std::string block_count = k("block_count");
  const std::string context_length = k("context_length");
  const std::string embedding_length = k("embedding_length");
  const std::string feed_forward_length = k("feed_forward_length");
  const std::string freq_base = k("rope.freq_base");
  auto u32 = [&map](const std::string& key) -> Getter {
    return [&map, &key] { return u32_value(map, key); };
  };
  auto bits = [&map](const std::string& key) -> Getter {
    return [&map, &key] { return f32_bits_value(map, key); };
  };
  return build_object({
      {"general.architecture", [&arch] { return boost::json::value(arch); }},
      {"attention.head_count", u32(head_count)},
      {"attention.head_count_kv", u32(head_count_kv)},
      {"attention.layer_norm_rms_epsilon_bits", bits(rms_epsilon)},
      {"block_count", u32(block_count)},
      {"context_length", u32(context_length)},
      {"embedding_length", u32(embedding_length)},
      {"feed_forward_length", u32(feed_forward_length)},
      {"file_type", [&map] { return u32_value(map, key::kFileType); }},
      {"rope.freq_base_bits", bits(freq_base)},
  });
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
  return (*v)->texts;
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
    return std::unexpected(GgufError::malformed(
        fmt::format(texts::gguf::kCanonicalFailed, bytes.error().to_string())));
  }
  return hex_sha256(*bytes);
}

std::expected<GgufIdentityHashes, GgufError> identity_hashes(const Metadata& map) {
  auto arch = get_str(map, key::kArchitecture);
  if (!arch) return std::unexpected(std::move(arch.error()));
  auto tokenizer = tokenizer_object(map);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto architecture = architecture_object(map, *arch);
  if (!architecture) return std::unexpected(std::move(architecture.error()));
  auto chat_template = get_str(map, key::kChatTemplate);
  if (!chat_template) return std::unexpected(std::move(chat_template.error()));

  auto tokenizer_hash = hash_canonical(*tokenizer);
  if (!tokenizer_hash) return std::unexpected(std::move(tokenizer_hash.error()));
  auto architecture_hash = hash_canonical(*architecture);
  if (!architecture_hash) return std::unexpected(std::move(architecture_hash.error()));
  const auto* t = reinterpret_cast<const std::uint8_t*>(chat_template->data());
  return GgufIdentityHashes{
      .tokenizer_hash = std::move(*tokenizer_hash),
      .chat_template_hash = hex_sha256(std::span(t, chat_template->size())),
      .architecture_hash = std::move(*architecture_hash),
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
  vocab->tokens = tokens->texts;
  if (model != nullptr) vocab->model = model->text;
  const std::size_t n = std::min<std::size_t>(
      tokens->raw.size(), static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()) + 1);
  vocab->ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    if (byte_level) {
      // The decoded text is the lossy UTF-8 decoding of the raw bytes.
      auto bytes = through_decoder(tokens->texts[i], gpt2_byte_decoder());
      if (bytes) vocab->ids.try_emplace(std::move(*bytes), id);
    } else {
      vocab->ids.try_emplace(tokens->raw[i], id);
    }
  }
  const auto eos_it = map.find(std::string(key::kEos));
  if (eos_it != map.end()) {
    if (const auto* eos = std::get_if<U32>(&eos_it->second)) vocab->eos_token_id = eos->value;
  }
  return vocab;
}

}  // namespace corvane_types::gguf
