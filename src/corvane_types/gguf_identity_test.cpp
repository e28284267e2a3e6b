/*
 * Checks the SHA-256 identity hashes and the token-to-id table that are derived from GGUF
 * metadata. Metadata reaches the tests two ways: as a map built in memory, or from a generated
 * model file that is written out and read back, which brings the reader into the check. Expected
 * hashes come from canonical JSON written by hand, from pinned digests, or from the same values
 * sent through the JSON tree and the canonical writer. The failure tests spoil one good map at a
 * time and compare the exact error text, so they also fix the order in which keys are looked up.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <random>

#include "corvane_types/gguf.hpp"
#include "platform/json/quote.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_types::gguf {
namespace {

namespace tm = testbed::tiny_model;

// The expected side of the hash checks. It runs through hex_sha256, the code under test, which is
// why LookupsAndHashing ties it to the published digest of "abc".
std::string sha_of(std::string_view s) {
  return hex_sha256(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Writes a model with these options, then reads its metadata back. EXPECT is used because ASSERT
// returns void and cannot stand in a function with a result; a failed read is recorded and gives
// an empty map.
Metadata metadata_of(const tm::Options& o) {
  const auto m = tm::TempModel::create(o);
  EXPECT_TRUE(m) << m.error();
  auto map = read_metadata(m->path());
  EXPECT_TRUE(map) << map.error().to_string();
  return map.value_or(Metadata{});
}

// A failure is recorded here and yields three empty strings, so the caller's comparisons still run
// and fail on their own.
GgufIdentityHashes hashes_of(const tm::Options& o) {
  const auto h = identity_hashes(metadata_of(o));
  EXPECT_TRUE(h) << h.error().to_string();
  return h.value_or(GgufIdentityHashes{});
}

// The braces pick the iterator-range constructor, as iterators do not convert to uint8_t. Each
// char becomes its unsigned byte, so "\xff" gives 255.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Stores the same bytes as text and as raw form, which fits valid UTF-8 only. A token whose two
// forms differ has to be pushed by hand, as EdgeCases does.
StrArray str_array(const std::vector<std::string>& texts) {
  StrArray a;
  for (const auto& t : texts) a.push_back(t, bytes_of(t));
  return a;
}

// A small map whose canonical objects are written out by hand below.
Metadata small_map() {
  // The three optional keys (add_bos, bos and padding) are left out so that they hash as null.
  // Tokens and token types must stay equal in number. The -1 takes the general integer path
  // instead of the single-digit one, and the second token holds a quote and a backslash to force
  // escaping. The token texts total 6 bytes, too few for the sixteen-byte load, so they go through
  // string().
  return {
      {"general.architecture", Str{"llama"}},
      {"general.file_type", U32{1}},
      {"llama.attention.head_count", U32{4}},
      {"llama.attention.head_count_kv", U32{2}},
      {"llama.attention.layer_norm_rms_epsilon", F32{std::bit_cast<std::uint32_t>(1e-5f)}},
      {"llama.block_count", U32{2}},
      {"llama.context_length", U32{2048}},
      {"llama.embedding_length", U32{64}},
      {"llama.feed_forward_length", U32{128}},
      {"llama.rope.freq_base", F32{std::bit_cast<std::uint32_t>(10000.0f)}},
      {"tokenizer.chat_template", Str{"{{ x }}"}},
      {"tokenizer.ggml.eos_token_id", U32{1}},
      {"tokenizer.ggml.merges", str_array({"a b"})},
      {"tokenizer.ggml.model", Str{"gpt2"}},
      {"tokenizer.ggml.pre", Str{"default"}},
      {"tokenizer.ggml.token_type", I32Array{{1, -1, 3}}},
      {"tokenizer.ggml.tokens", str_array({"a", "b\"\\", "ab"})},
  };
}

TEST(GgufIdentity, HashesAreSha256OfTheCanonicalObjects) {
  auto map = small_map();
  const auto h = identity_hashes(map);
  ASSERT_TRUE(h) << h.error().to_string();
  // The object's names are the metadata keys without "tokenizer.ggml.", in bytewise order and with
  // no spaces. Any change to this text changes the hash of existing models.
  EXPECT_EQ(
      h->tokenizer_hash,
      sha_of(R"({"add_bos_token":null,"bos_token_id":null,"eos_token_id":1,"merges":["a b"],)"
             R"("model":"gpt2","padding_token_id":null,"pre":"default","token_type":[1,-1,3],)"
             R"("tokens":["a","b\"\\","ab"]})"));
  // Floats enter as the integer value of their bit pattern: 1e-5f is 0x3727C5AC, or 925353388, and
  // 10000.0f is 0x461C4000, or 1176256512. The architecture name appears as a value, while the
  // other names lose their "llama." prefix.
  EXPECT_EQ(
      h->architecture_hash,
      sha_of(R"({"attention.head_count":4,"attention.head_count_kv":2,)"
             R"("attention.layer_norm_rms_epsilon_bits":925353388,"block_count":2,)"
             R"("context_length":2048,"embedding_length":64,"feed_forward_length":128,)"
             R"("file_type":1,"general.architecture":"llama","rope.freq_base_bits":1176256512})"));
  // The template is hashed as bare bytes, without JSON quotes or escapes.
  EXPECT_EQ(h->chat_template_hash, sha_of("{{ x }}"));

  // The optional members, when present, enter the object.
  map["tokenizer.ggml.add_bos_token"] = Bool{false};
  // Id 0 must be written as 0 and not as null: presence is decided by whether the key was found,
  // not by its value.
  map["tokenizer.ggml.bos_token_id"] = U32{0};
  // The largest 32-bit value shows that ids are widened to 64 bits before printing; through a
  // signed 32-bit type it would come out as -1.
  map["tokenizer.ggml.padding_token_id"] = U32{4294967295u};
  EXPECT_EQ(identity_hashes(map)->tokenizer_hash,
            sha_of(R"({"add_bos_token":false,"bos_token_id":0,"eos_token_id":1,"merges":["a b"],)"
                   R"("model":"gpt2","padding_token_id":4294967295,"pre":"default",)"
                   R"("token_type":[1,-1,3],"tokens":["a","b\"\\","ab"]})"));
  // Another architecture name takes its keys under that name.
  for (auto& [k, v] : Metadata(map)) {
    // The loop walks a copy, so erasing from the real map cannot invalidate the iterator or the
    // key `k`. "llama." is 6 characters, so "llama.block_count" becomes "qwen2.block_count".
    if (k.starts_with("llama.")) {
      map.erase(k);
      map.emplace("qwen2." + k.substr(6), v);
    }
  }
  // The name has to change along with the keys, because the lookups build their keys from it. With
  // "llama" left here, the first number would be reported missing.
  map["general.architecture"] = Str{"qwen2"};
  const auto q = identity_hashes(map);
  ASSERT_TRUE(q) << q.error().to_string();
  // The numbers are the same and the hashed names carry no prefix, so the "general.architecture"
  // member alone makes the difference.
  EXPECT_NE(q->architecture_hash, h->architecture_hash);
}

TEST(GgufIdentity, TinyModelsPinTokenizerArchitectureAndTemplateApart) {
  const auto base = hashes_of({});
  // Two separately generated files with the same options must agree, or the comparisons below
  // would prove nothing.
  EXPECT_EQ(base, hashes_of({}));
  // Tensor data only: no hash changes.
  EXPECT_EQ(base, hashes_of({.seed = 2}));
  // The template: only its hash, which is SHA-256 of its bytes.
  const auto tmpl = hashes_of({.chat_template = "chatml"});
  EXPECT_EQ(tmpl.chat_template_hash, sha_of("chatml"));
  EXPECT_EQ(base.chat_template_hash, sha_of(tm::kChatTemplate));
  EXPECT_EQ(tmpl.tokenizer_hash, base.tokenizer_hash);
  EXPECT_EQ(tmpl.architecture_hash, base.architecture_hash);
  // One bit of the rope base: only the architecture.
  const auto rope = hashes_of({.rope_freq_base = std::nextafter(10000.0f, 1e9f)});
  // The next float above 10000 raises the bit pattern by one, from 1176256512 to 1176256513.
  // Hashing the bits keeps such a step visible without relying on how a float is printed.
  EXPECT_NE(rope.architecture_hash, base.architecture_hash);
  EXPECT_EQ(rope.tokenizer_hash, base.tokenizer_hash);
  EXPECT_EQ(rope.chat_template_hash, base.chat_template_hash);
  // The other tokenizer: only the tokenizer.
  const auto bpe = hashes_of({.tokenizer = tm::Tokenizer::bpe});
  EXPECT_NE(bpe.tokenizer_hash, base.tokenizer_hash);
  EXPECT_EQ(bpe.architecture_hash, base.architecture_hash);
  // F32 weights change general.file_type, which is part of the architecture.
  const auto f32 = hashes_of({.weights = tm::Weights::f32});
  EXPECT_NE(f32.architecture_hash, base.architecture_hash);
  EXPECT_EQ(f32.tokenizer_hash, base.tokenizer_hash);
  // 32 digest bytes give 64 lowercase hex digits. The case matters, since the hashes are compared
  // as strings.
  for (const auto* h : {&base.tokenizer_hash, &base.architecture_hash, &base.chat_template_hash}) {
    EXPECT_EQ(h->size(), 64u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The tiny tokenizer followed by generated pieces up to `size` tokens, with texts every so
// often that take the slow paths of reading and hashing: invalid UTF-8 (kept, then decoded),
// one starting with a continuation byte, texts JSON escapes, long ones.
tm::Options large_vocab(std::size_t size) {
  tm::Options o;
  // The shorter originals are omitted because the callback below writes longer arrays under the
  // same keys.
  o.omit_keys = {"llama.vocab_size", "tokenizer.ggml.tokens", "tokenizer.ggml.scores",
                 "tokenizer.ggml.token_type"};
  // `size` is captured by value because the callback runs when the model is generated, after this
  // function has returned.
  o.extra_metadata = [size](tm::GgufBuilder& b) {
    const tm::Vocab& base = tm::vocab(tm::Tokenizer::spm);
    std::vector<std::string> tokens = base.tokens;
    std::vector<float> scores = base.scores;
    std::vector<std::int32_t> types = base.token_types;
    const std::string odd[] = {"\xff",
                               "\x80tail",
                               "a\"b",
                               "back\\slash",
                               "\n\t",
                               "\xe2\x96",
                               "\xc3\xa9\xf0\x9f\x98\x80",
                               std::string(40, 'w'),
                               std::string(300, 'x') + "\xe2\x96\x81"};
    // Multiples of 997 take an odd text, chosen by i / 997 modulo the nine entries: i = 8973 gives
    // 9 % 9 = 0, hence "\xff8973". The number keeps the generated tokens distinct. An ordinary
    // piece such as the one for 12345 is 3 + 5 + 5 = 13 bytes, short enough for the sixteen-byte
    // path.
    for (std::size_t i = tokens.size(); i < size; ++i) {
      tokens.push_back(i % 997 == 0 ? odd[i / 997 % std::size(odd)] + std::to_string(i)
                                    : fmt::format("\xe2\x96\x81piece{}", i));
      scores.push_back(-static_cast<float>(i));
      types.push_back(i % 997 == 0 ? 6 : 1);
    }
    // The count is taken from the finished list, so it also holds when `size` is below that of the
    // tiny vocabulary. The token and type arrays grow together, as a difference in length is
    // rejected before hashing.
    b.add_u32("llama.vocab_size", static_cast<std::uint32_t>(tokens.size()));
    b.add_str_array("tokenizer.ggml.tokens", tokens);
    b.add_f32_array("tokenizer.ggml.scores", scores);
    b.add_i32_array("tokenizer.ggml.token_type", types);
  };
  return o;
}

// Identities are stored and compared across nodes and versions: the hashes of generated
// models, pinned, must not move when reading or hashing is reworked.
TEST(GgufIdentity, GeneratedModelsKeepTheirPinnedHashes) {
  // `want` is filled by position: tokenizer, chat template, architecture.
  struct Case {
    const char* name;
    tm::Options options;
    GgufIdentityHashes want;
  };
  constexpr const char* kTinyTokenizer =
      "50645a270347a9b76d18a236b24b563ab649189b8d3c4728f18a7df2fb7b79d8";
  constexpr const char* kTinyTemplate =
      "fcf7a096fe99a48fd9ad2b250bf9237e96e8f48bffec1c7ea4d3f225176cd40e";
  constexpr const char* kTinyArchitecture =
      "cfc7d26499d7ebe3326015ca6c0f4ee2e0ad9cc587ce7ff9d2a1ac40c3227219";
  // Reused constants state which hashes must stay put. The 32k case keeps the tiny architecture
  // hash although llama.vocab_size changes, because that key is not a member of the architecture
  // object. Its vocabulary is also several times larger than the 32 KiB hashing buffer, so flushes
  // in mid-array are covered.
  const Case cases[] = {
      {"tiny", {}, {kTinyTokenizer, kTinyTemplate, kTinyArchitecture}},
      {"tiny bpe",
       {.tokenizer = tm::Tokenizer::bpe},
       {"d38aabe98b300f525ccca6f2136e6c9d543a23d27b55c383caf6f5b71088c189", kTinyTemplate,
        kTinyArchitecture}},
      {"tiny f32",
       {.weights = tm::Weights::f32, .chat_template = "chatml"},
       {kTinyTokenizer, "1e53ec5bf20c1dc9cea38577f9081373e97694037ff51ab6efb47721d8ea76b0",
        "eecdeb9bb05dee451163ea6fade04b870d8d9ada5c2c5abf4e3722df079e6476"}},
      {"32k vocabulary",
       large_vocab(32'768),
       {"598d8fc7ad7d8eebcd2860158845d4764d10dadad150f9b2b816132e7f22ce60", kTinyTemplate,
        kTinyArchitecture}},
  };
  // EXPECT lets the remaining hashes and cases run after a mismatch, so one run shows everything
  // that moved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = hashes_of(c.options);
    EXPECT_EQ(h.tokenizer_hash, c.want.tokenizer_hash);
    EXPECT_EQ(h.chat_template_hash, c.want.chat_template_hash);
    EXPECT_EQ(h.architecture_hash, c.want.architecture_hash);
  }
}

TEST(GgufIdentity, FailsClosedOnTheFirstMissingOrWronglyTypedKey) {
  // These must be constexpr because fmt checks the format string at compile time.
  constexpr std::string_view missing = "GGUF metadata missing required key \"{}\" (fail-closed)";
  constexpr std::string_view unusable = "GGUF key \"{}\" has an unusable value type";
  struct Case {
    std::string name;
    std::function<void(Metadata&)> change;
    std::string text;
  };
  // Both helpers return lambdas that capture by value, since the lambdas outlive the helpers'
  // parameters. `set` replaces an existing key and adds an absent one.
  auto drop = [](std::string k) { return [k](Metadata& m) { m.erase(k); }; };
  auto set = [](std::string k, GgufValue v) { return [k, v](Metadata& m) { m[k] = v; }; };
  // Being optional excuses only an absent key. The add_bos, bos and padding cases hold a value of
  // the wrong type, and that is still an error instead of a null.
  const Case cases[] = {
      {"architecture", drop("general.architecture"), fmt::format(missing, "general.architecture")},
      {"architecture type", set("general.architecture", U32{1}),
       fmt::format(unusable, "general.architecture")},
      {"add_bos as u8", set("tokenizer.ggml.add_bos_token", Other{}),
       fmt::format(unusable, "tokenizer.ggml.add_bos_token")},
      {"bos as i32", set("tokenizer.ggml.bos_token_id", I32{1}),
       fmt::format(unusable, "tokenizer.ggml.bos_token_id")},
      {"eos", drop("tokenizer.ggml.eos_token_id"),
       fmt::format(missing, "tokenizer.ggml.eos_token_id")},
      {"merges", drop("tokenizer.ggml.merges"), fmt::format(missing, "tokenizer.ggml.merges")},
      {"model", set("tokenizer.ggml.model", StrArray{}),
       fmt::format(unusable, "tokenizer.ggml.model")},
      {"padding as bool", set("tokenizer.ggml.padding_token_id", Bool{true}),
       fmt::format(unusable, "tokenizer.ggml.padding_token_id")},
      {"pre", drop("tokenizer.ggml.pre"), fmt::format(missing, "tokenizer.ggml.pre")},
      {"token types", set("tokenizer.ggml.token_type", Other{}),
       fmt::format(unusable, "tokenizer.ggml.token_type")},
      {"tokens", drop("tokenizer.ggml.tokens"), fmt::format(missing, "tokenizer.ggml.tokens")},
      {"one token more than types",
       [](Metadata& m) {
         // One extra token leaves the type array one short. The error kind is the one for an
         // unusable type, but its text names the mismatch in place of a key.
         auto& t = std::get<StrArray>(m["tokenizer.ggml.tokens"]);
         t.push_back("x", bytes_of("x"));
       },
       fmt::format(unusable, "tokenizer.ggml.tokens/token_type length mismatch")},
      {"head count", drop("llama.attention.head_count"),
       fmt::format(missing, "llama.attention.head_count")},
      {"head count kv as u64", set("llama.attention.head_count_kv", Other{}),
       fmt::format(unusable, "llama.attention.head_count_kv")},
      {"epsilon as u32", set("llama.attention.layer_norm_rms_epsilon", U32{1}),
       fmt::format(unusable, "llama.attention.layer_norm_rms_epsilon")},
      {"block count as i32", set("llama.block_count", I32{2}),
       fmt::format(unusable, "llama.block_count")},
      {"context length", drop("llama.context_length"),
       fmt::format(missing, "llama.context_length")},
      {"embedding length", drop("llama.embedding_length"),
       fmt::format(missing, "llama.embedding_length")},
      {"feed forward length", drop("llama.feed_forward_length"),
       fmt::format(missing, "llama.feed_forward_length")},
      {"file type", drop("general.file_type"), fmt::format(missing, "general.file_type")},
      {"rope base", drop("llama.rope.freq_base"), fmt::format(missing, "llama.rope.freq_base")},
      {"chat template", drop("tokenizer.chat_template"),
       fmt::format(missing, "tokenizer.chat_template")},
      // The tokenizer is looked at before the architecture, the template last.
      {"first failure wins",
       [](Metadata& m) {
         // Four keys are gone. Lookups run from the architecture name through the tokenizer keys
         // in member order, then the architecture numbers, then the template. Merges comes before
         // pre, so merges is reported.
         m.erase("tokenizer.chat_template");
         m.erase("llama.block_count");
         m.erase("tokenizer.ggml.pre");
         m.erase("tokenizer.ggml.merges");
       },
       fmt::format(missing, "tokenizer.ggml.merges")},
  };
  const auto base = metadata_of({});
  // The unchanged map has to succeed, otherwise a case could fail for a reason other than its own
  // change.
  ASSERT_TRUE(identity_hashes(base));
  for (const auto& c : cases) {
    auto map = base;
    c.change(map);
    const auto h = identity_hashes(map);
    // ASSERT, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().to_string(), c.text) << c.name;
  }
  // The same through real files written without the key or with another type.
  const auto no_merges = identity_hashes(metadata_of({.omit_keys = {"tokenizer.ggml.merges"}}));
  EXPECT_EQ(no_merges.error().to_string(), fmt::format(missing, "tokenizer.ggml.merges"));
  // The key is omitted and then written again with another type, so the file holds it once, as an
  // i32.
  const auto bos_i32 = identity_hashes(metadata_of(
      {.omit_keys = {"tokenizer.ggml.bos_token_id"},
       .extra_metadata = [](tm::GgufBuilder& b) { b.add_i32("tokenizer.ggml.bos_token_id", 1); }}));
  EXPECT_EQ(bos_i32.error().to_string(), fmt::format(unusable, "tokenizer.ggml.bos_token_id"));
  const auto add_bos_u8 = identity_hashes(metadata_of(
      {.omit_keys = {"tokenizer.ggml.add_bos_token"},
       .extra_metadata = [](tm::GgufBuilder& b) { b.add_u8("tokenizer.ggml.add_bos_token", 1); }}));
  EXPECT_EQ(add_bos_u8.error().to_string(), fmt::format(unusable, "tokenizer.ggml.add_bos_token"));
}

TEST(GgufIdentity, LookupsAndHashing) {
  const Metadata m = {{"s", Str{"x"}}, {"u", U32{7}}, {"f", F32{0x3f800000}}, {"b", Bool{true}}};
  EXPECT_EQ(get_str(m, "s").value(), "x");
  EXPECT_EQ(get_str(m, "u").error(),
            GgufError::make<GgufError::Kind::UnusableType>(platform::json::debug_quote("u")));
  EXPECT_EQ(get_str(m, "none").error(),
            GgufError::make<GgufError::Kind::MissingKey>(platform::json::debug_quote("none")));
  EXPECT_EQ(u32_value(m, "u").value(), boost::json::value(std::uint64_t{7}));
  // Boost.JSON treats equal signed and unsigned integers as equal values, so the stored kind needs
  // its own check.
  EXPECT_TRUE(u32_value(m, "u")->is_uint64());
  EXPECT_EQ(f32_bits_value(m, "f").value(), boost::json::value(std::uint64_t{0x3f800000}));
  // An absent key gives JSON null, while the next check shows that a key of the wrong type stays
  // an error.
  EXPECT_EQ(nullable_u32(m, "none").value(), boost::json::value(nullptr));
  EXPECT_EQ(nullable_u32(m, "f").error(),
            GgufError::make<GgufError::Kind::UnusableType>(platform::json::debug_quote("f")));
  EXPECT_EQ(nullable_bool(m, "b").value(), boost::json::value(true));
  // This getter takes no key and looks up the token types, so the error names that key.
  EXPECT_EQ(get_i32_array(m).error(),
            GgufError::make<GgufError::Kind::MissingKey>(
                platform::json::debug_quote("tokenizer.ggml.token_type")));
  EXPECT_EQ(get_str_array(m, "s").error(),
            GgufError::make<GgufError::Kind::UnusableType>(platform::json::debug_quote("s")));

  // A published test vector, which anchors sha_of independently of this code.
  EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Members come out sorted by name, whatever their order in the input.
  EXPECT_EQ(hash_canonical(boost::json::parse(R"({"b":1,"a":[true,null,-2]})")).value(),
            sha_of(R"({"a":[true,null,-2],"b":1})"));
  // Even a whole number such as 1.0 is refused when it is stored as a floating-point value, hence
  // the "_bits" members in the architecture object.
  const auto f = hash_canonical(boost::json::parse(R"({"a":[1.0]})"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), GgufError::Kind::Malformed);
  EXPECT_EQ(f.error().to_string(),
            "malformed GGUF metadata: canonical serialization: canonical JSON rejected a "
            "floating-point number");
}

// identity_hashes writes the canonical text straight into the digests; hashing the JSON values
// through the canonical writer must give the same, whatever bytes the texts hold and wherever
// they fall against the streaming buffer.
TEST(GgufIdentity, StreamedHashesEqualTheCanonicalWriterOnRandomMaps) {
  // The fixed seed and the plain % give the same maps on each run; the standard's distribution
  // classes may differ between libraries.
  std::mt19937 rng(11);
  // Letters, with quotes, backslashes, control characters, non-ASCII and invalid bytes mixed in.
  auto bytes = [&](std::size_t max) {
    // 0x1f is the last control character that gets escaped, while 0x7f and '/' are written as they
    // are. 0xc3 followed by 0xa9 is a valid character, but either one alone is invalid UTF-8.
    static constexpr std::uint8_t kOdd[] = {'"', '\\', '\n', 0, 0x1f, 0x7f, 0xc3, 0xa9, 0xff, '/'};
    // Lengths run from 0 to `max`, so empty texts occur too.
    std::vector<std::uint8_t> b(rng() % (max + 1));
    for (auto& c : b) c = rng() % 5 == 0 ? kOdd[rng() % std::size(kOdd)] : 'a' + rng() % 26;
    return b;
  };
  auto text = [&](std::size_t max) { return decode_utf8_lossy(bytes(max)); };
  auto strings = [&](std::size_t n, std::size_t max) {
    StrArray a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(bytes(max));
    return a;
  };
  for (int round = 0; round < 40; ++round) {
    // Starts from a complete map. The old "llama." keys stay behind and are ignored unless the
    // random name happens to be "llama".
    Metadata m = small_map();
    const std::string arch = text(12);
    m["general.architecture"] = Str{arch};
    for (const char* k : {"attention.head_count", "attention.head_count_kv", "block_count",
                          "context_length", "embedding_length", "feed_forward_length"}) {
      m[fmt::format("{}.{}", arch, k)] = U32{static_cast<std::uint32_t>(rng())};
    }
    // Any bit pattern will do, NaN included, because the value is never handled as a float.
    m[arch + ".attention.layer_norm_rms_epsilon"] = F32{static_cast<std::uint32_t>(rng())};
    m[arch + ".rope.freq_base"] = F32{static_cast<std::uint32_t>(rng())};
    m["general.file_type"] = U32{static_cast<std::uint32_t>(rng())};
    m["tokenizer.chat_template"] = Str{text(200)};
    m["tokenizer.ggml.model"] = Str{text(10)};
    m["tokenizer.ggml.pre"] = Str{text(10)};
    m["tokenizer.ggml.eos_token_id"] = U32{static_cast<std::uint32_t>(rng())};
    for (const char* k : {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.padding_token_id"}) {
      if (rng() % 2) m[k] = U32{static_cast<std::uint32_t>(rng())};
    }
    if (rng() % 2) m["tokenizer.ggml.add_bos_token"] = Bool{rng() % 2 == 0};
    // Lengths up to 24 bytes fall on both sides of the sixteen-byte path. At about 12 bytes plus
    // two quotes and a comma, some 2,200 tokens fill the 32 KiB buffer, so the larger rounds flush
    // partway through the list.
    const std::size_t n = rng() % 4000;
    StrArray tokens = strings(n, 24);
    if (round % 8 == 0) {  // longer than the streaming buffer, with and without escapes
      // 40,000 bytes can never fit in the 32,768-byte buffer, so the text goes straight to the
      // digest. The random one after it takes the escaping route at a similar size.
      tokens.push_back(std::vector<std::uint8_t>(40'000, 'a'));
      tokens.push_back(bytes(40'000));
    }
    I32Array types;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Full-range values, negative ones included, mostly take the general integer path. The count
      // follows tokens.size(), which must be read before `tokens` is moved into the map.
      types.values.push_back(static_cast<std::int32_t>(rng()));
    }
    m["tokenizer.ggml.tokens"] = std::move(tokens);
    m["tokenizer.ggml.token_type"] = std::move(types);
    m["tokenizer.ggml.merges"] = strings(rng() % 300, 12);

    const auto h = identity_hashes(m);
    ASSERT_TRUE(h) << h.error().to_string();
    // Both sides share the same key lookups, so this compares the writing of the text alone. The
    // hand-written objects above cover which keys are used.
    EXPECT_EQ(h->tokenizer_hash, hash_canonical(tokenizer_object(m).value()).value()) << round;
    EXPECT_EQ(h->architecture_hash, hash_canonical(architecture_object(m).value()).value())
        << round;
    EXPECT_EQ(h->chat_template_hash, sha_of(get_str(m, "tokenizer.chat_template").value()));
  }
  // The objects fail as identity_hashes does.
  Metadata m = small_map();
  m.erase("tokenizer.ggml.pre");
  EXPECT_EQ(tokenizer_object(m).error(), identity_hashes(m).error());
  m = small_map();
  // The tokenizer is intact here, so identity_hashes gets as far as the architecture numbers and
  // meets the same missing key.
  m.erase("llama.block_count");
  EXPECT_EQ(architecture_object(m).error(), identity_hashes(m).error());
}

TEST(GgufVocab, SentencepieceTokensMapByTheirRawBytes) {
  const auto map = metadata_of({});
  const auto v = token_vocab(map);
  ASSERT_TRUE(v);
  const auto& want = tm::vocab(tm::Tokenizer::spm);
  EXPECT_EQ(v->tokens, want.tokens);
  EXPECT_EQ(v->model, "llama");
  EXPECT_EQ(v->eos_token_id, 2u);
  // Equal counts mean that no two tokens share their bytes, as a duplicate would add no entry.
  EXPECT_EQ(v->ids.size(), want.tokens.size());
  for (std::uint32_t i = 0; i < want.tokens.size(); ++i) EXPECT_EQ(v->id_of(want.tokens[i]), i);
  // The six-character text itself is the key, so looking up a real newline finds nothing.
  EXPECT_EQ(v->id_of("<0x0A>"), 13u);  // no byte-token rewriting
  EXPECT_FALSE(v->id_of("\n"));
  EXPECT_TRUE(v->id_of("\xe2\x96\x81hello"));  // U+2581 kept
  EXPECT_FALSE(v->id_of(" hello"));
}

TEST(GgufVocab, ByteLevelTokensMapThroughTheGpt2Alphabet) {
  const auto map = metadata_of({.tokenizer = tm::Tokenizer::bpe});
  const auto v = token_vocab(map);
  ASSERT_TRUE(v);
  const auto& want = tm::vocab(tm::Tokenizer::bpe);
  EXPECT_EQ(v->model, "gpt2");
  EXPECT_EQ(v->eos_token_id, want.eos);
  // The first 256 tokens spell the single bytes in order, so the id equals the byte. This runs the
  // whole decoding table, remapped bytes included.
  for (unsigned byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(v->id_of(std::vector<std::uint8_t>{static_cast<std::uint8_t>(byte)}), byte);
  }
  // "\xc4\xa0" is U+0120. Bytes 0 to 32 are remapped from U+0100 upwards in order, so the space,
  // byte 32, lands on 0x100 + 32 = 0x120.
  const auto hello = std::find(want.tokens.begin(), want.tokens.end(), "\xc4\xa0hello");
  ASSERT_NE(hello, want.tokens.end());
  EXPECT_EQ(v->id_of(" hello"), static_cast<std::uint32_t>(hello - want.tokens.begin()));
  // Lookups take decoded bytes, so the spelling stored in the file is not a key.
  EXPECT_FALSE(v->id_of("\xc4\xa0hello"));
  EXPECT_EQ(v->id_of("<|im_end|>"), want.im_end);
  EXPECT_EQ(v->ids.size(), want.tokens.size());
}

TEST(GgufVocab, EdgeCases) {
  // No table is returned for an empty map, a map without tokens, or tokens of another type;
  // callers must expect null.
  EXPECT_EQ(token_vocab({}), nullptr);
  EXPECT_EQ(token_vocab({{"tokenizer.ggml.model", Str{"gpt2"}}}), nullptr);
  EXPECT_EQ(token_vocab({{"tokenizer.ggml.tokens", Str{"a"}}}), nullptr);

  // The literals are split because a hex escape takes in as many hex digits as follow, and "a" is
  // one. Ids 0 and 4 are equal on purpose, and id 2 is the empty token.
  StrArray tokens =
      str_array({"\xc4\xa0"
                 "a",
                 "\xe2\x82\xac", "", "a",
                 "\xc4\xa0"
                 "a",
                 "z"});
  tokens.push_back("\xef\xbf\xbd", std::vector<std::uint8_t>{0xff});  // invalid UTF-8

  // gpt2: U+0120 is the space; a character outside the table (the euro sign, the
  // replacement character) leaves the token out; equal bytes keep the lowest id.
  auto byte_level = token_vocab({{"tokenizer.ggml.model", Str{"gpt2"}},
                                 {"tokenizer.ggml.tokens", tokens},
                                 {"tokenizer.ggml.eos_token_id", I32{1}}});
  ASSERT_TRUE(byte_level);
  EXPECT_EQ(byte_level->id_of(" a"), 0u);
  EXPECT_FALSE(byte_level->id_of("\xe2\x82\xac"));
  EXPECT_EQ(byte_level->id_of(""), 2u);
  EXPECT_EQ(byte_level->id_of("a"), 3u);
  EXPECT_EQ(byte_level->id_of("z"), 5u);
  // Of seven tokens, ids 1 and 6 cannot be decoded and id 4 repeats id 0, which leaves 0, 2, 3 and
  // 5.
  EXPECT_EQ(byte_level->ids.size(), 4u);
  EXPECT_FALSE(byte_level->eos_token_id);  // stored as i32: none

  // Any other model (case matters): the raw bytes as stored.
  auto raw = token_vocab({{"tokenizer.ggml.model", Str{"GPT2"}},
                          {"tokenizer.ggml.tokens", tokens},
                          {"tokenizer.ggml.eos_token_id", U32{5}}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->id_of("\xc4\xa0"
                       "a"),
            0u);  // the lower of the two equal tokens
  EXPECT_EQ(raw->id_of("\xe2\x82\xac"), 1u);
  // Here the key is the stored byte 0xff, not the replacement character that stands for it in the
  // text.
  EXPECT_EQ(raw->id_of(std::vector<std::uint8_t>{0xff}), 6u);
  EXPECT_FALSE(raw->id_of("\xef\xbf\xbd"));
  EXPECT_EQ(raw->eos_token_id, 5u);
  // The token list keeps duplicates, so its index is still the token id even where `ids` holds
  // fewer entries.
  EXPECT_EQ(raw->tokens.size(), 7u);

  // No model key: no decoder either.
  auto none = token_vocab({{"tokenizer.ggml.tokens", tokens}});
  ASSERT_TRUE(none);
  // A missing model key leaves `model` unset and the raw bytes as keys; it does not prevent the
  // table from being built.
  EXPECT_FALSE(none->model);
  EXPECT_EQ(none->id_of("\xc4\xa0"
                        "a"),
            0u);
  EXPECT_FALSE(none->eos_token_id);
}

}  // namespace
}  // namespace corvane_types::gguf
