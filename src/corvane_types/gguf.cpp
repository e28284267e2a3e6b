#include "corvane_types/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "corvane_types/texts.hpp"
#include "platform/json/quote.hpp"

namespace corvane_types::gguf {
namespace {

namespace text = texts::gguf;

constexpr std::uint32_t kTypeU8 = 0, kTypeI8 = 1, kTypeU16 = 2, kTypeI16 = 3, kTypeU32 = 4,
                        kTypeI32 = 5, kTypeF32 = 6, kTypeBool = 7, kTypeString = 8, kTypeArray = 9,
                        kTypeU64 = 10, kTypeI64 = 11, kTypeF64 = 12;

// The most elements an array reserves before reading them: far above any real vocabulary.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 20;

// Fills `out` completely, or gives the labelled message of the failure. A known remainder
// shorter than the request fails before anything is read.
std::expected<void, std::string> fill(ByteReader& r, std::span<std::uint8_t> out,
                                      std::string_view what) {
  if (const auto left = r.remaining(); left && out.size() > *left) {
    return std::unexpected(fmt::format(text::kLabelled, what, text::kShortRead));
  }
  while (!out.empty()) {
    auto n = r.read_some(out);
    if (!n) return std::unexpected(fmt::format(text::kLabelled, what, n.error()));
    if (*n == 0) return std::unexpected(fmt::format(text::kLabelled, what, text::kShortRead));
    out = out.subspan(*n);
  }
  return {};
}

GgufError malformed(std::string message) {
  return GgufError::malformed(std::move(message));
}

template <typename T>
std::expected<T, GgufError> read_le(ByteReader& r, std::string_view what) {
  std::array<std::uint8_t, sizeof(T)> b{};
  if (auto ok = fill(r, b, what); !ok) return std::unexpected(malformed(std::move(ok.error())));
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
  return static_cast<T>(v);
}

// Reads and drops `count` elements of `width` bytes each.
std::expected<void, GgufError> skip_fixed(ByteReader& r, std::uint64_t count, std::size_t width,
                                          std::string_view what) {
  if (const auto left = r.remaining(); left && count > *left / width) {
    return std::unexpected(malformed(fmt::format(text::kLabelled, what, text::kShortRead)));
  }
  std::array<std::uint8_t, 4096> sink{};
  const std::uint64_t per_chunk = sink.size() / width;
  while (count > 0) {
    const std::uint64_t n = std::min(count, per_chunk);
    if (auto ok = fill(r, std::span(sink).first(n * width), what); !ok) {
      return std::unexpected(malformed(std::move(ok.error())));
    }
    count -= n;
  }
  return {};
}

// Width and label of the fixed-width value types; width 0 for the others.
struct Fixed {
  std::size_t width;
  std::string_view label;
};
Fixed fixed_of(std::uint32_t type) {
  switch (type) {
    case kTypeU8:
    case kTypeI8:
    case kTypeBool:
      return {1, text::kLabelU8};
    case kTypeU16:
    case kTypeI16:
      return {2, text::kLabelU16};
    case kTypeU32:
      return {4, text::kLabelU32};
    case kTypeI32:
      return {4, text::kLabelI32};
    case kTypeF32:
      return {4, text::kLabelF32};
    case kTypeU64:
    case kTypeI64:
    case kTypeF64:
      return {8, text::kLabelU64Like};
    default:
      return {0, {}};
  }
}

GgufError unsupported(std::uint32_t type) {
  return malformed(fmt::format(text::kUnsupportedValueType, type));
}

std::expected<std::vector<std::uint8_t>, GgufError> read_string_bytes(ByteReader& r) {
  auto len = read_u64(r);
  if (!len) return std::unexpected(std::move(len.error()));
  return read_exact_n(r, *len, text::kLabelString);
}

// Reads and drops the elements of an array whose value is not kept. Arrays nested in it are
// walked with an explicit stack: the nesting depth comes from the file and must not become
// recursion depth.
std::expected<void, GgufError> skip_array(ByteReader& r, std::uint32_t element_type,
                                          std::uint64_t count) {
  struct Frame {
    std::uint32_t type;
    std::uint64_t left;
  };
  std::vector<Frame> stack{{element_type, count}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.left == 0) {
      stack.pop_back();
      continue;
    }
    if (top.type == kTypeString) {
      --top.left;
      auto len = read_u64(r);
      if (!len) return std::unexpected(std::move(len.error()));
      if (auto ok = skip_fixed(r, *len, 1, text::kLabelString); !ok) return ok;
    } else if (top.type == kTypeArray) {
      --top.left;
      auto type = read_u32(r);
      if (!type) return std::unexpected(std::move(type.error()));
      auto n = read_u64(r);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 0) stack.push_back({*type, *n});  // invalidates `top`
    } else if (top.type == kTypeI32) {
      // A nested array of i32 is an I32Array, read element by element.
      if (auto ok = skip_fixed(r, top.left, 4, text::kLabelI32Element); !ok) return ok;
      top.left = 0;
    } else if (const auto f = fixed_of(top.type); f.width != 0) {
      if (auto ok = skip_fixed(r, top.left, f.width, f.label); !ok) return ok;
      top.left = 0;
    } else {
      return std::unexpected(unsupported(top.type));
    }
  }
  return {};
}

std::expected<GgufValue, GgufError> read_array(ByteReader& r) {
  auto type = read_u32(r);
  if (!type) return std::unexpected(std::move(type.error()));
  auto count = read_u64(r);
  if (!count) return std::unexpected(std::move(count.error()));
  const auto left = r.remaining();
  if (*type == kTypeString) {
    StrArray out;
    // Every element takes at least its 8-byte length, so the file bounds the reservation; a
    // model file is mostly tensor data, so a cap keeps a lying count from reserving for all of
    // it before the elements run out. Longer lists grow as they are read.
    const auto reserve = std::min<std::uint64_t>({*count, left ? *left / 8 : 4096, kReserveCap});
    out.texts.reserve(reserve);
    out.raw.reserve(reserve);
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto bytes = read_string_bytes(r);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      out.texts.push_back(decode_utf8_lossy(*bytes));
      out.raw.push_back(std::move(*bytes));
    }
    return out;
  }
  if (*type == kTypeI32) {
    if (left && *count > *left / 4) {
      return std::unexpected(
          malformed(fmt::format(text::kLabelled, text::kLabelI32Element, text::kShortRead)));
    }
    I32Array out;
    // Bounded by the file through the check above, and by the cap as for strings.
    out.values.reserve(std::min<std::uint64_t>(*count, left ? kReserveCap : 4096));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto v = read_le<std::uint32_t>(r, text::kLabelI32Element);
      if (!v) return std::unexpected(std::move(v.error()));
      out.values.push_back(static_cast<std::int32_t>(*v));
    }
    return out;
  }
  if (auto ok = skip_array(r, *type, *count); !ok) return std::unexpected(std::move(ok.error()));
  return Other{};
}

}  // namespace

std::string to_string(const GgufError& e) {
  using K = GgufError::Kind;
  switch (e.kind()) {
    case K::Io:
      return fmt::format(text::kIo, e.detail());
    case K::BadMagic:
      return std::string(text::kBadMagic);
    case K::UnsupportedVersion:
      return fmt::format(text::kUnsupportedVersion, e.version());
    case K::Malformed:
      return fmt::format(text::kMalformed, e.detail());
    case K::MissingKey:
      return fmt::format(text::kMissingKey, platform::json::debug_quote(e.detail()));
    case K::UnusableType:
      return fmt::format(text::kUnusableType, platform::json::debug_quote(e.detail()));
  }
  return {};
}

// ---- readers ----

FileReader::FileReader(int fd, std::optional<std::uint64_t> size)
    : fd_(fd), size_(size), buffer_(8 * 1024) {}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(o.fd_),
      size_(o.size_),
      consumed_(o.consumed_),
      buffer_(std::move(o.buffer_)),
      begin_(o.begin_),
      end_(o.end_) {
  o.fd_ = -1;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileReader, GgufError> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(GgufError::io(std::strerror(errno)));
  struct stat st {};
  std::optional<std::uint64_t> size;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return FileReader(fd, size);
}

std::expected<std::size_t, std::string> FileReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  consumed_ += n;
  return n;
}

std::optional<std::uint64_t> FileReader::remaining() const {
  if (!size_) return std::nullopt;
  return *size_ > consumed_ ? *size_ - consumed_ : 0;
}

std::expected<std::size_t, std::string> SpanReader::read_some(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

std::expected<std::vector<std::uint8_t>, GgufError> read_exact_n(ByteReader& r, std::uint64_t count,
                                                                 std::string_view what) {
  if (const auto left = r.remaining(); left && count > *left) {
    return std::unexpected(malformed(fmt::format(text::kLabelled, what, text::kShortRead)));
  }
  // Without a known remainder the buffer grows with what actually arrives.
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::vector<std::uint8_t> out;
  while (out.size() < count) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(std::min(count - at, kChunk)));
    if (auto ok = fill(r, std::span(out).subspan(at), what); !ok) {
      return std::unexpected(malformed(std::move(ok.error())));
    }
  }
  return out;
}

std::expected<std::uint32_t, GgufError> read_u32(ByteReader& r) {
  return read_le<std::uint32_t>(r, text::kLabelU32);
}

std::expected<std::uint64_t, GgufError> read_u64(ByteReader& r) {
  return read_le<std::uint64_t>(r, text::kLabelU64);
}

std::expected<std::string, GgufError> read_string(ByteReader& r) {
  auto bytes = read_string_bytes(r);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_utf8_lossy(*bytes);
}

std::expected<GgufValue, GgufError> read_value(ByteReader& r, std::uint32_t type) {
  auto wrap = [](auto&& v, auto make) -> std::expected<GgufValue, GgufError> {
    if (!v) return std::unexpected(std::move(v.error()));
    return make(*v);
  };
  switch (type) {
    case kTypeU8:
    case kTypeI8:
      return wrap(read_le<std::uint8_t>(r, text::kLabelU8), [](auto) { return Other{}; });
    case kTypeBool:
      return wrap(read_le<std::uint8_t>(r, text::kLabelU8), [](auto b) { return Bool{b != 0}; });
    case kTypeU16:
    case kTypeI16:
      return wrap(read_le<std::uint16_t>(r, text::kLabelU16), [](auto) { return Other{}; });
    case kTypeU32:
      return wrap(read_u32(r), [](auto v) { return U32{v}; });
    case kTypeI32:
      return wrap(read_le<std::uint32_t>(r, text::kLabelI32),
                  [](auto v) { return I32{static_cast<std::int32_t>(v)}; });
    case kTypeF32:
      return wrap(read_le<std::uint32_t>(r, text::kLabelF32), [](auto v) { return F32{v}; });
    case kTypeString:
      return wrap(read_string(r), [](auto& s) { return Str{std::move(s)}; });
    case kTypeArray:
      return read_array(r);
    case kTypeU64:
    case kTypeI64:
    case kTypeF64:
      return wrap(read_le<std::uint64_t>(r, text::kLabelU64Like), [](auto) { return Other{}; });
    default:
      return std::unexpected(unsupported(type));
  }
}

std::expected<Metadata, GgufError> read_metadata(ByteReader& r) {
  std::array<std::uint8_t, 4> magic{};
  if (auto ok = fill(r, magic, text::kLabelMagic); !ok) {
    return std::unexpected(GgufError::io(std::move(ok.error())));
  }
  if (magic != std::array<std::uint8_t, 4>{'G', 'G', 'U', 'F'}) {
    return std::unexpected(GgufError::bad_magic());
  }
  auto version = read_u32(r);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != 3) return std::unexpected(GgufError::unsupported_version(*version));
  auto tensors = read_u64(r);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  auto count = read_u64(r);
  if (!count) return std::unexpected(std::move(count.error()));

  Metadata map;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = read_string(r);
    if (!key) return std::unexpected(std::move(key.error()));
    auto type = read_u32(r);
    if (!type) return std::unexpected(std::move(type.error()));
    auto value = read_value(r, *type);
    if (!value) return std::unexpected(std::move(value.error()));
    map.insert_or_assign(std::move(*key), std::move(*value));
  }
  return map;
}

std::expected<Metadata, GgufError> read_metadata(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return read_metadata(*reader);
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t lead = b[i];
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which excludes overlong forms,
    // surrogates and values above U+10FFFF); later bytes are 80..BF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      len = 3;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      len = 4;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    }
    std::size_t good = 1;  // bytes of the longest valid prefix
    if (len != 0) {
      while (good < len && i + good < b.size()) {
        const std::uint8_t c = b[i + good];
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
        if (!ok) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
    } else {
      // One replacement for the maximal invalid prefix (at least the lead byte).
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace corvane_types::gguf
