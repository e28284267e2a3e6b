/*
 * Reads the pin document, a JSON record of platforms with their bundled files and digests, and
 * checks the files beside an executable against it. verify_bundle passes the embedded document to
 * verify_bundle_with, which parses it, picks the platform and, if asked, the variant, finds the
 * executable's directory and then hashes the files there. The steps stop at the first failure, so
 * a bad document is reported before the disk is touched. Parsing goes down from read_document
 * through read_platform to read_variant over one shared TextReader, so each reader must consume
 * exactly its own value.
 */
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
#include "corvane_runtime/texts.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_runtime::pins {

namespace {

namespace json = platform::json;
namespace utf8 = platform::codec::utf8;
using json::Result;

// A map with text keys; a repeated key keeps the later value.
Result<void> read_map(json::TextReader& r, std::string_view expected,
                      json::FunctionRef<Result<void>(std::string)> on_value) {
  // The type is checked before the brace is consumed, so the error is raised at the value itself
  // and carries the caller's expected text.
  if (r.peek_nonws() != '{') {
    return std::unexpected(r.invalid_type_here(expected));
  }
  r.advance();
  if (auto e = r.enter(); !e) {
    return e;
  }
  auto members = r.read_members([&](std::string_view key) -> Result<void> {
    if (auto e = r.expect_colon(); !e) {
      return e;
    }
    return on_value(std::string(key));
  });
  // This runs whether the members were read or failed, which keeps it paired with enter(); the
  // outcome is returned only afterwards.
  r.leave();
  return members;
}

Result<void> store_string(json::TextReader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) {
    return std::unexpected(v.error());
  }
  out = std::move(*v);
  return {};
}

Result<void> read_string_list(json::TextReader& r, std::vector<std::string>& out) {
  return r.read_sequence([&]() -> Result<void> {
    auto v = r.read_string();
    if (!v) {
      return std::unexpected(v.error());
    }
    out.push_back(std::move(*v));
    return {};
  });
}

Result<void> read_files(json::TextReader& r, std::map<std::string, std::string>& out) {
  return read_map(r, "a map", [&](std::string key) -> Result<void> {
    auto v = r.read_string();
    if (!v) {
      return std::unexpected(v.error());
    }
    out.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
}

// The order matters in three places: the index that read_variant switches on, the bits of
// optional_fields, and the positions in the array form. Moving a name means changing them
// together.
constexpr std::string_view kVariantFields[] = {"archive_url", "archive_sha256", "bundle", "files"};
// Object form: only `files` is required; array form: the values up to `files`.
constexpr json::RecordShape kVariantShape{.type_text = "struct VariantPins",
                                          .short_array_text = "struct VariantPins with 4 elements",
                                          .fields = kVariantFields,
                                          .optional_fields = 0b0111,
                                          .min_array_elements = 4,
                                          .deny_unknown_fields = false};

constexpr std::string_view kPlatformFields[] = {"binary", "archive_url", "archive_sha256",
                                                "bundle", "files",       "variants"};
// Bit i stands for field i, counted from the right: 0b101111 leaves only bit 4 clear, so files is
// the one required field. In array form five values are enough, which lets variants, the last, be
// left out.
constexpr json::RecordShape kPlatformShape{
    .type_text = "struct PlatformPins",
    .short_array_text = "struct PlatformPins with 6 elements",
    .fields = kPlatformFields,
    .optional_fields = 0b101111,
    .min_array_elements = 5,
    .deny_unknown_fields = false};

constexpr std::string_view kPinsFields[] = {"tag", "canonical_build_hash", "platforms"};
constexpr json::RecordShape kPinsShape{.type_text = "struct RuntimePins",
                                       .short_array_text = "struct RuntimePins with 3 elements",
                                       .fields = kPinsFields,
                                       .optional_fields = 0,
                                       .min_array_elements = std::nullopt,
                                       .deny_unknown_fields = false};

Result<void> read_variant(json::TextReader& r, VariantPins& v) {
  auto seen = r.read_record(kVariantShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store_string(r, v.archive_url);
      case 1:
        return store_string(r, v.archive_sha256);
      case 2:
        return read_string_list(r, v.bundle);
      default:
        return read_files(r, v.files);
    }
  });
  if (!seen) {
    return std::unexpected(seen.error());
  }
  return {};
}

Result<void> read_platform(json::TextReader& r, PlatformPins& p) {
  auto seen = r.read_record(kPlatformShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store_string(r, p.binary);
      case 1:
        return store_string(r, p.archive_url);
      case 2:
        return store_string(r, p.archive_sha256);
      case 3:
        return read_string_list(r, p.bundle);
      case 4:
        return read_files(r, p.files);
      default:
        return read_map(r, "a map", [&](std::string key) -> Result<void> {
          // Built apart and stored only once it has been read whole. A repeated variant name
          // replaces the earlier entry entirely; the fields of the two are not merged.
          VariantPins v;
          if (auto e = read_variant(r, v); !e) {
            return e;
          }
          p.variants.insert_or_assign(std::move(key), std::move(v));
          return {};
        });
    }
  });
  if (!seen) {
    return std::unexpected(seen.error());
  }
  return {};
}

Result<RuntimePins> read_document(std::string_view document) {
  json::TextReader r(document);
  RuntimePins pins;
  auto seen = r.read_record(kPinsShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store_string(r, pins.tag);
      case 1:
        return store_string(r, pins.canonical_build_hash);
      default:
        return read_map(r, "a map", [&](std::string key) -> Result<void> {
          PlatformPins p;
          if (auto e = read_platform(r, p); !e) {
            return e;
          }
          pins.platforms.insert_or_assign(std::move(key), std::move(p));
          return {};
        });
    }
  });
  if (!seen) {
    return std::unexpected(seen.error());
  }
  // The record can be complete and the document still be refused here, on what finish() finds
  // after it.
  if (auto e = r.finish(); !e) {
    return std::unexpected(e.error());
  }
  return pins;
}

// The parent as the loader's callers mean it: none for "/" or "", "" for a bare name.
std::optional<std::string> parent_of(const std::string& path) {
  // For example "/opt/engine/server/" gives "/opt/engine", "/opt//server" gives "/opt", "/server"
  // gives "/" and "server" gives an empty text. This works on the text alone, so links and ".."
  // are not resolved.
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
  // The size only guides the reservation. The loop below reads until end of file, so a file that
  // reports 0 or grows meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 1 << 16> chunk{};
  while (true) {
    const auto n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause of the failed read is saved first.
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

std::expected<RuntimePins, json::Error> read_runtime_pins(std::string_view document) {
  return read_document(document);
}

std::expected<PinnedEngine, PinError> verify_bundle_with(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& exe,
    const std::optional<std::string>& variant) {
  const auto fail = [](PinError e) { return std::unexpected(std::move(e)); };
  auto pins = read_runtime_pins(document);
  if (!pins) {
    return fail(PinError::make<PinError::Kind::DocumentInvalid>(pins.error()));
  }
  const auto platform = pins->platforms.find(std::string(platform_key));
  if (platform == pins->platforms.end()) {
    return fail(PinError::make<PinError::Kind::NoPlatform>(platform_key));
  }
  // These pointers lead into pins, which stays alive and unchanged until the function returns.
  const std::vector<std::string>* bundle = &platform->second.bundle;
  const std::map<std::string, std::string>* files = &platform->second.files;
  // A variant replaces the bundle and the digests together; the platform's own lists are not
  // consulted as a fallback.
  if (variant) {
    const auto v = platform->second.variants.find(*variant);
    if (v == platform->second.variants.end()) {
      return fail(PinError::make<PinError::Kind::NoVariant>(*variant, platform_key));
    }
    bundle = &v->second.bundle;
    files = &v->second.files;
  }

  const auto dir = parent_of(exe.native());
  if (!dir) {
    return fail(PinError::make<PinError::Kind::NoParent>());
  }
  struct stat st {};
  // stat() follows links, so a link to a directory passes. It fails on an empty path, so a bare
  // executable name also ends in DirectoryMissing.
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(PinError::make<PinError::Kind::DirectoryMissing>(
        utf8::lossy(*dir, utf8::Replacement::per_byte)));
  }

  // Files are taken in bundle order and the first failure ends the check. A name without an entry
  // in files must still be readable, but its digest is not compared.
  for (const auto& name : *bundle) {
    const auto path = dir->empty() || dir->back() == '/' ? *dir + name : *dir + "/" + name;
    const auto contents = read_whole(path);
    if (!contents) {
      return fail(PinError::make<PinError::Kind::FileUnreadable>(name, contents.error()));
    }
    const auto pinned = files->find(name);
    if (pinned != files->end()) {
      const auto got = digest::sha256_hex(*contents);
      // This compares plain text, so pinned digests must use the same letter case as sha256_hex()
      // writes.
      if (got != pinned->second) {
        return fail(PinError::make<PinError::Kind::FileMismatch>(name, got, pinned->second));
      }
    }
  }
  // Both values are taken from the document, not read out of the engine.
  return PinnedEngine{pins->tag, pins->canonical_build_hash};
}

std::expected<PinnedEngine, PinError> verify_bundle(const std::filesystem::path& exe,
                                                       const std::optional<std::string>& variant) {
  return verify_bundle_with(embedded_runtime_pins(), kPlatformKey, exe, variant);
}

}  // namespace corvane_runtime::pins
