#pragma once
// The public model hub from the page: repository search, the GGUF files of one repository at
// its pinned revision, and the request that asks this network's hub to add one of them. Also
// the few HTTP pieces these share with the census: the error texts of a status and of a body
// that is not JSON.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/commands.hpp"
#include "platform/http/client.hpp"

namespace corvane_desktop::app {

// A fresh client for one command: the DNS-over-HTTPS resolver and a 12-second limit per request.
std::expected<platform::http::Client, std::string> hf_http();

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

// The error text of a reply status, and the body as JSON or the error text of a body that is not.
std::string http_status_text(std::uint16_t status, const std::string& url);
boost::asio::awaitable<std::expected<boost::json::value, std::string>> json_body(
    platform::http::Response& response, const std::string& url);

// Page commands; `base` is the model hub's origin.
boost::asio::awaitable<CommandResult> hf_search_models(std::string base, std::string query);
boost::asio::awaitable<CommandResult> hf_list_ggufs(std::string base, std::string repo);
boost::asio::awaitable<CommandResult> request_model(DesktopState& state, boost::json::value payload);

}  // namespace corvane_desktop::app
