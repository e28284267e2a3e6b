#include "corvane_types/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "corvane_types/texts.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/quote.hpp"

namespace corvane_types::gguf {
namespace {

namespace text = texts::gguf;

constexpr std::uint32_t kTypeU8 = 0, kTypeI8 = 1, kTypeU16 = 2, kTypeI16 = 3, kTypeU32 = 4,
                        kTypeI32 = 5, kTypeF32 = 6, kTypeBool = 7, kTypeString = 8, kTypeArray = 9,
                        kTypeU64 = 10, kTypeI64 = 11, kTypeF64 = 12;

// The most elements an array reserves before reading them: far above any real vocabulary.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 20;

GgufError malformed(std::string_view message) {
  return GgufError::make<GgufError::Kind::Malformed>(message);
}

std::string short_read(std::string_view what) {
  return fmt::format(text::kLabelled, what, text::kShortRead);
}

// Takes fields from a reader: in place from the bytes it lends (fill_buffer), through
// read_some when it lends none. What was taken from a lent view is handed back (consume)
// before the reader is asked for anything else and when the cursor ends, so the reader has
// moved by exactly the bytes taken. A field inside the lent view costs a bounds check and a
// copy of its bytes, no call on the reader.
class Cursor {
 public:
  explicit Cursor(ByteReader& r) : r_(r) {}
  ~Cursor() { commit(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Exactly out.size() bytes; the labelled message on failure.
  std::expected<void, std::string> fill(std::span<std::uint8_t> out, std::string_view what) {
    if (out.size() <= view_.size() - at_) {
      std::memcpy(out.data(), view_.data() + at_, out.size());
      at_ += out.size();
      return {};
    }
    std::size_t done = 0;
    return pieces(out.size(), what, [&](std::span<const std::uint8_t> p) {
      std::memcpy(out.data() + done, p.data(), p.size());
      done += p.size();
    });
  }

  // The next n bytes as one span: in place when the reader lends them whole, else gathered
  // in `scratch`. Valid until the cursor is used again.
  std::expected<std::span<const std::uint8_t>, std::string> take(
      std::uint64_t n, std::string_view what, std::vector<std::uint8_t>& scratch) {
    if (n <= view_.size() - at_) {
      const auto out = view_.subspan(at_, static_cast<std::size_t>(n));
      at_ += static_cast<std::size_t>(n);
      return out;
    }
    scratch.clear();
    auto ok = pieces(n, what, [&](std::span<const std::uint8_t> p) {
      scratch.insert(scratch.end(), p.begin(), p.end());
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::span<const std::uint8_t>(scratch);
  }

  std::expected<void, std::string> skip(std::uint64_t n, std::string_view what) {
    if (n <= view_.size() - at_) {
      at_ += static_cast<std::size_t>(n);
      return {};
    }
    return pieces(n, what, [](std::span<const std::uint8_t>) {});
  }

  // The lent bytes not yet taken (possibly none), for loops that take many small fields in
  // place; advance(n) takes n of them.
  std::span<const std::uint8_t> lent() const { return view_.subspan(at_); }
  void advance(std::size_t n) { at_ += n; }

  // The bytes left, when the reader knows.
  std::optional<std::uint64_t> remaining() {
    commit();
    return r_.remaining();
  }

 private:
  void commit() {
    if (at_ != 0) r_.consume(at_);
    view_ = {};
    at_ = 0;
  }

  // A request running past the lent view: handed to `sink` piece by piece as it arrives, so
  // nothing is allocated for bytes that never come. A known remainder shorter than the
  // request fails before anything is read.
  template <typename Sink>
  std::expected<void, std::string> pieces(std::uint64_t n, std::string_view what, Sink&& sink) {
    if (const auto left = remaining(); left && n > *left) {
      return std::unexpected(short_read(what));
    }
    while (n > 0) {
      commit();
      auto lent = r_.fill_buffer();
      if (!lent) return std::unexpected(fmt::format(text::kLabelled, what, lent.error().detail()));
      if (!lent->empty()) {
        view_ = *lent;
        at_ = static_cast<std::size_t>(std::min<std::uint64_t>(n, view_.size()));
        sink(view_.first(at_));
        n -= at_;
        continue;
      }
      std::array<std::uint8_t, 4096> chunk;  // a reader that lends nothing
      auto got = r_.read_some(std::span(chunk).first(std::min<std::uint64_t>(n, chunk.size())));
      if (!got) return std::unexpected(fmt::format(text::kLabelled, what, got.error().detail()));
      if (*got == 0) return std::unexpected(short_read(what));
      sink(std::span<const std::uint8_t>(chunk).first(*got));
      n -= *got;
    }
    return {};
  }

  ByteReader& r_;
  std::span<const std::uint8_t> view_;
  std::size_t at_ = 0;  // taken from view_, not yet consumed
};

// The most bytes StrArray::append_stored takes in one call: a FileReader's buffer.
constexpr std::size_t kStoredWindow = 64 * 1024;

// One load, not a byte at a time: every length and element of the metadata passes here.
template <typename T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <typename T>
std::expected<T, GgufError> read_le(Cursor& c, std::string_view what) {
  std::array<std::uint8_t, sizeof(T)> b;
  if (auto ok = c.fill(b, what); !ok) return std::unexpected(malformed(std::move(ok.error())));
  return load_le<T>(b.data());
}

std::expected<std::uint32_t, GgufError> u32_of(Cursor& c) {
  return read_le<std::uint32_t>(c, text::kLabelU32);
}

std::expected<std::uint64_t, GgufError> u64_of(Cursor& c) {
  return read_le<std::uint64_t>(c, text::kLabelU64);
}

// Reads and drops `count` elements of `width` bytes each.
std::expected<void, GgufError> skip_fixed(Cursor& c, std::uint64_t count, std::size_t width,
                                          std::string_view what) {
  if (const auto left = c.remaining(); left && count > *left / width) {
    return std::unexpected(malformed(short_read(what)));
  }
  // In steps, so that count * width cannot overflow when the remainder is unknown.
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  while (count > 0) {
    const std::uint64_t n = std::min(count, kStep);
    if (auto ok = c.skip(n * width, what); !ok) return std::unexpected(malformed(ok.error()));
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

// A string's bytes (length by u64_of), in place or in `scratch`.
std::expected<std::span<const std::uint8_t>, GgufError> string_bytes(
    Cursor& c, std::vector<std::uint8_t>& scratch) {
  auto len = u64_of(c);
  if (!len) return std::unexpected(std::move(len.error()));
  auto bytes = c.take(*len, text::kLabelString, scratch);
  if (!bytes) return std::unexpected(malformed(std::move(bytes.error())));
  return *bytes;
}

std::expected<std::string, GgufError> string_of(Cursor& c) {
  std::vector<std::uint8_t> scratch;
  auto bytes = string_bytes(c, scratch);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_utf8_lossy(*bytes);
}

// Reads and drops the elements of an array whose value is not kept. Arrays nested in it are
// walked with an explicit stack: the nesting depth comes from the file and must not become
// recursion depth.
std::expected<void, GgufError> skip_array(Cursor& c, std::uint32_t element_type,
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
      auto len = u64_of(c);
      if (!len) return std::unexpected(std::move(len.error()));
      if (auto ok = skip_fixed(c, *len, 1, text::kLabelString); !ok) return ok;
    } else if (top.type == kTypeArray) {
      --top.left;
      auto type = u32_of(c);
      if (!type) return std::unexpected(std::move(type.error()));
      auto n = u64_of(c);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 0) stack.push_back({*type, *n});  // invalidates `top`
    } else if (top.type == kTypeI32) {
      // A nested array of i32 is an I32Array, read element by element.
      if (auto ok = skip_fixed(c, top.left, 4, text::kLabelI32Element); !ok) return ok;
      top.left = 0;
    } else if (const auto f = fixed_of(top.type); f.width != 0) {
      if (auto ok = skip_fixed(c, top.left, f.width, f.label); !ok) return ok;
      top.left = 0;
    } else {
      return std::unexpected(unsupported(top.type));
    }
  }
  return {};
}

std::expected<GgufValue, GgufError> array_of(Cursor& c) {
  auto type = u32_of(c);
  if (!type) return std::unexpected(std::move(type.error()));
  auto count = u64_of(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*type == kTypeString) {
    const auto left = c.remaining();
    StrArray out;
    // Every element takes at least its 8-byte length, so the file bounds the reservation; a
    // model file is mostly tensor data, so a cap keeps a lying count from reserving for all of
    // it before the elements run out. Longer lists grow as they are read.
    const auto elements = std::min<std::uint64_t>({*count, left ? *left / 8 : 4096, kReserveCap});
    // Token texts average well under 16 bytes.
    const auto text_bytes = std::min<std::uint64_t>(elements * 16, left ? *left : 0);
    out.reserve(static_cast<std::size_t>(elements), static_cast<std::size_t>(text_bytes));
    std::vector<std::uint8_t> scratch;  // an element the reader does not lend whole
    for (std::uint64_t i = 0; i < *count;) {
      // The elements lent whole with their lengths, the usual case, are taken in place at once.
      if (const auto [taken, used] = out.append_stored(c.lent(), *count - i); taken > 0) {
        c.advance(used);
        i += taken;
        continue;
      }
      auto bytes = string_bytes(c, scratch);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      out.push_back(*bytes);
      ++i;
    }
    return out;
  }
  if (*type == kTypeI32) {
    const auto left = c.remaining();
    if (left && *count > *left / 4) {
      return std::unexpected(malformed(short_read(text::kLabelI32Element)));
    }
    I32Array out;
    // Bounded by the file through the check above, and by the cap as for strings.
    out.values.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*count, left ? kReserveCap : 4096)));
    for (std::uint64_t i = 0; i < *count;) {
      // The elements lent whole in one go, then one at a time across the buffer's end.
      const auto v = c.lent();
      const auto whole = std::min<std::uint64_t>(*count - i, v.size() / 4);
      if (whole > 0) {
        const std::size_t old = out.values.size();
        out.values.resize(old + static_cast<std::size_t>(whole));
        for (std::size_t k = 0; k < whole; ++k) {
          out.values[old + k] = static_cast<std::int32_t>(load_le<std::uint32_t>(v.data() + 4 * k));
        }
        c.advance(static_cast<std::size_t>(4 * whole));
        i += whole;
        continue;
      }
      auto one = read_le<std::uint32_t>(c, text::kLabelI32Element);
      if (!one) return std::unexpected(std::move(one.error()));
      out.values.push_back(static_cast<std::int32_t>(*one));
      ++i;
    }
    return out;
  }
  if (auto ok = skip_array(c, *type, *count); !ok) return std::unexpected(std::move(ok.error()));
  return Other{};
}

std::expected<GgufValue, GgufError> value_of(Cursor& c, std::uint32_t type) {
  auto wrap = [](auto&& v, auto make) -> std::expected<GgufValue, GgufError> {
    if (!v) return std::unexpected(std::move(v.error()));
    return make(*v);
  };
  switch (type) {
    case kTypeU8:
    case kTypeI8:
      return wrap(read_le<std::uint8_t>(c, text::kLabelU8), [](auto) { return Other{}; });
    case kTypeBool:
      return wrap(read_le<std::uint8_t>(c, text::kLabelU8), [](auto b) { return Bool{b != 0}; });
    case kTypeU16:
    case kTypeI16:
      return wrap(read_le<std::uint16_t>(c, text::kLabelU16), [](auto) { return Other{}; });
    case kTypeU32:
      return wrap(u32_of(c), [](auto v) { return U32{v}; });
    case kTypeI32:
      return wrap(read_le<std::uint32_t>(c, text::kLabelI32),
                  [](auto v) { return I32{static_cast<std::int32_t>(v)}; });
    case kTypeF32:
      return wrap(read_le<std::uint32_t>(c, text::kLabelF32), [](auto v) { return F32{v}; });
    case kTypeString:
      return wrap(string_of(c), [](auto& s) { return Str{std::move(s)}; });
    case kTypeArray:
      return array_of(c);
    case kTypeU64:
    case kTypeI64:
    case kTypeF64:
      return wrap(read_le<std::uint64_t>(c, text::kLabelU64Like), [](auto) { return Other{}; });
    default:
      return std::unexpected(unsupported(type));
  }
}

std::string_view chars_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// ---- readers ----

FileReader::FileReader(int fd, std::optional<std::uint64_t> size)
    : fd_(fd), size_(size), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(o.fd_),
      size_(o.size_),
      consumed_(o.consumed_),
      buffer_(std::move(o.buffer_)),
      begin_(o.begin_),
      end_(o.end_) {
  o.fd_ = -1;
  o.begin_ = o.end_ = 0;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileReader, GgufError> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(GgufError::make<GgufError::Kind::Io>(std::strerror(errno)));
  struct stat st {};
  std::optional<std::uint64_t> size;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  return FileReader(fd, size);
}

std::expected<std::span<const std::uint8_t>, GgufError> FileReader::fill_buffer() {
  if (begin_ == end_ && buffer_) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.get(), kBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(GgufError::make<GgufError::Kind::Io>(std::strerror(errno)));
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return std::span<const std::uint8_t>(buffer_.get() + begin_, end_ - begin_);
}

void FileReader::consume(std::size_t n) {
  n = std::min(n, end_ - begin_);
  begin_ += n;
  consumed_ += n;
}

std::expected<std::size_t, GgufError> FileReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  auto lent = fill_buffer();
  if (!lent) return std::unexpected(std::move(lent.error()));
  const std::size_t n = std::min(out.size(), lent->size());
  std::memcpy(out.data(), lent->data(), n);
  consume(n);
  return n;
}

std::optional<std::uint64_t> FileReader::remaining() const {
  if (!size_) return std::nullopt;
  return *size_ > consumed_ ? *size_ - consumed_ : 0;
}

std::expected<std::size_t, GgufError> SpanReader::read_some(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

std::expected<std::vector<std::uint8_t>, GgufError> read_exact_n(ByteReader& r, std::uint64_t count,
                                                                 std::string_view what) {
  Cursor c(r);
  std::vector<std::uint8_t> scratch;
  auto bytes = c.take(count, what, scratch);
  if (!bytes) return std::unexpected(malformed(std::move(bytes.error())));
  if (bytes->data() == scratch.data()) return scratch;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::uint32_t, GgufError> read_u32(ByteReader& r) {
  Cursor c(r);
  return u32_of(c);
}

std::expected<std::uint64_t, GgufError> read_u64(ByteReader& r) {
  Cursor c(r);
  return u64_of(c);
}

std::expected<std::string, GgufError> read_string(ByteReader& r) {
  Cursor c(r);
  return string_of(c);
}

std::expected<GgufValue, GgufError> read_value(ByteReader& r, std::uint32_t type) {
  Cursor c(r);
  return value_of(c, type);
}

std::expected<Metadata, GgufError> read_metadata(ByteReader& r) {
  Cursor c(r);
  std::array<std::uint8_t, 4> magic{};
  if (auto ok = c.fill(magic, text::kLabelMagic); !ok) {
    return std::unexpected(GgufError::make<GgufError::Kind::Io>(ok.error()));
  }
  if (magic != std::array<std::uint8_t, 4>{'G', 'G', 'U', 'F'}) {
    return std::unexpected(GgufError::make<GgufError::Kind::BadMagic>());
  }
  auto version = u32_of(c);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != 3)
    return std::unexpected(GgufError::make<GgufError::Kind::UnsupportedVersion>(*version));
  auto tensors = u64_of(c);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  auto count = u64_of(c);
  if (!count) return std::unexpected(std::move(count.error()));

  Metadata map;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = string_of(c);
    if (!key) return std::unexpected(std::move(key.error()));
    auto type = u32_of(c);
    if (!type) return std::unexpected(std::move(type.error()));
    auto value = value_of(c, *type);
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

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  return platform::codec::utf8::is_valid(chars_of(b));
}

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> b) {
  platform::codec::utf8::append_lossy(out, chars_of(b),
                                      platform::codec::utf8::Replacement::per_run);
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> b) {
  return platform::codec::utf8::lossy(chars_of(b), platform::codec::utf8::Replacement::per_run);
}

// ---- string arrays ----

StrArray::StrArray(const std::vector<std::string>& texts,
                   const std::vector<std::vector<std::uint8_t>>& raw) {
  const std::size_t n = std::min(texts.size(), raw.size());
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) push_back(texts[i], raw[i]);
}

void StrArray::reserve(std::size_t elements, std::size_t bytes) {
  raw_ends_.reserve(elements);
  raw_bytes_.reserve(bytes);
}

std::span<const std::uint8_t> StrArray::raw(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : raw_ends_[i - 1];
  return std::span(raw_bytes_).subspan(begin, raw_ends_[i] - begin);
}

std::string_view StrArray::text(std::size_t i) const {
  if (texts_are_raw_) {
    const auto r = raw(i);
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }
  const std::size_t begin = i == 0 ? 0 : text_ends_[i - 1];
  return std::string_view(text_bytes_).substr(begin, text_ends_[i] - begin);
}

std::string_view StrArray::joined_texts() const {
  if (texts_are_raw_) return {reinterpret_cast<const char*>(raw_bytes_.data()), raw_bytes_.size()};
  return text_bytes_;
}

std::span<const std::size_t> StrArray::text_ends() const {
  return texts_are_raw_ ? raw_ends_ : text_ends_;
}

std::vector<std::string> StrArray::texts() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(text(i));
  return out;
}

void StrArray::append_raw(std::span<const std::uint8_t> raw) {
  raw_bytes_.insert(raw_bytes_.end(), raw.begin(), raw.end());
  raw_ends_.push_back(raw_bytes_.size());
}

void StrArray::split_texts() {
  if (!texts_are_raw_) return;
  text_bytes_.assign(raw_bytes_.begin(), raw_bytes_.end());
  text_ends_ = raw_ends_;
  texts_are_raw_ = false;
}

void StrArray::push_back(std::span<const std::uint8_t> raw) {
  if (texts_are_raw_ && is_valid_utf8(raw)) {
    append_raw(raw);
    return;
  }
  split_texts();
  append_raw(raw);
  append_utf8_lossy(text_bytes_, raw);
  text_ends_.push_back(text_bytes_.size());
}

std::pair<std::uint64_t, std::size_t> StrArray::append_stored(std::span<const std::uint8_t> stored,
                                                              std::uint64_t max) {
  // A buffer's worth at a time: room for it is made below before knowing what the texts take,
  // and a reader lending a whole file must not make that the file's size.
  stored = stored.first(std::min(stored.size(), kStoredWindow));
  std::uint64_t n = 0;
  std::size_t at = 0;
  // The next element when `stored` holds it whole with its length.
  const auto next = [&](std::size_t& len) {
    if (n >= max || stored.size() - at < 8) return false;
    const std::uint64_t l = load_le<std::uint64_t>(stored.data() + at);
    if (l > stored.size() - at - 8) return false;
    len = static_cast<std::size_t>(l);
    return true;
  };
  std::size_t len = 0;
  if (!texts_are_raw_) {
    for (; next(len); ++n, at += 8 + len) push_back(stored.subspan(at + 8, len));
    return {n, at};
  }
  // Each element is valid UTF-8 when all of them back to back are and none starts with a
  // continuation byte: then no character runs from one into the next. Room is made for the
  // most the window can hold (each element takes at least its 8-byte length), and the texts
  // and their ends are written at cursors held in locals: stores of bytes may alias anything,
  // so through the vectors the compiler would reload their members after every one.
  const std::size_t old_bytes = raw_bytes_.size();
  const std::size_t old_count = raw_ends_.size();
  const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(max, stored.size() / 8));
  raw_bytes_.resize(old_bytes + stored.size());  // more than the texts take; trimmed below
  raw_ends_.resize(old_count + most);
  std::uint8_t* const base = raw_bytes_.data();
  std::uint8_t* out = base + old_bytes;
  std::size_t* const ends = raw_ends_.data() + old_count;
  std::size_t* e = ends;
  const std::uint8_t* in = stored.data();
  const std::uint8_t* const last = in + stored.size();
  std::uint8_t split = 0;  // 0x80 once an element starts with a continuation byte
  while (e != ends + most && last - in >= 8) {
    const std::uint64_t l = load_le<std::uint64_t>(in);
    if (l > static_cast<std::uint64_t>(last - in - 8)) break;
    len = static_cast<std::size_t>(l);
    const std::uint8_t* const text = in + 8;
    if (len <= 16 && last - text >= 16) {
      std::memcpy(out, text, 16);  // a fixed-size copy is a move, not a call
    } else {
      std::memcpy(out, text, len);
    }
    if (len != 0) split |= static_cast<std::uint8_t>(text[0] & ~(text[0] << 1));
    out += len;
    *e++ = static_cast<std::size_t>(out - base);
    in = text + len;
  }
  n = static_cast<std::uint64_t>(e - ends);
  at = static_cast<std::size_t>(in - stored.data());
  raw_bytes_.resize(static_cast<std::size_t>(out - base));
  raw_ends_.resize(old_count + static_cast<std::size_t>(n));
  if ((split & 0x80) == 0 && is_valid_utf8(std::span(raw_bytes_).subspan(old_bytes))) {
    return {n, at};
  }
  raw_bytes_.resize(old_bytes);  // one by one instead
  raw_ends_.resize(old_count);
  for (std::size_t from = 0; from < at;) {
    const auto l = static_cast<std::size_t>(load_le<std::uint64_t>(stored.data() + from));
    push_back(stored.subspan(from + 8, l));
    from += 8 + l;
  }
  return {n, at};
}

void StrArray::push_back(std::string_view text, std::span<const std::uint8_t> raw) {
  if (texts_are_raw_ && std::ranges::equal(std::as_bytes(std::span(text)), std::as_bytes(raw))) {
    append_raw(raw);
    return;
  }
  split_texts();
  append_raw(raw);
  text_bytes_.append(text);
  text_ends_.push_back(text_bytes_.size());
}

bool operator==(const StrArray& a, const StrArray& b) {
  if (a.raw_ends_ != b.raw_ends_ || a.raw_bytes_ != b.raw_bytes_) return false;
  if (a.texts_are_raw_ && b.texts_are_raw_) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.text(i) != b.text(i)) return false;
  }
  return true;
}

}  // namespace corvane_types::gguf
