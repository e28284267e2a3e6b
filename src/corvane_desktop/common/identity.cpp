/*
 * Loads the installation identity once per cache and builds tracker clients from it. A client gets
 * a copy of the cached identity and, if the token file holds usable text, a session; without one
 * it is still returned.
 */
#include "corvane_desktop/common/identity.hpp"

#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/common/texts.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_desktop::common {

std::expected<InstallationIdentity, CommandError> IdentityCache::get(
    const std::filesystem::path& data_dir, const corvane_telemetry::Telemetry& telemetry) {
  // A failed load is stored too and is not retried. Later calls get the first result even if they
  // pass another data_dir. Concurrent first callers wait for the one load.
  std::call_once(once_, [&] {
    auto loaded = corvane_node::load_or_create_identity(data_dir, telemetry);
    if (loaded) {
      value_.emplace(std::move(*loaded));
    } else {
      value_.emplace(std::unexpected(
          CommandError::make<CommandError::Kind::Passed>(fmt::format("{}", loaded.error()))));
    }
  });
  return *value_;
}

IdentityCache& identity_cache() {
  static IdentityCache cache;
  return cache;
}

std::expected<InstallationIdentity, CommandError> cached_identity(
    const std::filesystem::path& data_dir, const corvane_telemetry::Telemetry& telemetry) {
  return identity_cache().get(data_dir, telemetry);
}

boost::asio::awaitable<std::expected<std::shared_ptr<corvane_tracker_api::TrackerClient>, CommandError>>
tracker_client(std::string base, std::filesystem::path data_dir,
               std::shared_ptr<corvane_telemetry::Telemetry> telemetry, IdentityCache& cache) {
  auto identity = cache.get(data_dir, *telemetry);
  if (!identity) co_return std::unexpected(identity.error());
  // Moves from this call's own copy, so the cached identity stays intact for later clients.
  auto client = corvane_tracker_api::TrackerClient::create(std::move(base), std::move(*identity));
  if (!client)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(fmt::format("{}", client.error())));
  // A token file that is not UTF-8 text is no token at all.
  if (auto token = read_small_file(data_dir / texts::kSessionTokenFile, 64 * 1024);
      token && platform::codec::utf8::is_valid(*token)) {
    // The trimmed view points into the token, hence the string copy below. A blank file sets no
    // session.
    const auto trimmed = corvane_telemetry::white_space::trim(*token);
    if (!trimmed.empty()) (*client)->set_session(std::string(trimmed));
  }
  co_return std::move(*client);
}

}  // namespace corvane_desktop::common
