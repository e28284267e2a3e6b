/*
 * Carries an update from manifest to replaced program file through a chain of objects, where each
 * step hands out what the next one needs. Plugin::updater parses the key and builds the HTTP
 * client into a Context, which the Updater and the Update it yields then share. Update::download
 * streams the package into a Sink and turns it into a Package once the signature holds, and
 * Update::install consumes that Package. Responsibility for deleting the temporary file moves
 * along with it, from Sink to Package to install. Failures travel as PluginError values, while the
 * file helpers report plain text that the callers wrap.
 */
#include "corvane_desktop/updater/self_update.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/updater/minisign.hpp"
#include "corvane_desktop/updater/texts.hpp"
#include "corvane_desktop/updater/version.hpp"
#include "platform/async/blocking.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/client.hpp"

namespace corvane_desktop::updater::self_update {

using namespace corvane_desktop::common;

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using Kind = PluginError::Kind;

// Held through shared_ptr<const Context> by the Updater and by the Update made from it, so the
// key, client and settings outlive the Plugin call that created them and are not changed
// afterwards.
struct Context {
  PluginConfig config;
  minisign::PublicKey key;
  platform::http::Client client;
  fs::path program;
};

namespace {

// The manifest body is read with a limit of 1 MiB (1 << 20 bytes).
constexpr std::size_t kManifestLimit = 1 << 20;
// Size of the one buffer a download reuses, so memory use stays at 256 KiB however large the
// package is.
constexpr std::size_t kPieceSize = 256 * 1024;

// Call this directly after the failed system call, since any later call may overwrite errno.
std::string errno_text(std::string_view what) {
  return fmt::format(texts::kWithReason, what, std::strerror(errno));
}

// Reduces a signature error to its text, so that Sink::verify has one error type for I/O failures
// and refused signatures.
std::expected<void, std::string> checked(std::expected<void, minisign::SignatureError> verified) {
  if (!verified) return std::unexpected(verified.error().to_string());
  return {};
}

// The package file while it arrives: written and hashed piece by piece on the blocking pool. The
// blocking jobs share it, so an abandoned download cannot free it under a job still running; the
// last owner closes it and, unless it was kept, removes it.
struct Sink {
  fs::path path;
  int fd = -1;
  // Set after the signature check has passed; until then, every way out of the download removes
  // the file.
  bool keep = false;
  std::uint64_t size = 0;
  platform::crypto::Blake2b512 hash;
  std::vector<std::uint8_t> piece;

  ~Sink() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }

  // Stores the first `n` bytes of `piece`. The next read reuses that buffer, so the caller must
  // wait for this to finish before it reads again.
  std::expected<void, std::string> write(std::size_t n) {
    const auto* at = piece.data();
    std::size_t left = n;
    while (left > 0) {
      const auto w = ::write(fd, at, left);
      // An interrupted call wrote nothing and is repeated. A short write is no error: the loop
      // goes on behind the bytes already taken, so 100 of 256 written leaves 156 for the next
      // round.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(errno_text("write"));
      at += w;
      left -= static_cast<std::size_t>(w);
    }
    // Hash and size advance after the whole piece is in the file, so both describe what was
    // stored.
    hash.update(std::span<const std::uint8_t>(piece.data(), n));
    size += n;
    return {};
  }

  std::expected<void, std::string> verify(const minisign::PublicKey& key,
                                          const minisign::Signature& signature) {
    // Write errors that the kernel had deferred show up here, before the signature is judged.
    if (::fsync(fd) != 0) return std::unexpected(errno_text("fsync"));
    const auto digest = hash.finish();
    // mmap refuses a length of zero, so an empty file goes this way in the legacy form too; the
    // empty span is then its true content.
    if (signature.prehashed || size == 0) {
      return checked(minisign::verify(key, signature, digest, {}));
    }
    // The legacy form signs the file itself: map it rather than read it into memory.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(errno_text("mmap"));
    // verify reads the file through the mapping, so its result is held until the mapping has been
    // released.
    auto result = minisign::verify(
        key, signature, digest, std::span(static_cast<const std::uint8_t*>(map), size));
    ::munmap(map, size);
    return checked(std::move(result));
  }
};

std::expected<std::shared_ptr<Sink>, std::string> open_sink(const fs::path& program) {
  auto sink = std::make_shared<Sink>();
  // The temporary file sits in the program's own directory because rename cannot cross file
  // systems. For /opt/x/shell the template is /opt/x/.shell.update-XXXXXX.
  std::string templ =
      (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  // mkostemp replaces the six X in place, so `templ` holds the real path afterwards. It creates
  // the file with mode 0600, which install later changes. O_CLOEXEC keeps the descriptor out of
  // any program this process executes.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(templ));
  sink->fd = fd;
  sink->path = templ;
  sink->piece.resize(kPieceSize);
  return sink;
}

// An absent member and one of another type, such as a number or null, both give no value.
std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// An equal version is not newer. If the running version cannot be parsed, any valid offer counts
// as newer, so such a build can still be updated.
bool newer(const SemanticVersion& offered, std::string_view running) {
  auto current = parse_version(running);
  return !current || compare_versions(offered, *current) > 0;
}

}  // namespace

// The exchange empties the source path, which stops the source's destructor from deleting the file
// that now belongs here. A plain move would not guarantee an empty path.
Package::Package(Package&& o) noexcept : path_(std::exchange(o.path_, {})), size_(o.size_) {}
Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    // The file held so far loses its owner here, so it is deleted before the new path comes in.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
    size_ = o.size_;
  }
  return *this;
}
Package::~Package() {
  // An empty path means that another Package or install has taken over the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string fill_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(templ);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  for (const auto& [key, value] : fills) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot loop. In "/{{arch}}/x" the match at 1 becomes "aarch64" and the search goes on at 8.
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

std::string updater_endpoint() {
  return std::string(build::default_hub_base()) + std::string(texts::kUpdaterEndpointPath);
}

// `program` stays empty here, and the Plugin constructor fills it in. On builds other than aarch64
// the default architecture from PluginConfig stands.
PluginConfig default_config(std::string current_version) {
  PluginConfig c;
  c.endpoints = {updater_endpoint()};
  c.pubkey = std::string(build::updater_pubkey());
  c.current_version = std::move(current_version);
#if defined(__aarch64__)
  c.arch = "aarch64";
#endif
  return c;
}

Plugin::Plugin(PluginConfig config) : config_(std::move(config)) {
  if (config_.program.empty()) {
    std::error_code ec;
    // With the error code overload a failure leaves the path empty instead of throwing; updater()
    // then reports the program file as unknown.
    config_.program = fs::read_symlink("/proc/self/exe", ec);
  }
}

std::expected<Updater, PluginError> Plugin::updater() const {
  // Without a key nothing could be verified, so nothing is ever fetched or installed.
  if (config_.pubkey.empty()) return std::unexpected(PluginError::make<Kind::NoKey>());
  auto key = minisign::parse_public_key(config_.pubkey);
  if (!key) return std::unexpected(PluginError::make<Kind::BadKey>(key.error().to_string()));
  if (config_.endpoints.empty()) {
    return std::unexpected(PluginError::make<Kind::BadEndpoint>(std::string(texts::kSuNoEndpoint)));
  }
  // This timeout suits the small manifest request; download overrides it on its own request.
  auto client = platform::http::Client::builder().timeout(config_.check_timeout).build();
  if (!client) return std::unexpected(PluginError::make<Kind::Request>(client.error().to_string()));
  if (config_.program.empty()) {
    return std::unexpected(PluginError::make<Kind::Install>(std::string(texts::kSuNoProgram)));
  }
  auto context = std::make_shared<Context>(
      Context{config_, std::move(*key), std::move(*client), config_.program});
  return Updater(std::move(context));
}

void Plugin::restart(const std::function<void(const fs::path& program)>& exec_program) const {
  if (config_.restart) {
    config_.restart(config_.program);
    return;
  }
  exec_program(config_.program);
}

// Tries the endpoints in order. A failed request, a status outside 200 to 299 or an unreadable
// body moves on to the next one, while a 204 or a body that was read settles the check, even when
// its manifest is invalid.
asio::awaitable<std::expected<std::optional<Update>, PluginError>> Updater::check() const {
  const auto& c = context_->config;
  std::optional<PluginError> last;
  for (const auto& templ : c.endpoints) {
    const auto url = fill_endpoint(templ, c.target, c.arch, c.current_version);
    auto request = platform::http::Request::get(url).header("Accept", "application/json");
    auto reply = co_await context_->client.send(std::move(request));
    if (!reply) {
      last = PluginError::make<Kind::Request>(reply.error().to_string());
      continue;
    }
    // 204 means that nothing is offered. It lies within the success range and has no body, so it
    // must be caught before the JSON parse.
    if (reply->status() == 204) co_return std::nullopt;
    if (reply->status() < 200 || reply->status() > 299) {
      last = PluginError::make<Kind::Status>();
      continue;
    }
    auto body = co_await reply->text(kManifestLimit);
    if (!body) {
      last = PluginError::make<Kind::Request>(body.error().to_string());
      continue;
    }
    boost::system::error_code ec;
    auto doc = json::parse(*body, ec);
    if (ec || !doc.is_object()) {
      co_return std::unexpected(
          PluginError::make<Kind::Manifest>(std::string(texts::kMfNotObject)));
    }
    const auto& manifest = doc.as_object();
    auto version_text = string_member(manifest, "version");
    // A missing version is given the parser's own error type, so one test below covers both absent
    // and malformed text.
    auto version = version_text
                       ? parse_version(*version_text)
                       : std::expected<SemanticVersion, VersionError>(std::unexpected(
                             VersionError::make<VersionError::Kind::NotSemantic>(std::string())));
    if (!version) {
      co_return std::unexpected(PluginError::make<Kind::Manifest>(std::string(texts::kMfVersion)));
    }
    if (!newer(*version, c.current_version)) co_return std::nullopt;
    // The package of this target: from "platforms" when the manifest has it, else the top level.
    const json::object* entry = &manifest;
    json::object none;
    if (const auto* platforms = manifest.if_contains("platforms")) {
      const auto* mine = platforms->is_object()
                             ? platforms->as_object().if_contains(c.target + "-" + c.arch)
                             : nullptr;
      // When "platforms" is present but has no object under a key such as "linux-x86_64", the
      // lookup falls on the empty `none`. The result is NoUrl, not the top-level package, which
      // may be meant for another target.
      entry = mine && mine->is_object() ? &mine->as_object() : &none;
    }
    auto package_url = string_member(*entry, "url");
    if (!package_url) co_return std::unexpected(PluginError::make<Kind::NoUrl>());
    auto signature = string_member(*entry, "signature");
    if (!signature) co_return std::unexpected(PluginError::make<Kind::NoSignature>());
    co_return Update(context_, std::move(*version_text), std::move(*package_url),
                     std::move(*signature));
  }
  // Reached when no endpoint settled the check; the error is that of the last one tried.
  co_return std::unexpected(
      last.value_or(PluginError::make<Kind::BadEndpoint>(std::string(texts::kSuNoEndpoint))));
}

asio::awaitable<std::expected<Package, PluginError>> Update::download(ChunkFn on_chunk) const {
  // Parsed before the request, so a malformed signature costs no download.
  auto signature = minisign::parse_signature(signature_);
  if (!signature)
    co_return std::unexpected(PluginError::make<Kind::Signature>(signature.error().to_string()));
  auto request = platform::http::Request::get(url_).with_timeout(context_->config.download_timeout);
  auto reply = co_await context_->client.send(std::move(request));
  if (!reply)
    co_return std::unexpected(PluginError::make<Kind::Request>(reply.error().to_string()));
  if (reply->status() < 200 || reply->status() > 299) {
    co_return std::unexpected(
        PluginError::make<Kind::PackageStatus>(std::to_string(reply->status())));
  }
  const auto announced = reply->content_length();
  auto opened = open_sink(context_->program);
  if (!opened) co_return std::unexpected(PluginError::make<Kind::PackageIo>(opened.error()));
  std::shared_ptr<Sink> sink = std::move(*opened);
  for (;;) {
    auto n = co_await reply->read_some(sink->piece);
    if (!n) co_return std::unexpected(PluginError::make<Kind::Request>(n.error().to_string()));
    if (*n == 0) break;
    const std::size_t got = *n;
    auto job = [sink, got] { return sink->write(got); };
    auto written = co_await platform::async::blocking(std::move(job));
    if (!written) co_return std::unexpected(PluginError::make<Kind::PackageIo>(written.error()));
    // Called after the piece is stored. The length is that of this piece alone, so the callback
    // has to add up the total itself.
    if (on_chunk) on_chunk(got, announced);
  }
  // Nothing leaves this call unless its signature checks out with the configured key.
  const auto* key = &context_->key;
  auto check = [sink, key, sig = std::move(*signature)] { return sink->verify(*key, sig); };
  auto verified = co_await platform::async::blocking(std::move(check));
  if (!verified) co_return std::unexpected(PluginError::make<Kind::Signature>(verified.error()));
  // From here the Sink's destructor closes the descriptor but leaves the file, and the returned
  // Package takes over its removal.
  sink->keep = true;
  co_return Package(sink->path, sink->size);
}

asio::awaitable<std::expected<void, PluginError>> Update::install(Package package) const {
  const fs::path program = context_->program;
  // Taking the path out disarms the Package's destructor, so from here the job and the failure
  // branch below decide what happens to the file.
  fs::path staged = std::exchange(package.path_, {});
  // Both paths are captured by copy, so the job does not depend on this coroutine's frame while it
  // runs on the pool.
  auto job = [program, staged]() -> std::expected<void, std::string> {
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) return std::unexpected(errno_text(program.string()));
    // The new file takes the old one's permissions, is on disk before the rename, and the
    // rename replaces the program in one step: a crash leaves the old program or the new one.
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(staged.string()));
    // The mask drops the file type bits and keeps the permission bits: 0100755 becomes 0755.
    // Without this the program would keep mode 0600 and could not be executed.
    const bool ok = ::fchmod(fd, old.st_mode & 07777) == 0 && ::fsync(fd) == 0;
    // Built before close, which may change errno; on success the text goes unused.
    const auto failed = errno_text(staged.string());
    ::close(fd);
    if (!ok) return std::unexpected(failed);
    if (::rename(staged.c_str(), program.c_str()) != 0) {
      return std::unexpected(errno_text(program.string()));
    }
    // Syncing the directory makes the rename itself durable. The program is already replaced at
    // this point, so a failure here is not reported.
    const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  };
  auto done = co_await platform::async::blocking(std::move(job));
  // Each error return of the job leaves the rename undone, so the staged name still refers to the
  // package and can be deleted.
  if (!done) {
    ::unlink(staged.c_str());
    co_return std::unexpected(PluginError::make<Kind::Install>(done.error()));
  }
  co_return std::expected<void, PluginError>{};
}

}  // namespace corvane_desktop::updater::self_update
