#pragma once
// The public model hub from the page: repository search, the GGUF files of one repository at
// its pinned revision, and the request that asks this network's hub to add one of them. Also
// the few HTTP pieces these share with the census: the error of a status and of a body that is
// not JSON.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_desktop/common/error.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::catalogue {

// Why a request to the model hub, or a model or census request to this network's hub, failed;
// the display text goes to the page unchanged. Addresses show only "host:port", never a path or
// query.
struct HubErrorSpec {
  enum class Kind : std::uint8_t {
    Http,          // the HTTP layer's text
    Unreachable,   // host, the HTTP layer's text
    Status,        // status, origin
    RepoNotFound,  // status, origin
    NotJson,       // origin, the parser's text
    SearchQueryLength,
    NotRepoId,
    NoRevision,
    BadRevision,
    NoTree,
    PayloadInvalid,
    TrackerUnreachable,  // the HTTP layer's text
    TrackerRejected,     // status, origin
    StatsNoPeersOnline,  // the hub's census body is not the one expected
    StatsNoModels,
    StatsNoProfileId,
    StatsNoPeers,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Http, texts::kPassed},
      {Kind::Unreachable, texts::kUnreachable},
      {Kind::Status, texts::kHttpStatus},
      {Kind::RepoNotFound, texts::kRepoNotFound},  // kHttpStatus inside
      {Kind::NotJson, texts::kBodyNotJson},
      {Kind::SearchQueryLength, texts::kSearchQueryLength},
      {Kind::NotRepoId, texts::kNotRepoId},
      {Kind::NoRevision, texts::kNoRevision},
      {Kind::BadRevision, texts::kBadRevision},
      {Kind::NoTree, texts::kNoTree},
      {Kind::PayloadInvalid, texts::kPayloadInvalid},
      {Kind::TrackerUnreachable, texts::kTrackerUnreachable},
      {Kind::TrackerRejected, texts::kTrackerRejected},  // kHttpStatus inside
      {Kind::StatsNoPeersOnline, texts::kStatsNoPeersOnline},
      {Kind::StatsNoModels, texts::kStatsNoModels},
      {Kind::StatsNoProfileId, texts::kStatsNoProfileId},
      {Kind::StatsNoPeers, texts::kStatsNoPeers},
  };
  // The HTTP status of Status, RepoNotFound and TrackerRejected.
  using Causes = platform::error::Causes<std::uint16_t>;
};
using HubError = platform::error::Error<HubErrorSpec>;

// The kinds that show a host or origin from the URL they were asked at, or a status.
HubError hub_unreachable(const std::string& base, std::string text);
HubError hub_status(std::uint16_t status, const std::string& url);
HubError hub_repo_not_found(std::uint16_t status, const std::string& url);
HubError hub_not_json(const std::string& url, std::string detail);
HubError hub_tracker_rejected(std::uint16_t status, const std::string& url);

// A fresh client for one command: the DNS-over-HTTPS resolver and a 12-second limit per request.
std::expected<platform::http::Client, HubError> hf_http();

// owner "/" name: owner 1 to 100, name at most 100 (may be empty), the whole at most 120 bytes,
// only ASCII letters, digits, ".", "_" and "-"; neither part "." or "..".
bool valid_hf_repo(std::string_view id);

struct QuantMatch {
  std::string_view method;
  std::uint8_t bits = 0;
};
// The first quantisation of the table that stands in `path` as a word of its own.
std::optional<QuantMatch> quant_of_path(std::string_view path);

// A non-negative JSON integer, or none (absent, negative, fractional, another type).
std::optional<std::uint64_t> whole_number(const boost::json::value* v);

// The body as JSON, or why it could not be read or is not JSON.
boost::asio::awaitable<std::expected<boost::json::value, HubError>> json_body(
    platform::http::Response& response, const std::string& url);

// Page commands; `base` is the model hub's origin.
boost::asio::awaitable<common::CommandResult> hf_search_models(std::string base, std::string query);
boost::asio::awaitable<common::CommandResult> hf_list_ggufs(std::string base, std::string repo);
// Forwards a checked model request to the hub at `tracker`; logs "model.request" first.
boost::asio::awaitable<common::CommandResult> request_model(std::string tracker,
                                                            const corvane_telemetry::Telemetry& telemetry,
                                                            boost::json::value payload);

}  // namespace corvane_desktop::catalogue
