#include "corvane_node/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "corvane_dns/resolver.hpp"
#include "corvane_node/texts.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/sync.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/client.hpp"

#ifndef CORVANE_MODEL_HUB_URL
#define CORVANE_MODEL_HUB_URL "https://huggingface.co"
#endif

namespace corvane_node::artifact {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gguf = corvane_types::gguf;

ArtifactError sha256_mismatch(std::string expected, std::string got) {
  return ArtifactError::make<ArtifactError::Kind::Sha256Mismatch>(expected, got)
      .with_cause(DigestMismatch{std::move(expected), std::move(got)});
}

std::string default_hub_base_url() {
  return CORVANE_MODEL_HUB_URL;
}

std::string artifact_url(const ModelProfileManifest& manifest, std::string_view hub_base_url) {
  const auto& artifacts = manifest.artifact_hashes();
  const std::string_view path = artifacts.empty() ? std::string_view() : artifacts.front().path;
  return fmt::format("{}/{}/resolve/{}/{}", hub_base_url, manifest.hf_repo(),
                     manifest.hf_revision().str(), path);
}

std::string artifact_url(const ModelProfileManifest& manifest) {
  return artifact_url(manifest, default_hub_base_url());
}

std::expected<std::string, ArtifactError> artifact_file_name(
    const std::vector<ArtifactHash>& artifacts) {
  if (artifacts.size() != 1) {
    return std::unexpected(ArtifactError::make<ArtifactError::Kind::UnsupportedManifest>(
        std::string(texts::kExactlyOneArtifact)));
  }
  const std::string& path = artifacts.front().path;
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    return std::unexpected(ArtifactError::make<ArtifactError::Kind::UnsupportedManifest>(
        std::string(texts::kNoFileName)));
  }
  return name;
}

std::string sanitize_file_name(std::string_view name) {
  namespace utf8 = platform::codec::utf8;
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // One mark per character; the bytes of a broken sequence go together as one.
    const utf8::Step ch = utf8::step(name, i);
    const char32_t c = ch.code_point;
    const bool keep = ch.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += ch.valid ? ch.length : utf8::invalid_run(name, i);
  }
  return out;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<std::string, std::error_code> file_sha256(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  platform::crypto::Sha256 hash;
  std::vector<std::uint8_t> piece(65536);
  for (;;) {
    const auto n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  return platform::codec::hex_encode(hash.finish());
}

namespace {

// One lock per profile directory: calls for the same profile take turns, so a file that one
// call is still downloading or checking is never judged or recorded by another.
std::shared_ptr<platform::async::Mutex<>> profile_lock(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<platform::async::Mutex<>>> locks;
  std::lock_guard lock(mutex);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<platform::async::Mutex<>>();
    slot = held;
  }
  return held;
}

std::string triple(std::string_view a, std::string_view b, std::string_view c) {
  return fmt::format(texts::kArtifactTriple, a, b, c);
}

// The first `n` characters of a lossily decoded text.
std::string first_chars(const std::string& bytes, std::size_t n) {
  namespace utf8 = platform::codec::utf8;
  std::string text = utf8::lossy(bytes, utf8::Replacement::per_run);
  text.resize(utf8::prefix_bytes(text, n));
  return text;
}

// The partial download, written through an 8 KiB buffer.
class PartialFile {
 public:
  static std::expected<PartialFile, std::error_code> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    return PartialFile(fd);
  }
  // The file as an interrupted transfer left it; writes go on at its end.
  static std::expected<PartialFile, std::error_code> open_append(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return PartialFile(fd);
  }
  PartialFile(PartialFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), used_(o.used_) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Small pieces gather in the buffer; a piece at least as large as the buffer goes to the file
  // in one write, after what the buffer holds.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) {
    if (used_ + bytes.size() > buffer_.size()) {
      if (auto f = flush(); !f) return f;
    }
    if (bytes.size() >= buffer_.size()) return write_all(bytes);
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }

  std::expected<void, std::error_code> flush() {
    auto w = write_all(std::span<const std::uint8_t>(buffer_.data(), used_));
    if (w) used_ = 0;
    return w;
  }

  // Drops everything written so far.
  std::expected<void, std::error_code> truncate() {
    used_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(last_error());
    return {};
  }

  // Flushed to the disk before it is closed: the file is renamed into place next, and a crash
  // must not leave an empty or partial file under the final name.
  std::expected<void, std::error_code> close() {
    if (auto f = flush(); !f) return f;
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  explicit PartialFile(int fd) : fd_(fd), buffer_(8192) {}
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// Removes the partial file when the download leaves without moving it into place. Held by the
// download itself, not by the jobs writing the file, whose closures may be released later.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// The body moves from the network to the hash and the file in blocks this large: one job on the
// blocking pool for each, while the next block arrives.
constexpr std::size_t kBlockSize = 4 * 1024 * 1024;
// A block goes on once it has waited this long with bytes in it: progress on a slow link.
constexpr auto kBlockWait = std::chrono::milliseconds(200);

using Block = std::vector<std::uint8_t>;

// The partial file and the running hash of what went into it; shared with the jobs writing and
// hashing, which may outlive an abandoned download.
struct Sink {
  explicit Sink(PartialFile f) : file(std::move(f)) {}
  PartialFile file;
  platform::crypto::Sha256 hash;
  std::uint64_t written = 0;  // bytes the file holds, or will once its buffer is out
  bool over_limit = false;    // the body passed its size: never resumed

  // Back to an empty file and a fresh hash.
  std::expected<void, std::error_code> restart() {
    if (auto t = file.truncate(); !t) return t;
    (void)hash.finish();  // starts it over
    written = 0;
    return {};
  }
};

struct Filled {
  std::size_t size = 0;
  bool ended = false;  // the body is over; `size` bytes are its last
  // The body broke after `size` more bytes; they are kept, so a resumed transfer need not
  // fetch them again.
  std::optional<platform::http::HttpError> error;
};

asio::awaitable<std::expected<Filled, platform::http::HttpError>> fill(
    platform::http::Response& response, std::shared_ptr<Block> block) {
  Filled out;
  const auto start = std::chrono::steady_clock::now();
  while (out.size < block->size()) {
    auto n = co_await response.read_some(std::span(*block).subspan(out.size));
    if (!n) {
      if (out.size == 0) co_return std::unexpected(std::move(n.error()));
      out.error = std::move(n.error());
      out.ended = true;
      break;
    }
    if (*n == 0) {
      out.ended = true;
      break;
    }
    out.size += *n;
    if (std::chrono::steady_clock::now() - start >= kBlockWait) break;
  }
  co_return out;
}

fs::path partial_path(const fs::path& path) {
  fs::path p = path;
  p.replace_extension(texts::kPartExtension);
  return p;
}

}  // namespace

ArtifactManager::ArtifactManager(fs::path data_dir)
    : ArtifactManager(std::move(data_dir), ArtifactOptions{default_hub_base_url()}) {}

ArtifactManager::ArtifactManager(fs::path data_dir, ArtifactOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {
  // No total time limit: the request's own limits bound the head and each stall of the body.
  auto client = corvane_dns::apply(platform::http::Client::builder()).build();
  if (client) client_ = std::make_unique<platform::http::Client>(std::move(*client));
}

ArtifactManager::~ArtifactManager() = default;
ArtifactManager::ArtifactManager(ArtifactManager&&) noexcept = default;

std::expected<fs::path, ArtifactError> ArtifactManager::artifact_path(
    const ModelProfileManifest& manifest) const {
  auto name = artifact_file_name(manifest.artifact_hashes());
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string file = sanitize_file_name(*name);
  // "." and ".." pass the character rule but would name the profile directory or its parent.
  if (file == "." || file == "..") {
    return std::unexpected(ArtifactError::make<ArtifactError::Kind::UnsupportedManifest>(
        std::string(texts::kFileNameLeavesDir)));
  }
  std::string dir = manifest.derive_profile_id();
  std::replace(dir.begin(), dir.end(), ':', '_');
  return data_dir_ / texts::kModelsDir / dir / file;
}

asio::awaitable<std::expected<fs::path, ArtifactError>> ArtifactManager::ensure_artifact(
    const ModelProfileManifest& manifest, LockedStore& store, Progress progress) {
  auto path = artifact_path(manifest);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string key = fs::absolute(*path).lexically_normal().parent_path().string();
  auto lock = profile_lock(key);
  auto turn = lock->lock();
  auto guard = co_await std::move(turn);
  // Named, not temporaries inside the co_await: g++ 12 may destroy those twice.
  auto task = ensure_locked(manifest, std::move(*path), store, std::move(progress));
  co_return co_await std::move(task);
}

namespace {

// Whether a "/"-separated text has a segment that is "." or "..": in an address such a segment
// names another place than the text says.
bool has_dot_segment(std::string_view text) {
  while (true) {
    const auto slash = text.find('/');
    const auto segment = text.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash + 1);
  }
}

// The first byte and the whole length of a "bytes A-B/T" Content-Range.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> content_range(
    std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash == 0) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  auto first = number(value.substr(0, dash));
  if (!first) return std::nullopt;
  return std::pair(*first, number(value.substr(slash + 1)));
}

// The bytes of a partial file left by an interrupted download, hashed in 64 KiB pieces.
std::expected<void, std::error_code> hash_existing(const fs::path& path, std::uint64_t size,
                                                   platform::crypto::Sha256& hash) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::vector<std::uint8_t> piece(65536);
  while (size > 0) {
    const auto n = ::read(fd.get(), piece.data(), std::min<std::uint64_t>(piece.size(), size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    hash.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
    size -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Transfers after a cut that are tried within one call; each must have brought new bytes.
constexpr int kResumes = 3;

asio::awaitable<std::expected<void, ArtifactError>> transfer(
    platform::http::Response& response, std::shared_ptr<Sink> sink,
    std::optional<std::uint64_t> total, std::uint64_t cap, const Progress& progress);

// Why the file at `path` is not the manifest's model (its GGUF identity hashes), if it is not.
std::optional<ArtifactError> identity_problem(const ModelProfileManifest& manifest,
                                              const fs::path& path) {
  auto meta = gguf::read_metadata(path);
  if (!meta)
    return ArtifactError::make<ArtifactError::Kind::GgufIdentity>(meta.error().to_string());
  auto derived = gguf::identity_hashes(*meta);
  if (!derived)
    return ArtifactError::make<ArtifactError::Kind::GgufIdentity>(derived.error().to_string());
  const std::string& mt = manifest.tokenizer_hash().str();
  const std::string& mc = manifest.chat_template_hash().str();
  const std::string& ma = manifest.architecture_hash().str();
  if (derived->tokenizer_hash != mt || derived->chat_template_hash != mc ||
      derived->architecture_hash != ma) {
    return ArtifactError::make<ArtifactError::Kind::GgufIdentity>(fmt::format(
        texts::kRederivedMismatch,
        triple(derived->tokenizer_hash, derived->chat_template_hash, derived->architecture_hash),
        triple(mt, mc, ma)));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<fs::path, ArtifactError>> ArtifactManager::ensure_locked(
    const ModelProfileManifest& manifest, fs::path path, LockedStore& store, Progress progress) {
  using Result = std::expected<fs::path, ArtifactError>;
  const std::string expected = manifest.artifact_hashes().front().sha256.str();

  // Present means something readable there: a dangling link counts as absent, and the download's
  // rename replaces it.
  std::error_code status_error;
  (void)fs::status(path, status_error);
  if (!status_error) {
    std::expected<std::string, std::error_code> digest;
    try {
      auto hash_file = [path] { return file_sha256(path); };
      auto task = platform::async::blocking(std::move(hash_file));
      digest = co_await std::move(task);
    } catch (const std::exception& e) {
      co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(e.what()));
    }
    if (!digest)
      co_return std::unexpected(
          ArtifactError::make<ArtifactError::Kind::Io>(digest.error().message()));
    if (*digest == expected) {
      auto task = finish_verification(manifest, path, store);
      auto done = co_await std::move(task);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return Result(path);
    }
    // Another file stays where it is until its replacement has been checked: a failed
    // download must not leave the profile with nothing.
  }

  for (const std::string_view text : {std::string_view(manifest.hf_repo()),
                                      std::string_view(manifest.artifact_hashes().front().path)}) {
    if (has_dot_segment(text)) {
      co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::UnsupportedManifest>(
          fmt::format(texts::kDotSegment, text)));
    }
  }

  std::error_code mkdir_error;
  fs::create_directories(path.parent_path(), mkdir_error);
  if (mkdir_error)
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(mkdir_error.message()));
  const fs::path partial = partial_path(path);
  if (!client_)
    co_return std::unexpected(
        ArtifactError::make<ArtifactError::Kind::Network>(std::string(texts::kArtifactNoClient)));

  // What an earlier, interrupted call left: its bytes are hashed again and the transfer goes
  // on from their end.
  std::uint64_t kept = 0;
  {
    std::error_code ec;
    const auto st = fs::symlink_status(partial, ec);
    if (!ec && fs::is_regular_file(st)) {
      const auto size = fs::file_size(partial, ec);
      if (!ec) kept = size;
    }
  }
  auto file = kept > 0 ? PartialFile::open_append(partial) : PartialFile::create(partial);
  if (!file)
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(file.error().message()));
  // Removed on every failure but a cut, which keeps it for the next transfer.
  RemoveUnlessKept cleanup(partial);
  auto sink = std::make_shared<Sink>(std::move(*file));
  if (kept > 0) {
    auto prefix = [sink, partial, kept] { return hash_existing(partial, kept, sink->hash); };
    std::expected<void, std::error_code> hashed;
    try {
      auto task = platform::async::blocking(std::move(prefix));
      hashed = co_await std::move(task);
    } catch (const std::exception& e) {
      co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(e.what()));
    }
    if (hashed) {
      sink->written = kept;
    } else if (auto reset = sink->restart(); !reset) {
      co_return std::unexpected(
          ArtifactError::make<ArtifactError::Kind::Io>(reset.error().message()));
    }
  }
  const bool resumed_from_disk = sink->written > 0;

  const std::string url = artifact_url(manifest, options_.hub_base_url);
  int resumes_left = kResumes;
  bool whole_again = resumed_from_disk;  // one more whole transfer if the resumed file is bad
  for (;;) {
    const std::uint64_t from = sink->written;
    auto request = platform::http::Request::get(url)
                       .with_timeout(options_.no_progress_limit)
                       .with_progress_timeout(options_.no_progress_limit);
    if (from > 0) {
      request.header(std::string(texts::kRangeHeader), fmt::format(texts::kRangeValue, from));
    }
    auto send = client_->send(std::move(request));
    auto response = co_await std::move(send);
    if (!response) {
      if (from > 0) cleanup.keep();
      co_return std::unexpected(
          ArtifactError::make<ArtifactError::Kind::Network>(response.error().to_string()));
    }
    const auto status = response->status();
    if (from > 0 && status == 416) {
      // The kept bytes are not a prefix of this file: start over.
      if (auto reset = sink->restart(); !reset)
        co_return std::unexpected(
            ArtifactError::make<ArtifactError::Kind::Io>(reset.error().message()));
      continue;
    }
    if (status < 200 || status > 299) {
      auto body = co_await response->text();
      if (from > 0) cleanup.keep();
      co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Http>(
          status, body ? first_chars(*body, 200) : std::string()));
    }
    std::optional<std::uint64_t> total = response->content_length();
    if (from > 0) {
      std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;
      if (status == 206) {
        if (auto value = response->header("content-range")) range = content_range(*value);
      }
      if (range && range->first == from) {
        total = range->second;
      } else if (status == 206) {
        // A range other than the one asked for: ask for the whole file.
        if (auto reset = sink->restart(); !reset)
          co_return std::unexpected(
              ArtifactError::make<ArtifactError::Kind::Io>(reset.error().message()));
        continue;
      } else if (auto reset = sink->restart(); !reset) {
        // The server sends the whole file again.
        co_return std::unexpected(
            ArtifactError::make<ArtifactError::Kind::Io>(reset.error().message()));
      }
    }

    auto moved = co_await transfer(*response, sink, total, options_.max_unannounced_bytes, progress);
    if (!moved) {
      if (moved.error().kind() != ArtifactError::Kind::Network || sink->over_limit)
        co_return std::unexpected(moved.error());
      const bool progressed = sink->written > from;
      if (auto f = sink->file.flush(); !f) co_return std::unexpected(moved.error());
      if (progressed && resumes_left-- > 0) continue;
      if (sink->written > 0) cleanup.keep();
      co_return std::unexpected(moved.error());
    }
    if (auto c = sink->file.flush(); !c) {
      co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(c.error().message()));
    }
    std::string got = platform::codec::hex_encode(sink->hash.finish());
    if (got != expected) {
      if (whole_again) {
        whole_again = false;
        if (auto reset = sink->restart(); !reset)
          co_return std::unexpected(
              ArtifactError::make<ArtifactError::Kind::Io>(reset.error().message()));
        continue;
      }
      co_return std::unexpected(sha256_mismatch(expected, std::move(got)));
    }
    break;
  }
  if (auto c = sink->file.close(); !c) {
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(c.error().message()));
  }

  // The digest matched: only now does the new file take the old one's place.
  std::error_code rename_error;
  fs::rename(partial, path, rename_error);
  if (rename_error)
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(rename_error.message()));
  cleanup.keep();

  auto verify = finish_verification(manifest, path, store);
  auto done = co_await std::move(verify);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result(path);
}

namespace {

// One response's body into the sink; progress after every block.
asio::awaitable<std::expected<void, ArtifactError>> transfer(
    platform::http::Response& response, std::shared_ptr<Sink> sink,
    std::optional<std::uint64_t> total, std::uint64_t cap, const Progress& progress) {
  // Each block is hashed and written on the blocking pool, the two side by side, while the next
  // one arrives.
  // A body may not pass the size it announced, nor the cap without one: a broken hub never
  // fills the disk.
  const std::uint64_t most = total.value_or(cap);
  auto current = std::make_shared<Block>(kBlockSize);
  auto next = std::make_shared<Block>(kBlockSize);
  using namespace asio::experimental::awaitable_operators;
  try {
    auto first = fill(response, current);
    auto filled = co_await std::move(first);
    for (;;) {
      if (!filled)
        co_return std::unexpected(
            ArtifactError::make<ArtifactError::Kind::Network>(filled.error().to_string()));
      const Filled now = *filled;
      if (now.size == 0 && now.ended) break;
      if (sink->written > most || now.size > most - sink->written) {
        sink->over_limit = true;
        co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Network>(
            total ? fmt::format(texts::kPassedAnnouncedSize, most)
                  : fmt::format(texts::kPassedSizeCap, most)));
      }
      auto hash_job = [sink, current, n = now.size] {
        sink->hash.update(std::span<const std::uint8_t>(current->data(), n));
        return true;
      };
      auto write_job = [sink, current, n = now.size] {
        return sink->file.write(std::span<const std::uint8_t>(current->data(), n));
      };
      auto hashed = platform::async::blocking(std::move(hash_job));
      auto stored = platform::async::blocking(std::move(write_job));
      std::expected<void, std::error_code> write_result;
      if (now.ended) {
        auto both = std::move(hashed) && std::move(stored);
        auto [h, w] = co_await std::move(both);
        (void)h;
        write_result = w;
      } else {
        auto more = fill(response, next);
        auto all = std::move(hashed) && std::move(stored) && std::move(more);
        auto [h, w, f] = co_await std::move(all);
        (void)h;
        write_result = w;
        filled = std::move(f);
      }
      if (!write_result)
        co_return std::unexpected(
            ArtifactError::make<ArtifactError::Kind::Io>(write_result.error().message()));
      sink->written += now.size;
      if (progress) progress(sink->written, total);
      if (now.error)
        co_return std::unexpected(
            ArtifactError::make<ArtifactError::Kind::Network>(now.error->to_string()));
      if (now.ended) break;
      std::swap(current, next);
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(e.what()));
  }
  co_return std::expected<void, ArtifactError>();
}

}  // namespace

asio::awaitable<std::expected<void, ArtifactError>> ArtifactManager::finish_verification(
    const ModelProfileManifest& manifest, const fs::path& path, LockedStore& store) const {
  const std::string digest = manifest.artifact_hashes().size() == 1
                                 ? manifest.artifact_hashes().front().sha256.str()
                                 : std::string();
  auto job = [&manifest, path, &store, digest]() -> std::expected<void, ArtifactError> {
    if (auto problem = identity_problem(manifest, path)) return std::unexpected(std::move(*problem));
    std::error_code size_error;
    const auto size = fs::file_size(path, size_error);
    if (size_error)
      return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(size_error.message()));
    std::lock_guard lock(store.mutex);
    auto recorded =
        store.store.record_artifact(manifest.derive_profile_id(), path.string(), digest,
                                    static_cast<std::int64_t>(size), texts::kStateVerified);
    if (!recorded)
      return std::unexpected(
          ArtifactError::make<ArtifactError::Kind::Io>(recorded.error().to_string()));
    return {};
  };
  try {
    auto task = platform::async::blocking(std::move(job));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(ArtifactError::make<ArtifactError::Kind::Io>(e.what()));
  }
}

}  // namespace corvane_node::artifact
