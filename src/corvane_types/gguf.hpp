#pragma once
// GGUF model files: the key/value metadata of version 3 files (tensors are never read), the
// identity hashes derived from it, and the token vocabulary the engine adapter uses.

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_types/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_types::gguf {

// ---- errors ----

// A missing or unusable key is quoted in the display; the message of Io and Malformed is kept
// as the detail.
struct GgufErrorSpec {
  enum class Kind : std::uint8_t {
    Io,
    BadMagic,
    UnsupportedVersion,
    Malformed,
    MissingKey,
    UnusableType,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Io, texts::gguf::kIo},
      {Kind::BadMagic, texts::gguf::kBadMagic},
      {Kind::UnsupportedVersion, texts::gguf::kUnsupportedVersion},
      {Kind::Malformed, texts::gguf::kMalformed},
      {Kind::MissingKey, texts::gguf::kMissingKey},
      {Kind::UnusableType, texts::gguf::kUnusableType},
  };
  static constexpr Kind detail_kinds[] = {Kind::Io, Kind::Malformed};  // the message
};
using GgufError = platform::error::Error<GgufErrorSpec>;

// ---- values ----

struct U32 {
  std::uint32_t value;
  friend bool operator==(const U32&, const U32&) = default;
};
struct I32 {
  std::int32_t value;
  friend bool operator==(const I32&, const I32&) = default;
};
struct F32 {
  std::uint32_t bits;  // the IEEE-754 bit pattern as stored
  friend bool operator==(const F32&, const F32&) = default;
};
struct Bool {
  bool value;
  friend bool operator==(const Bool&, const Bool&) = default;
};
struct Str {
  std::string text;  // decoded, invalid UTF-8 replaced by U+FFFD
  friend bool operator==(const Str&, const Str&) = default;
};
// A string array, packed: the file's bytes of all elements back to back with one end offset
// each, so a 100k-token vocabulary is a few allocations rather than one or two per token. The
// decoded texts are the raw bytes themselves while every element is valid UTF-8 (the usual
// case); from the first element that is not, they are kept beside them.
class StrArray {
 public:
  StrArray() = default;
  // Elements given as decoded texts and raw bytes of equal count (maps built by hand).
  StrArray(const std::vector<std::string>& texts,
           const std::vector<std::vector<std::uint8_t>>& raw);

  std::size_t size() const { return raw_ends_.size(); }
  bool empty() const { return raw_ends_.empty(); }
  std::span<const std::uint8_t> raw(std::size_t i) const;
  std::string_view text(std::size_t i) const;  // decoded
  std::vector<std::string> texts() const;      // a copy of the decoded texts
  // All decoded texts back to back, and where each ends in them: element i is
  // joined_texts()[text_ends()[i - 1] .. text_ends()[i]), from 0 for the first.
  std::string_view joined_texts() const;
  std::span<const std::size_t> text_ends() const;

  // Appends an element from its raw bytes; the text is their lossy UTF-8 decoding.
  void push_back(std::span<const std::uint8_t> raw);
  // Appends elements stored back to back as a file keeps them (each an 8-byte little-endian
  // length, then its bytes), at most `max` of them, up to the first that `stored` does not
  // hold whole; each as push_back(raw) would. Returns how many were taken and the bytes they
  // took. Lets a reader of a vocabulary check and copy the elements of a buffer in one go.
  std::pair<std::uint64_t, std::size_t> append_stored(std::span<const std::uint8_t> stored,
                                                      std::uint64_t max);
  // Appends an element whose decoded text is given.
  void push_back(std::string_view text, std::span<const std::uint8_t> raw);
  void reserve(std::size_t elements, std::size_t bytes = 0);

  // Element by element: equal raw bytes and equal texts.
  friend bool operator==(const StrArray& a, const StrArray& b);

 private:
  void append_raw(std::span<const std::uint8_t> raw);
  void split_texts();  // from now on the texts are kept apart from the raw bytes

  // Grown by resize() without zeroing: append_stored makes room for a buffer's worth of
  // elements, writes what it reads there and trims the rest.
  template <typename T>
  struct Uninitialised : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <typename U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using Ends = std::vector<std::size_t, Uninitialised<std::size_t>>;

  std::vector<std::uint8_t, Uninitialised<std::uint8_t>> raw_bytes_;
  Ends raw_ends_;
  bool texts_are_raw_ = true;
  std::string text_bytes_;  // only when !texts_are_raw_
  Ends text_ends_;
};
struct I32Array {
  std::vector<std::int32_t> values;
  friend bool operator==(const I32Array&, const I32Array&) = default;
};
struct Other {  // a value read and not kept
  friend bool operator==(const Other&, const Other&) = default;
};

using GgufValue = std::variant<U32, I32, F32, Bool, Str, StrArray, I32Array, Other>;

// Ordered by the key's bytes; a key that occurs twice holds the later value.
using Metadata = std::map<std::string, GgufValue>;

// ---- reading ----

// A source of bytes for the readers below.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 at the end; an Io error with the system's text on failure.
  virtual std::expected<std::size_t, GgufError> read_some(std::span<std::uint8_t> out) = 0;
  // The bytes left, when known. A declared length beyond them fails as a short read at once,
  // without reading or allocating for it.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }

  // Readers that hold bytes in memory lend them out, so the metadata reader takes its fields
  // in place instead of copying each through read_some. The bytes buffered and not yet taken,
  // reading more first when none are; empty at the end and for readers without a buffer (the
  // caller then uses read_some). consume(n) takes n of the lent bytes.
  virtual std::expected<std::span<const std::uint8_t>, GgufError> fill_buffer() {
    return std::span<const std::uint8_t>{};
  }
  virtual void consume(std::size_t) {}
};

// An opened file through a 64 KiB buffer: large enough that reading the metadata costs about
// as many system calls as any plain sequential read of it.
class FileReader final : public ByteReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  static std::expected<FileReader, GgufError> open(const std::filesystem::path& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() override;

  std::expected<std::size_t, GgufError> read_some(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override;
  std::expected<std::span<const std::uint8_t>, GgufError> fill_buffer() override;
  void consume(std::size_t n) override;

 private:
  FileReader(int fd, std::optional<std::uint64_t> size);
  int fd_;
  std::optional<std::uint64_t> size_;  // regular files only
  std::uint64_t consumed_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes, not zeroed
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Bytes in memory.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, GgufError> read_some(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - at_; }
  std::expected<std::span<const std::uint8_t>, GgufError> fill_buffer() override {
    return bytes_.subspan(at_);
  }
  void consume(std::size_t n) override { at_ += std::min(n, bytes_.size() - at_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::expected<std::vector<std::uint8_t>, GgufError> read_exact_n(ByteReader& reader,
                                                                 std::uint64_t count,
                                                                 std::string_view label);
std::expected<std::uint32_t, GgufError> read_u32(ByteReader& reader);
std::expected<std::uint64_t, GgufError> read_u64(ByteReader& reader);
std::expected<std::string, GgufError> read_string(ByteReader& reader);
std::expected<GgufValue, GgufError> read_value(ByteReader& reader, std::uint32_t value_type);

// Header and metadata of the file at `path`; nothing partial on failure.
std::expected<Metadata, GgufError> read_metadata(const std::filesystem::path& path);
// The same over any reader positioned at the file's first byte.
std::expected<Metadata, GgufError> read_metadata(ByteReader& reader);

// UTF-8 decoding that never fails: each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes);
// Whether the bytes are well-formed UTF-8 (decoding would change nothing).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// ---- identity hashes ----

struct GgufIdentityHashes {
  std::string tokenizer_hash;
  std::string chat_template_hash;
  std::string architecture_hash;
  friend bool operator==(const GgufIdentityHashes&, const GgufIdentityHashes&) = default;
};

// Fails closed, on the first missing or wrongly typed key in a fixed order. The canonical text
// of the two objects is written straight into the digests.
std::expected<GgufIdentityHashes, GgufError> identity_hashes(const Metadata& map);

// The two hashed objects as JSON values, with the same lookups and errors: tokenizer_hash and
// architecture_hash are hash_canonical of these. For tests and diagnostics; identity_hashes
// does not build them.
std::expected<boost::json::value, GgufError> tokenizer_object(const Metadata& map);
std::expected<boost::json::value, GgufError> architecture_object(const Metadata& map);

std::expected<std::string, GgufError> get_str(const Metadata& map, std::string_view key);
std::expected<std::vector<std::string>, GgufError> get_str_array(const Metadata& map,
                                                                 std::string_view key);
// Always "tokenizer.ggml.token_type".
std::expected<std::vector<std::int32_t>, GgufError> get_i32_array(const Metadata& map);
std::expected<boost::json::value, GgufError> u32_value(const Metadata& map, std::string_view key);
std::expected<boost::json::value, GgufError> f32_bits_value(const Metadata& map,
                                                            std::string_view key);
std::expected<boost::json::value, GgufError> nullable_u32(const Metadata& map,
                                                          std::string_view key);
std::expected<boost::json::value, GgufError> nullable_bool(const Metadata& map,
                                                           std::string_view key);

// 64 lowercase hex digits of SHA-256 over the value's canonical JSON.
std::expected<std::string, GgufError> hash_canonical(const boost::json::value& value);
// 64 lowercase hex digits of SHA-256 over the bytes.
std::string hex_sha256(std::span<const std::uint8_t> bytes);

// ---- token vocabulary ----

struct ByteStringHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint8_t> b) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
struct ByteStringEqual {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

struct TokenVocab {
  std::vector<std::string> tokens;            // the decoded token texts, by id
  std::optional<std::string> model;           // "tokenizer.ggml.model" when it is a text
  std::optional<std::uint32_t> eos_token_id;  // none when the model declares none
  // A token's bytes to its id; for equal byte strings the lowest id. Empty: no byte lookup.
  std::unordered_map<std::vector<std::uint8_t>, std::uint32_t, ByteStringHash, ByteStringEqual> ids;

  std::optional<std::uint32_t> id_of(std::span<const std::uint8_t> bytes) const;
  std::optional<std::uint32_t> id_of(std::string_view bytes) const;
};

// Null when the map holds no usable token list.
std::shared_ptr<const TokenVocab> token_vocab(const Metadata& map);

}  // namespace corvane_types::gguf
