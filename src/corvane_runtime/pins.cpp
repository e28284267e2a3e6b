#include "corvane_runtime/pins.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "corvane_runtime/digest.hpp"
#include "corvane_runtime/runtime_pins.hpp"
#include "corvane_runtime/text.hpp"

namespace corvane_runtime::pins {

namespace {

// A strict pull reader for the pin document: typed records, duplicate and missing field checks,
// records also accepted in array form, every error with its line and column.
struct ReadFailure {
  std::string message;
};

class PinsReader {
 public:
  explicit PinsReader(std::string_view s) : s_(s) {}

  RuntimePins document() {
    RuntimePins pins;
    static constexpr std::array<std::string_view, 3> kFields = {"tag", "canonical_build_hash",
                                                                "platforms"};
    record("struct RuntimePins", kFields, 3, [&](std::size_t i) {
      switch (i) {
        case 0:
          pins.tag = string_value();
          break;
        case 1:
          pins.canonical_build_hash = string_value();
          break;
        default:
          pins.platforms = platforms();
          break;
      }
    });
    ws();
    if (pos_ < s_.size()) {
      fail("trailing characters");
    }
    return pins;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw ReadFailure{fmt::format("{} at line {} column {}", what, line, pos_ - line_start)};
  }

  void ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  char peek() {
    ws();
    if (pos_ >= s_.size()) {
      fail("EOF while parsing a value");
    }
    return s_[pos_];
  }

  void expect(char c, std::string_view what) {
    if (peek() != c) {
      fail(fmt::format("expected {}", what));
    }
    ++pos_;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a string");
      }
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        fail("invalid escape");
    }
    return v;
  }

  // At an opening quote.
  std::string raw_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a string");
      }
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') {
        return out;
      }
      if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a string");
      }
      switch (s_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") {
              fail("unexpected end of hex escape");
            }
            pos_ += 2;
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) {
              fail("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  void literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      fail("expected value");
    }
    pos_ += word.size();
  }

  std::string number() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == from) fail("invalid number");
    };
    digits();
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      digits();
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads any value and returns how a type error names it.
  std::string skip_value(int depth = 0) {
    if (depth > 128) {
      fail("recursion limit exceeded");
    }
    const char c = peek();
    if (c == '"') {
      return "string " + quoted(raw_string());
    }
    if (c == '{') {
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return "map";
      }
      while (true) {
        if (peek() != '"') fail("key must be a string");
        raw_string();
        expect(':', "`:`");
        skip_value(depth + 1);
        const char n = peek();
        ++pos_;
        if (n == '}') return "map";
        if (n != ',') fail("expected `,` or `}`");
      }
    }
    if (c == '[') {
      ++pos_;
      if (peek() == ']') {
        ++pos_;
        return "sequence";
      }
      while (true) {
        skip_value(depth + 1);
        const char n = peek();
        ++pos_;
        if (n == ']') return "sequence";
        if (n != ',') fail("expected `,` or `]`");
      }
    }
    if (c == 't') {
      literal("true");
      return "boolean `true`";
    }
    if (c == 'f') {
      literal("false");
      return "boolean `false`";
    }
    if (c == 'n') {
      literal("null");
      return "null";
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const auto n = number();
      const bool integral = n.find_first_of(".eE") == std::string::npos;
      return fmt::format("{} `{}`", integral ? "integer" : "floating point", n);
    }
    fail("expected value");
  }

  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }

  [[noreturn]] void type_error(std::string_view expected) {
    const auto found = skip_value();
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  std::string string_value() {
    if (peek() != '"') type_error("a string");
    return raw_string();
  }

  std::vector<std::string> string_list() {
    if (peek() != '[') type_error("a sequence");
    ++pos_;
    std::vector<std::string> out;
    if (peek() == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      out.push_back(string_value());
      const char n = peek();
      ++pos_;
      if (n == ']') return out;
      if (n != ',') fail("expected `,` or `]`");
    }
  }

  // A map with text keys; a repeated key keeps the later value.
  template <class Value>
  void map_of(Value&& on_value) {
    if (peek() != '{') type_error("a map");
    ++pos_;
    if (peek() == '}') {
      ++pos_;
      return;
    }
    while (true) {
      if (peek() != '"') fail("key must be a string");
      auto key = raw_string();
      expect(':', "`:`");
      on_value(std::move(key));
      const char n = peek();
      ++pos_;
      if (n == '}') return;
      if (n != ',') fail("expected `,` or `}`");
    }
  }

  std::map<std::string, std::string> string_map() {
    std::map<std::string, std::string> out;
    map_of([&](std::string key) { out.insert_or_assign(std::move(key), string_value()); });
    return out;
  }

  // A record as an object (named fields, others skipped) or as an array of its values in field
  // order; `min_len` values are needed in array form, the last of them required.
  template <std::size_t N, class Field>
  void record(std::string_view name, const std::array<std::string_view, N>& fields,
              std::size_t min_len, Field&& on_field,
              std::initializer_list<std::size_t> required = {}) {
    const char c = peek();
    if (c == '[') {
      ++pos_;
      std::size_t count = 0;
      if (peek() == ']') {
        ++pos_;
      } else {
        while (true) {
          if (count == N)
            fail(fmt::format("invalid length {}, expected fewer elements in array", N + 1));
          on_field(count++);
          const char n = peek();
          ++pos_;
          if (n == ']') break;
          if (n != ',') fail("expected `,` or `]`");
        }
      }
      if (count < min_len) {
        fail(fmt::format("invalid length {}, expected {} with {} elements", count, name, N));
      }
      return;
    }
    if (c != '{') type_error(name);
    ++pos_;
    std::array<bool, N> seen{};
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        if (peek() != '"') fail("key must be a string");
        const auto key = raw_string();
        expect(':', "`:`");
        const auto it = std::find(fields.begin(), fields.end(), key);
        if (it == fields.end()) {
          skip_value();
        } else {
          const auto i = static_cast<std::size_t>(it - fields.begin());
          if (seen[i]) fail(fmt::format("duplicate field `{}`", key));
          seen[i] = true;
          on_field(i);
        }
        const char n = peek();
        ++pos_;
        if (n == '}') break;
        if (n != ',') fail("expected `,` or `}`");
      }
    }
    const auto check = [&](std::size_t i) {
      if (!seen[i]) fail(fmt::format("missing field `{}`", fields[i]));
    };
    if (required.size() == 0) {
      for (std::size_t i = 0; i < N; ++i) check(i);
    } else {
      for (auto i : required) check(i);
    }
  }

  VariantPins variant() {
    VariantPins v;
    static constexpr std::array<std::string_view, 4> kFields = {"archive_url", "archive_sha256",
                                                                "bundle", "files"};
    record("struct VariantPins", kFields, 4,
           [&](std::size_t i) {
             switch (i) {
               case 0:
                 v.archive_url = string_value();
                 break;
               case 1:
                 v.archive_sha256 = string_value();
                 break;
               case 2:
                 v.bundle = string_list();
                 break;
               default:
                 v.files = string_map();
                 break;
             }
           },
           {3});
    return v;
  }

  PlatformPins platform() {
    PlatformPins p;
    static constexpr std::array<std::string_view, 6> kFields = {
        "binary", "archive_url", "archive_sha256", "bundle", "files", "variants"};
    record("struct PlatformPins", kFields, 5,
           [&](std::size_t i) {
             switch (i) {
               case 0:
                 p.binary = string_value();
                 break;
               case 1:
                 p.archive_url = string_value();
                 break;
               case 2:
                 p.archive_sha256 = string_value();
                 break;
               case 3:
                 p.bundle = string_list();
                 break;
               case 4:
                 p.files = string_map();
                 break;
               default:
                 map_of([&](std::string key) {
                   p.variants.insert_or_assign(std::move(key), variant());
                 });
                 break;
             }
           },
           {4});
    return p;
  }

  std::map<std::string, PlatformPins> platforms() {
    std::map<std::string, PlatformPins> out;
    map_of([&](std::string key) { out.insert_or_assign(std::move(key), platform()); });
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The parent as the loader's callers mean it: none for "/" or "", "" for a bare name.
std::optional<std::string> parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") {
    return std::nullopt;
  }
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) {
    return std::string();
  }
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? std::string("/") : parent;
}

std::string os_error_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// The whole file, following links; the OS error text on failure.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(os_error_text(errno));
  }
  std::vector<std::uint8_t> data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 1 << 16> chunk{};
  while (true) {
    const auto n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<RuntimePins, std::string> read_runtime_pins(std::string_view document) {
  try {
    return PinsReader(document).document();
  } catch (const ReadFailure& f) {
    return std::unexpected(f.message);
  }
}

std::expected<PinnedEngine, std::string> verify_bundle_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant) {
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  auto pins = read_runtime_pins(document);
  if (!pins) {
    return fail(fmt::format("embedded runtime-pins.json invalid: {}", pins.error()));
  }
  const auto platform = pins->platforms.find(std::string(platform_key));
  if (platform == pins->platforms.end()) {
    return fail(fmt::format("runtime-pins has no entry for {}", platform_key));
  }
  const std::vector<std::string>* bundle = &platform->second.bundle;
  const std::map<std::string, std::string>* files = &platform->second.files;
  if (variant) {
    const auto v = platform->second.variants.find(*variant);
    if (v == platform->second.variants.end()) {
      return fail(fmt::format("runtime-pins has no '{}' variant for {}", *variant, platform_key));
    }
    bundle = &v->second.bundle;
    files = &v->second.files;
  }

  const auto dir = parent_of(exe.native());
  if (!dir) {
    return fail("engine exe has no parent directory");
  }
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("engine directory missing: {}", text::utf8_lossy(*dir)));
  }

  for (const auto& name : *bundle) {
    const auto path = dir->empty() || dir->back() == '/' ? *dir + name : *dir + "/" + name;
    const auto contents = read_whole(path);
    if (!contents) {
      return fail(fmt::format("bundled file {}: {}", name, contents.error()));
    }
    const auto pinned = files->find(name);
    if (pinned != files->end()) {
      const auto got = digest::sha256_hex(*contents);
      if (got != pinned->second) {
        return fail(
            fmt::format("bundled file {}: sha256 {} != pinned {}", name, got, pinned->second));
      }
    }
  }
  return PinnedEngine{pins->tag, pins->canonical_build_hash};
}

std::expected<PinnedEngine, std::string> verify_bundle(const std::filesystem::path& exe,
                                                       const std::optional<std::string>& variant) {
  return verify_bundle_with(embedded_runtime_pins(), kPlatformKey, exe, variant);
}

}  // namespace corvane_runtime::pins
