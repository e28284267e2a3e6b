/*
 * Checks the GGUF metadata reader by building byte images in memory and comparing the parsed map,
 * or the exact error text, with what each case expects. Most tests start from a 24-byte header,
 * append key/value pairs and pass the result through one of three routes: a span, a temporary
 * file, or a reader that trickles out three bytes at a time. The routes must agree, because the
 * reader may take fields in place, gather them across a buffer edge or copy them piecemeal. Other
 * tests cover files built by the tiny-model helper, cut and oversized input, deep nesting, lossy
 * UTF-8 decoding and error formatting.
 */
#include "corvane_types/gguf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <limits>
#include <random>

#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_types::gguf {
namespace {

namespace tm = testbed::tiny_model;
using tm::ByteWriter;

// Used as a length or count that no input here can satisfy. It also probes arithmetic: 2^62
// elements of 4 bytes come to 2^64, which wraps to 0 in 64 bits, so a plain multiplication would
// make the array look as if it fits.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;

// Takes a view, so a plain literal ends at its first zero byte. To keep embedded zeros, pass a
// string_view with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// A header with `n_kv` pairs to follow.
ByteWriter header(std::uint64_t n_kv, std::uint32_t version = 3) {
  ByteWriter w;
  // Raw bytes carry no length prefix, whereas str() writes a u64 length first. The magic must be
  // exactly these four bytes.
  w.raw(std::string_view("GGUF"));
  w.u32(version);
  w.u64(7);  // tensor count: read, never used
  // The count is written as given and not checked against what follows. The caller must append
  // that many pairs, or leave them out on purpose to provoke a short read.
  w.u64(n_kv);
  return w;
}

// The result outlives the reader, and several callers pass a temporary vector and inspect the map
// afterwards, so the metadata must own its keys and values rather than point into the input.
std::expected<Metadata, GgufError> read_bytes(const std::vector<std::uint8_t>& b) {
  SpanReader r(b);
  return read_metadata(r);
}

// Hands out a few bytes at a time and does not know how many are left, like a pipe.
class TrickleReader final : public ByteReader {
 public:
  explicit TrickleReader(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  std::expected<std::size_t, GgufError> read_some(std::span<std::uint8_t> out) override {
    // A caller that wants 8 bytes has to loop and gets 3, 3 and 2. Since at_ never passes the end
    // of b_, the subtraction cannot wrap, and at the end n becomes 0, which is how the end of
    // input is signalled.
    const std::size_t n = std::min({out.size(), b_.size() - at_, std::size_t{3}});
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t at_ = 0;
};

// Lets a case that wrongly parses show up as a text mismatch. Calling error() on a result that
// holds a value would be undefined behaviour.
std::string error_text(const std::expected<Metadata, GgufError>& r) {
  return r ? std::string("(no error)") : r.error().to_string();
}

// Owns one file on disk for the length of a scope. The process id keeps parallel test processes
// apart and the counter keeps files within one process apart.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes)
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("gguf-test-{}-{}.gguf", ::getpid(), counter_++)) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete before the constructor returns and a test opens it by path.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Removing a path that no longer exists is not an error, so a test may delete or replace the
  // file itself before the object goes away.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(GgufRead, TinyModelFilesGiveTheirMetadataWithTheKeptVariants) {
  for (auto tok : {tm::Tokenizer::spm, tm::Tokenizer::bpe}) {
    // The model has to stay alive while its path is read, so it is created inside the loop body,
    // once for each tokenizer.
    const auto model = tm::TempModel::create({.tokenizer = tok});
    ASSERT_TRUE(model) << model.error();
    const auto map = read_metadata(model->path());
    ASSERT_TRUE(map) << map.error().to_string();
    const auto& v = tm::vocab(tok);

    EXPECT_EQ(std::get<Str>(map->at("general.architecture")).text, "llama");
    EXPECT_EQ(std::get<U32>(map->at("llama.block_count")).value, 2u);
    // Floats are kept as their bit pattern, so the check is exact equality of bits and needs no
    // tolerance.
    EXPECT_EQ(std::get<F32>(map->at("llama.attention.layer_norm_rms_epsilon")).bits,
              std::bit_cast<std::uint32_t>(1e-5f));
    EXPECT_EQ(std::get<Bool>(map->at("tokenizer.ggml.add_bos_token")).value, v.add_bos);
    EXPECT_EQ(std::get<Str>(map->at("tokenizer.chat_template")).text, tm::kChatTemplate);
    // A string array offers both the decoded texts and the raw bytes of each element. Both are
    // compared here, since lossy decoding alone could hide a changed byte.
    const auto& tokens = std::get<StrArray>(map->at("tokenizer.ggml.tokens"));
    EXPECT_EQ(tokens.texts(), v.tokens);
    ASSERT_EQ(tokens.size(), v.tokens.size());
    for (std::size_t i = 0; i < v.tokens.size(); ++i)
      EXPECT_TRUE(std::ranges::equal(tokens.raw(i), bytes_of(v.tokens[i])));
    EXPECT_EQ(std::get<I32Array>(map->at("tokenizer.ggml.token_type")).values, v.token_types);
    EXPECT_EQ(std::get<StrArray>(map->at("tokenizer.ggml.merges")).texts(), v.merges);
    if (tok == tm::Tokenizer::spm) {
      EXPECT_TRUE(std::holds_alternative<Other>(map->at("tokenizer.ggml.scores")));
    }
    // Every pair was read, in key order, and nothing after the metadata was needed.
    const auto first_key = map->begin()->first;
    EXPECT_EQ(first_key, "general.alignment");
    // The two tokenizers give different totals, so adding or dropping a key in the model builder
    // means updating these counts.
    EXPECT_EQ(map->size(), tok == tm::Tokenizer::spm ? 26u : 24u);
  }
}

TEST(GgufRead, StopsAfterTheLastPairAndFailsCleanlyOnEveryCutInsideTheMetadata) {
  const auto full = tm::build({.tokenizer = tm::Tokenizer::bpe});
  SpanReader probe(full);
  ASSERT_TRUE(read_metadata(probe));
  // What the probe leaves unread is what follows the metadata, so the difference is the metadata
  // length: 1000 bytes in all with 300 left would give 700. This has to come after the read above,
  // which moves the probe.
  const std::size_t metadata_end = full.size() - *probe.remaining();
  // The probe has already shown that these bytes parse, so the equality checks below compare real
  // maps and cannot pass by matching two identical errors.
  const auto complete = read_bytes(full);

  // Anything past the metadata (tensor descriptions, data) may be missing or garbage.
  std::vector<std::uint8_t> garbage(full.begin(),
                                    full.begin() + static_cast<std::ptrdiff_t>(metadata_end));
  // Bytes of 0xff would decode as an enormous length or an unknown type if the reader went even
  // one field too far.
  garbage.insert(garbage.end(), 100, 0xff);
  EXPECT_EQ(read_bytes(garbage), complete);
  garbage.resize(metadata_end);
  EXPECT_EQ(read_bytes(garbage), complete);

  // Every cut is tried up to 64, which covers the whole 24-byte header and the start of the pairs.
  // After that the step of 37 shares no factor with 4 or 8, so the cuts land at varying places
  // inside fields.
  for (std::size_t cut = 0; cut < metadata_end; cut += cut < 64 ? 1 : 37) {
    const std::vector<std::uint8_t> part(full.begin(),
                                         full.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto r = read_bytes(part);
    ASSERT_FALSE(r) << cut;
    // Until four bytes are present the input cannot be recognised as GGUF, so running short there
    // counts as an I/O error. From the fifth byte on, the same shortage means malformed metadata.
    const auto kind = cut < 4 ? GgufError::Kind::Io : GgufError::Kind::Malformed;
    EXPECT_EQ(r.error().kind(), kind) << cut;
    EXPECT_TRUE(r.error().detail().ends_with(": failed to fill whole buffer")) << cut;
  }
}

TEST(GgufRead, HeaderAndFileFailuresHaveTheirTexts) {
  EXPECT_EQ(error_text(read_metadata("/nonexistent/model.gguf")),
            "gguf io: No such file or directory");
  // Creating the file first reserves a unique name, which is then reused for a directory. Opening
  // a directory succeeds and the first read fails, which is why this text names the magic while
  // the missing file above has no such part.
  TempFile dir_as_file({});
  std::filesystem::remove(dir_as_file.path());
  std::filesystem::create_directory(dir_as_file.path());
  EXPECT_EQ(error_text(read_metadata(dir_as_file.path())), "gguf io: magic: Is a directory");
  std::filesystem::remove(dir_as_file.path());

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The plain literals end at their first zero, so the bad-magic inputs are five bytes long and
  // show that the magic is judged before the version is read. The last entry gives its length of
  // 12 explicitly: magic, version and half of the tensor count, so the u64 read falls short.
  const Case cases[] = {
      {{}, "gguf io: magic: failed to fill whole buffer"},
      {bytes_of("GGU"), "gguf io: magic: failed to fill whole buffer"},
      {bytes_of("GGUG\x03\0\0\0"), "not a GGUF file (bad magic)"},
      {bytes_of("gguf\x03\0\0\0"), "not a GGUF file (bad magic)"},
      {bytes_of("GGUF\x03\0"), "malformed GGUF metadata: u32: failed to fill whole buffer"},
      {header(0, 2).take(), "unsupported GGUF version 2 (only v3)"},
      {header(0, 1).take(), "unsupported GGUF version 1 (only v3)"},
      {header(0, 0xffffffff).take(), "unsupported GGUF version 4294967295 (only v3)"},
      {bytes_of(std::string_view("GGUF\x03\0\0\0\0\0\0\0", 12)),
       "malformed GGUF metadata: u64: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(read_bytes(c.bytes)), c.text);
    // The same bytes go through the path overload as well, so both entry points must produce
    // identical texts.
    TempFile f(c.bytes);
    EXPECT_EQ(error_text(read_metadata(f.path())), c.text);
  }
  // A version-2 file fails before any key is read, however broken the rest is.
  auto v2 = header(1, 2);
  // This would be the key length of the declared pair. If keys were read before the version check,
  // the error would be about a string instead.
  v2.u64(kHuge);
  EXPECT_EQ(error_text(read_bytes(v2.take())), "unsupported GGUF version 2 (only v3)");
}

// One pair: key, type id, then the value bytes the case writes.
std::vector<std::uint8_t> one_pair(std::uint32_t type,
                                   const std::function<void(ByteWriter&)>& value,
                                   std::uint64_t n_kv = 1) {
  // With the one-letter key, the value starts at byte 37: 24 for the header, 9 for the key with
  // its length, and 4 for the type id. Passing n_kv as 2 leaves room for the caller to append
  // another pair.
  auto w = header(n_kv);
  w.str("k");
  w.u32(type);
  value(w);
  return w.take();
}

TEST(GgufRead, ValuesMapToTheirVariants) {
  struct Case {
    std::string name;
    std::uint32_t type;
    std::function<void(ByteWriter&)> value;
    GgufValue want;
  };
  // Other keeps nothing of the value it stands for, so for those rows equality shows just the
  // variant. That the right number of bytes was skipped is proved by the second pair. An empty
  // array of an unknown element type is accepted because there is no element whose size would
  // matter.
  const Case cases[] = {
      {"u8", 0, [](ByteWriter& w) { w.u8(200); }, Other{}},
      {"i8", 1, [](ByteWriter& w) { w.u8(0xff); }, Other{}},
      {"u16", 2, [](ByteWriter& w) { w.u16(1); }, Other{}},
      {"i16", 3, [](ByteWriter& w) { w.u16(0xffff); }, Other{}},
      {"u32", 4, [](ByteWriter& w) { w.u32(0xfffffffe); }, U32{0xfffffffe}},
      {"i32", 5, [](ByteWriter& w) { w.i32(-5); }, I32{-5}},
      {"f32", 6, [](ByteWriter& w) { w.u32(0x7fc00001); }, F32{0x7fc00001}},  // a NaN, bits kept
      {"bool 0", 7, [](ByteWriter& w) { w.u8(0); }, Bool{false}},
      {"bool 2", 7, [](ByteWriter& w) { w.u8(2); }, Bool{true}},
      {"string", 8, [](ByteWriter& w) { w.str("h\xc3\xa9"); }, Str{"h\xc3\xa9"}},
      {"empty string", 8, [](ByteWriter& w) { w.str(""); }, Str{""}},
      {"u64", 10, [](ByteWriter& w) { w.u64(1); }, Other{}},
      {"i64", 11, [](ByteWriter& w) { w.u64(1); }, Other{}},
      {"f64", 12, [](ByteWriter& w) { w.u64(1); }, Other{}},
      {"string array", 9,
       [](ByteWriter& w) {
         // An array value is an element type id, then a u64 count, then the elements with no type
         // ids of their own.
         w.u32(8);
         w.u64(3);
         w.str("a");
         w.str("\xff\xe2\x82");  // invalid: a lone byte and a cut sequence
         w.str("");
       },
       StrArray{{"a", "\xef\xbf\xbd\xef\xbf\xbd", ""}, {{'a'}, {0xff, 0xe2, 0x82}, {}}}},
      // Each element on its own, though back to back they are valid.
      {"string array of split characters", 9,
       [](ByteWriter& w) {
         w.u32(8);
         w.u64(5);
         w.str("ok");
         // Joined with the next element these bytes form one valid three-byte character. Decoding
         // the array's text as a single run would produce that character, so each element must be
         // decoded by itself and gives one replacement.
         w.str("\xe2\x82");
         w.str("\xac");
         w.str("");
         w.str("\xc3\xa9");
       },
       StrArray{{"ok", "\xef\xbf\xbd", "\xef\xbf\xbd", "", "\xc3\xa9"},
                {{'o', 'k'}, {0xe2, 0x82}, {0xac}, {}, {0xc3, 0xa9}}}},
      {"i32 array", 9,
       [](ByteWriter& w) {
         w.u32(5);
         w.u64(3);
         w.i32(1);
         w.i32(-1);
         w.i32(std::numeric_limits<std::int32_t>::min());
       },
       I32Array{{1, -1, std::numeric_limits<std::int32_t>::min()}}},
      {"empty string array", 9, [](ByteWriter& w) { w.u32(8), w.u64(0); }, StrArray{}},
      {"empty i32 array", 9, [](ByteWriter& w) { w.u32(5), w.u64(0); }, I32Array{}},
      {"empty array of type 99", 9, [](ByteWriter& w) { w.u32(99), w.u64(0); }, Other{}},
      {"u32 array", 9, [](ByteWriter& w) { w.u32(4), w.u64(2), w.u32(1), w.u32(2); }, Other{}},
      {"f32 array", 9, [](ByteWriter& w) { w.u32(6), w.u64(1), w.f32(1.5f); }, Other{}},
      {"bool array", 9, [](ByteWriter& w) { w.u32(7), w.u64(3), w.u8(1), w.u8(0), w.u8(9); },
       Other{}},
      {"u64 array", 9, [](ByteWriter& w) { w.u32(10), w.u64(2), w.u64(1), w.u64(2); }, Other{}},
      {"array of arrays", 9,
       [](ByteWriter& w) {
         // Each inner array repeats its own element type and count, so the four may differ in
         // type. The reader has to walk them all to find where the outer value ends.
         w.u32(9);
         w.u64(4);
         w.u32(8), w.u64(2), w.str("x"), w.str("yz");                 // strings
         w.u32(5), w.u64(1), w.i32(7);                                // i32
         w.u32(99), w.u64(0);                                         // empty, unknown type
         w.u32(9), w.u64(1), w.u32(2), w.u64(2), w.u16(1), w.u16(2);  // nested deeper
       },
       Other{}},
  };
  for (const auto& c : cases) {
    // The pair, then a second pair that must still read correctly after it.
    auto bytes = one_pair(c.type, c.value, 2);
    ByteWriter tail;
    tail.str("z");
    tail.u32(4);
    // If the first value were read one byte short or long, this key, type or number would no
    // longer line up.
    tail.u32(42);
    bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end());
    for (int via_trickle = 0; via_trickle < 2; ++via_trickle) {
      std::expected<Metadata, GgufError> r;
      if (via_trickle) {
        TrickleReader t(bytes);
        r = read_metadata(t);
      } else {
        r = read_bytes(bytes);
      }
      ASSERT_TRUE(r) << c.name << ": " << error_text(r);
      ASSERT_EQ(r->size(), 2u) << c.name;
      EXPECT_EQ(r->at("k"), c.want) << c.name;
      EXPECT_EQ(std::get<U32>(r->at("z")).value, 42u) << c.name;
    }
  }
}

TEST(GgufRead, KeysRepeatEmptyAndInvalidUtf8) {
  EXPECT_EQ(read_bytes(header(0).take()), Metadata{});

  // Three pairs give two entries: the repeated key keeps its last value, even though the type
  // changes from u32 to string. The invalid byte in the other key becomes a replacement character,
  // so lookups must use the decoded form.
  auto w = header(3);
  w.str("a");
  w.u32(4);
  w.u32(1);
  w.str("b\xff");
  w.u32(4);
  w.u32(2);
  w.str("a");
  w.u32(8);
  w.str("second");
  const auto r = read_bytes(w.take());
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<Str>(r->at("a")).text, "second");
  EXPECT_EQ(std::get<U32>(r->at("b\xef\xbf\xbd")).value, 2u);
}

TEST(GgufRead, MalformedMetadataNamesTheReadThatFellShort) {
  // The expected texts are this prefix, the label of the failed read and the suffix. The label
  // names the field being read, so a string whose length is cut reports u64, while one whose bytes
  // are cut reports string.
  const std::string p = "malformed GGUF metadata: ";
  const std::string s = ": failed to fill whole buffer";
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Drops bytes from the end. The sample pair ends with 4 value bytes and 4 type bytes, so
  // dropping 9 also removes the single key byte, and dropping 6 leaves half of the type id. The
  // drop must not exceed the size, or the subtraction wraps.
  auto cut = [](std::vector<std::uint8_t> b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  const Case cases[] = {
      {"more pairs declared than present", header(2).take(), p + "u64" + s},
      {"key cut", cut(one_pair(4, [](ByteWriter& w) { w.u32(1); }), 9), p + "string" + s},
      {"type cut", cut(one_pair(4, [](ByteWriter& w) { w.u32(1); }), 6), p + "u32" + s},
      {"u8", one_pair(0, [](ByteWriter&) {}), p + "u8/bool" + s},
      {"bool", one_pair(7, [](ByteWriter&) {}), p + "u8/bool" + s},
      {"i16", one_pair(3, [](ByteWriter& w) { w.u8(1); }), p + "u16/i16" + s},
      {"u32", one_pair(4, [](ByteWriter& w) { w.u8(1); }), p + "u32" + s},
      {"i32", one_pair(5, [](ByteWriter& w) { w.u8(1); }), p + "i32" + s},
      {"f32", one_pair(6, [](ByteWriter& w) { w.u8(1); }), p + "f32" + s},
      {"f64", one_pair(12, [](ByteWriter& w) { w.u32(1); }), p + "u64/i64/f64" + s},
      {"string length", one_pair(8, [](ByteWriter& w) { w.u32(1); }), p + "u64" + s},
      {"string bytes", one_pair(8, [](ByteWriter& w) { w.u64(5), w.raw(std::string_view("ab")); }),
       p + "string" + s},
      {"array type", one_pair(9, [](ByteWriter& w) { w.u8(8); }), p + "u32" + s},
      {"array count", one_pair(9, [](ByteWriter& w) { w.u32(8); }), p + "u64" + s},
      {"i32 element", one_pair(9, [](ByteWriter& w) { w.u32(5), w.u64(2), w.i32(1); }),
       p + "i32 element" + s},
      {"string element", one_pair(9, [](ByteWriter& w) { w.u32(8), w.u64(2), w.str("x"); }),
       p + "u64" + s},
      {"u16 element", one_pair(9, [](ByteWriter& w) { w.u32(2), w.u64(2), w.u16(1), w.u8(0); }),
       p + "u16/i16" + s},
      {"nested element", one_pair(9, [](ByteWriter& w) { w.u32(9), w.u64(1), w.u32(4), w.u64(1); }),
       p + "u32" + s},
      {"type 13", one_pair(13, [](ByteWriter& w) { w.u32(0); }), p + "unsupported value type 13"},
      {"type 99 array", one_pair(9, [](ByteWriter& w) { w.u32(99), w.u64(1), w.u64(0); }),
       p + "unsupported value type 99"},
      {"type 13 nested",
       one_pair(9, [](ByteWriter& w) { w.u32(9), w.u64(1), w.u32(13), w.u64(1), w.u64(0); }),
       p + "unsupported value type 13"},
      // Declared sizes far beyond the file fail at once, without reading or allocating for them.
      {"huge string", one_pair(8, [](ByteWriter& w) { w.u64(kHuge); }), p + "string" + s},
      {"huge key",
       [] {
         auto w = header(1);
         // The length stands where the key should start and nothing follows it, so the failure
         // comes from the key's bytes and not from its length.
         w.u64(kHuge);
         return w.take();
       }(),
       p + "string" + s},
      {"huge string array", one_pair(9, [](ByteWriter& w) { w.u32(8), w.u64(kHuge), w.str("a"); }),
       p + "u64" + s},
      {"huge i32 array", one_pair(9, [](ByteWriter& w) { w.u32(5), w.u64(kHuge); }),
       p + "i32 element" + s},
      {"huge u64 array", one_pair(9, [](ByteWriter& w) { w.u32(10), w.u64(~std::uint64_t{0}); }),
       p + "u64/i64/f64" + s},
      {"huge nested array", one_pair(9, [](ByteWriter& w) { w.u32(9), w.u64(kHuge); }),
       p + "u32" + s},
      {"huge string in nested array",
       one_pair(9, [](ByteWriter& w) { w.u32(9), w.u64(1), w.u32(8), w.u64(1), w.u64(kHuge); }),
       p + "string" + s},
      {"huge pair count", header(kHuge).take(), p + "u64" + s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(read_bytes(c.bytes)), c.text) << c.name;
    // Without a known remainder the reads run into the end of the input instead.
    TrickleReader t(c.bytes);
    EXPECT_EQ(error_text(read_metadata(t)), c.text) << c.name << " (trickle)";
  }
  // The index picks the "huge string" case by position. Inserting or removing a case above it
  // silently selects another one, so adjust the index with the table.
  TempFile f(cases[21].bytes);
  EXPECT_EQ(error_text(read_metadata(f.path())), cases[21].text);
}

// A model file is mostly tensor data after the metadata, so its size says little about how many
// elements an array really holds: a count that lies fails where the elements run out, without
// reserving for all that the rest of the file could hold.
TEST(GgufRead, CountInALargeFileReservesOnlyWhatIsRead) {
  // The second length, 2^62, exceeds even the enlarged file and stops the parse at the second
  // element. Without it the zero-filled tail would read as a vast run of empty strings, each
  // taking 8 bytes.
  TempFile f(one_pair(9, [](ByteWriter& w) { w.u32(8), w.u64(kHuge), w.str("a"), w.u64(kHuge); }));
  // Sparse: the file system stores none of the tail.
  std::filesystem::resize_file(f.path(), std::uint64_t{1} << 42);
  EXPECT_EQ(error_text(read_metadata(f.path())),
            "malformed GGUF metadata: string: failed to fill whole buffer");
}

TEST(GgufRead, DeeplyNestedArraysAreWalkedWithoutRecursion) {
  constexpr int kDepth = 200000;
  auto w = header(2);
  w.str("deep");
  w.u32(9);
  // Each level is an array holding one array, 12 bytes per level. One call per level would need
  // 200,000 stack frames, so the reader must keep track of the open arrays in its own storage.
  for (int i = 0; i < kDepth; ++i) w.u32(9), w.u64(1);
  w.u32(4), w.u64(1), w.u32(5);
  // Reading this pair correctly shows that the walk came out of all the levels at exactly the
  // right byte.
  w.str("after");
  w.u32(7);
  w.u8(1);
  const auto r = read_bytes(w.take());
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(std::holds_alternative<Other>(r->at("deep")));
  EXPECT_TRUE(std::get<Bool>(r->at("after")).value);
}

TEST(GgufRead, PrimitiveReadersOverAnyReader) {
  ByteWriter w;
  w.u32(0xdeadbeef);
  w.u64(0x0102030405060708);
  w.str("x\xc3");
  w.raw(std::string_view("ab"));
  const auto b = w.take();
  // The reads below share this reader and must follow the order of the writes, since each starts
  // where the last one stopped.
  TrickleReader r(b);
  EXPECT_EQ(read_u32(r).value(), 0xdeadbeefu);
  EXPECT_EQ(read_u64(r).value(), 0x0102030405060708u);
  EXPECT_EQ(read_string(r).value(), "x\xef\xbf\xbd");
  EXPECT_EQ(read_exact_n(r, 2, "tail").value(), bytes_of("ab"));
  EXPECT_EQ(read_exact_n(r, 1, "tail").error().to_string(),
            "malformed GGUF metadata: tail: failed to fill whole buffer");
  // The input is used up by now, yet the error names the type and not a short read, so an unknown
  // type id is rejected before any value bytes are requested.
  const auto v = read_value(r, 99);
  EXPECT_EQ(v.error().to_string(), "malformed GGUF metadata: unsupported value type 99");
}

// Fields are taken in place from the bytes a reader lends, gathered when they cross the end
// of its buffer, and read through read_some when it lends none: all three give the same map.
TEST(GgufRead, LargeArraysReadTheSameThroughEveryKindOfReader) {
  // The fixed seed makes the data the same on every run, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> elements;
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so empty elements occur and element boundaries drift against the
    // reader's buffer edges.
    std::vector<std::uint8_t> e(rng() % 40);
    // Mostly text, with invalid bytes, quotes and control characters mixed in.
    for (auto& b : e) b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : 'a' + rng() % 26;
    elements.push_back(std::move(e));
  }
  elements.insert(elements.begin() + 5000, std::vector<std::uint8_t>(200'000, 'x'));  // > buffer
  std::vector<std::int32_t> numbers(50'000);
  for (auto& n : numbers) n = static_cast<std::int32_t>(rng());

  auto w = header(3);
  w.str("strings");
  w.u32(9), w.u32(8), w.u64(elements.size());
  for (const auto& e : elements) w.u64(e.size()), w.raw(e);
  w.str("skipped");
  // A large array of a type that is not kept, 120,000 bytes in all, sits between the two that are.
  // The numbers after it come out right just when the skip ends on the exact byte.
  w.u32(9), w.u32(6), w.u64(30'000);
  for (int i = 0; i < 30'000; ++i) w.f32(1.0f);
  w.str("numbers");
  w.u32(9), w.u32(5), w.u64(numbers.size());
  for (auto n : numbers) w.i32(n);
  const auto bytes = w.take();

  TempFile f(bytes);
  const auto from_file = read_metadata(f.path());
  ASSERT_TRUE(from_file) << error_text(from_file);
  const auto& strings = std::get<StrArray>(from_file->at("strings"));
  ASSERT_EQ(strings.size(), elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    ASSERT_TRUE(std::ranges::equal(strings.raw(i), elements[i])) << i;
    ASSERT_EQ(strings.text(i), decode_utf8_lossy(elements[i])) << i;
  }
  EXPECT_EQ(std::get<I32Array>(from_file->at("numbers")).values, numbers);
  // Comparing whole maps covers the skipped entry too. The file result was checked for success
  // above, so equality here means equal content.
  EXPECT_EQ(read_bytes(bytes), from_file);
  TrickleReader trickle(bytes);
  EXPECT_EQ(read_metadata(trickle), from_file);

  // The one-field readers move a lending reader by exactly what they read.
  SpanReader r(bytes);
  EXPECT_EQ(read_exact_n(r, 4, "magic").value(), bytes_of("GGUF"));
  EXPECT_EQ(read_u32(r).value(), 3u);
  EXPECT_EQ(read_u64(r).value(), 7u);
  EXPECT_EQ(read_u64(r).value(), 3u);
  EXPECT_EQ(read_string(r).value(), "strings");
  // The bytes consumed are the magic, the version, two counts, the key length and the seven
  // letters of the key, 39 in all. A reader that took more than it returned would leave a smaller
  // remainder.
  EXPECT_EQ(*r.remaining(), bytes.size() - 4 - 4 - 8 - 8 - 8 - 7);
}

TEST(GgufUtf8, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  // U+FFFD, the replacement character, written as its three UTF-8 bytes.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  // A valid start that is cut short collapses into one replacement, while bytes that can never
  // begin a valid sequence are replaced one by one. For example e2 82 gives one, but e0 80 80
  // gives three because 80 may not follow e0. The literal before "A" is split because a hex escape
  // would otherwise swallow the letter as another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\x80", r},
      {"a\xe2\x82", "a" + r},  // cut three-byte sequence: one replacement
      {"\xe2\x82z", r + "z"},
      {"\xf0\x9f\x98"
       "A",
       r + "A"},                            // cut four-byte sequence
      {"\xc0\x80", r + r},                  // overlong lead: each byte on its own
      {"\xe0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf5\x80", r + r},
      {"\xff\xfe", r + r},
      {"\xc3"
       "\xc3\xa9",
       r + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(bytes_of(c.in)), c.out) << c.in;
  }
}

TEST(GgufError, DisplayTextsAndQuotedKeys) {
  using K = GgufError::Kind;
  EXPECT_EQ(fmt::format("{}", GgufError::make<K::Io>("x")), "gguf io: x");
  EXPECT_EQ(GgufError::make<K::BadMagic>().to_string(), "not a GGUF file (bad magic)");
  EXPECT_EQ(GgufError::make<K::UnsupportedVersion>(7).to_string(),
            "unsupported GGUF version 7 (only v3)");
  EXPECT_EQ(GgufError::make<K::Malformed>("m").to_string(), "malformed GGUF metadata: m");
  // The lookups quote the key they name.
  EXPECT_EQ(get_str(Metadata{}, "a.b").error().to_string(),
            "GGUF metadata missing required key \"a.b\" (fail-closed)");
  // The key is present but holds a u32, so the string lookup rejects its type. The quote,
  // backslash, newline and tab in the key each appear as a two-character escape, which keeps the
  // message on one line.
  EXPECT_EQ(get_str(Metadata{{"q\"\\\n\t", U32{1}}}, "q\"\\\n\t").error().to_string(),
            "GGUF key \"q\\\"\\\\\\n\\t\" has an unusable value type");
}

}  // namespace
}  // namespace corvane_types::gguf
