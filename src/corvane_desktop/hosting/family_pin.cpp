/*
 * Keeps a fixed prompt's token ids in a text file and checks them against the engine at each pin
 * step. ensure_family_pin reads and parses the file, asks the engine for the ids, then keeps the
 * file or replaces it. A file that is present but unreadable or unparsable ends the step before
 * the engine is asked, so it is not overwritten. New ids go to a sibling file, are flushed, and
 * are renamed into place. The status handed back and logged is computed from the ids, not from the
 * file's text.
 */
#include "corvane_desktop/hosting/family_pin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/core.h>
#include <fstream>
#include <iterator>
#include <system_error>

#include "corvane_desktop/hosting/family_texts.hpp"
#include "corvane_node/node.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane_desktop::hosting {

namespace fs = std::filesystem;
namespace ft = texts::family;
using corvane_telemetry::Level;

// A Boost.JSON object keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
boost::json::object FamilyPinStatus::to_json() const {
  boost::json::object o;
  o["pin_hash"] = pin_hash;
  o["provenance"] = provenance;
  o["token_count"] = token_count;
  o["version"] = version;
  return o;
}

namespace {

// A fixed set of characters, unlike std::isspace, which follows the locale and is undefined for
// negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One leading '+' is dropped, so "+5" gives 5, while "++5" fails on the second sign and "-0" on
// the minus. Leading zeros are accepted: "007" gives 7.
std::optional<std::uint32_t> parse_id(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next one; times ten plus
    // nine that is 42949672959, far from wrapping 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The ids 1, 22, 333 become "1 22 333" and a newline, which family_pin_plan reads back to the same
// ids.
std::string pin_content(std::span<const std::uint32_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  out += '\n';
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `content` to a fresh `path` and flushes it to disk.
std::expected<void, std::string> write_flushed(const fs::path& path, std::string_view content) {
  // O_TRUNC empties a sibling left by an interrupted run, so no old bytes remain behind a shorter
  // list.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // write() may take fewer bytes than asked; done moves on by what was taken and the loop sends
    // the rest.
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close() may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames the file, so the pin's name does not come to stand for data
  // that has not reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The pin file's text; the error is the unreadable failure's I/O text. Missing: none.
std::expected<std::optional<std::string>, std::string> read_pin(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Only a missing file counts as no pin. Another failure, such as a denied directory, must be an
  // error, or the caller would pin afresh over a file it could not see.
  if (ec && !fs::exists(status)) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(ec.message());
  }
  if (!fs::exists(status)) return std::nullopt;
  // Opening a directory for reading can succeed and fail only at the first read, so it is refused
  // here with a clear text.
  if (fs::is_directory(status)) return std::unexpected(errno_text(EISDIR));
  std::ifstream in(path, std::ios::binary);
  // The stream does not promise to set errno, hence the fallback to EACCES.
  if (!in) return std::unexpected(errno_text(errno != 0 ? errno : EACCES));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(errno_text(EIO));
  if (platform::codec::utf8::valid_prefix(text) != text.size())
    return std::unexpected(std::string(ft::kNotUtf8));
  return text;
}

// The version is logged only for a freshly derived pin; for one taken from the file the fields are
// provenance, tokens and hash.
void log_pin(const corvane_telemetry::Telemetry& telemetry, const FamilyPinStatus& pin) {
  const auto tokens = std::to_string(pin.token_count);
  if (pin.provenance == ft::kProvenanceFile) {
    telemetry.log(Level::Info, ft::kEventPin,
                  {{"provenance", ft::kProvenanceFile}, {"tokens", tokens}, {"hash", pin.pin_hash}});
  } else {
    telemetry.log(Level::Info, ft::kEventPin,
                  {{"provenance", ft::kProvenanceAutoField},
                   {"version", ft::kPromptVersion},
                   {"tokens", tokens},
                   {"hash", pin.pin_hash}});
  }
}

// The count and the hash are taken from ids before the return moves it away.
FamilyPin pin_of(std::vector<std::uint32_t> ids, std::string_view provenance) {
  FamilyPinStatus status{std::string(provenance), std::string(ft::kPromptVersion), ids.size(),
                         family_pin_hash(ids)};
  return {std::move(ids), std::move(status)};
}

}  // namespace

// One bad token discards the whole list: "5 x 7" gives none, not 5 alone.
std::optional<std::vector<std::uint32_t>> family_pin_plan(std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Nothing but whitespace was left, as after the 7 in "5 6 7 ".
    if (start == i) break;
    auto id = parse_id(text.substr(start, i - start));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::string family_pin_hash(std::span<const std::uint32_t> ids) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 4);
  for (auto id : ids) {
    // Shifting fixes the byte order on every host: 0x0201 gives 01 02 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

std::expected<void, FamilyPinError> write_family_pin_file(const fs::path& path,
                                                          std::span<const std::uint32_t> ids) {
  // The sibling lies in the same directory, because rename() cannot move a file across file
  // systems.
  auto part = path;
  part.replace_extension(ft::kPinPartExtension);
  if (auto written = write_flushed(part, pin_content(ids)); !written) {
    return std::unexpected(
        FamilyPinError::make<FamilyPinError::Kind::Io>(std::move(written.error())));
  }
  // rename() replaces an existing pin in one step, so no moment passes without one.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ignored;
    // A failed removal is ignored; the rename's error is the one to report.
    fs::remove(part, ignored);
    return std::unexpected(FamilyPinError::make<FamilyPinError::Kind::Io>(errno_text(err)));
  }
  return {};
}

boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, FamilyPinError>>
derive_family_prompt_ids(std::string_view prompt, const corvane_node::NodeHandle& node) {
  std::string rendered = fmt::format("{}{}{}", ft::kSystemOpen, prompt, ft::kSystemClose);
  auto ids = co_await node.engine_tokenize(std::move(rendered));
  if (!ids)
    co_return std::unexpected(
        FamilyPinError::make<FamilyPinError::Kind::Tokenizer>(ids.error().to_string()));
  // An empty list must not be pinned: the next start would refuse that file as not parsable.
  if (ids->empty())
    co_return std::unexpected(FamilyPinError::make<FamilyPinError::Kind::TokenizerEmpty>());
  co_return std::move(*ids);
}

boost::asio::awaitable<std::expected<FamilyPin, FamilyPinError>> ensure_family_pin(
    fs::path data_dir, const corvane_node::NodeHandle& node,
    const corvane_telemetry::Telemetry& telemetry) {
  const auto path = data_dir / ft::kPinFile;
  auto text = read_pin(path);
  if (!text)
    co_return std::unexpected(
        FamilyPinError::make<FamilyPinError::Kind::Unreadable>(std::move(text.error())));

  std::optional<std::vector<std::uint32_t>> stored;
  // A missing file leaves stored unset, whereas an empty one is present and is refused below.
  if (*text) {
    stored = family_pin_plan(**text);
    if (!stored || stored->empty())
      co_return std::unexpected(FamilyPinError::make<FamilyPinError::Kind::NotParsable>());
  }

  auto derived = co_await derive_family_prompt_ids(ft::kPrompt, node);
  FamilyPin pin;
  // With 5 6 7 stored, a failed derivation or the same ids keep the file, and other ids replace
  // it. With nothing stored, a failed derivation is the step's error.
  if (stored && (!derived || *derived == *stored)) {
    // The engine agrees with the stored ids, or cannot say: the file stands as it is.
    pin = pin_of(std::move(*stored), ft::kProvenanceFile);
  } else {
    // No pin yet, or one this engine no longer tokenizes the same way: pin afresh.
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    if (auto written = write_family_pin_file(path, *derived); !written)
      co_return std::unexpected(std::move(written.error()));
    pin = pin_of(std::move(*derived), ft::kProvenanceAuto);
  }
  log_pin(telemetry, pin.status);
  co_return pin;
}

}  // namespace corvane_desktop::hosting
