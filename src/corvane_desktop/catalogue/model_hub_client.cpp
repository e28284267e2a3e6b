/*
 * Searches the model hub, lists a repository's GGUF files at one fixed revision, and sends model
 * requests to the tracker. Each command checks its input before it builds a client, then sends,
 * checks the status, parses the JSON and builds its result, and leaves at the first failure with a
 * HubError wrapped as a command error. The commands share no mutable state; each builds its own
 * client through hf_http. Reply members are type-checked before use, and search hits or files that
 * do not qualify are left out without failing the command.
 */
#include "corvane_desktop/catalogue/model_hub_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <chrono>

#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/catalogue/model_fit.hpp"
#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_dns/resolver.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/http/url.hpp"

namespace corvane_desktop::catalogue {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace http = platform::http;
using boost::asio::awaitable;

namespace {

constexpr auto kHubLimit = std::chrono::seconds(12);
// Counted in bytes after trimming, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxQueryBytes = 100;

// The slash is not in the set, which is how valid_hf_repo refuses an id with a second slash.
bool repo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
// Plain ASCII ranges keep the answer independent of the locale and give false for bytes above
// 0x7F, whether char is signed or not.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// True for an empty string, so callers check the length as well.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_hex);
}

// "host:port" of a URL for error texts; never its path or query.
std::string origin_of(const std::string& url) {
  auto parsed = http::parse_url(url);
  if (!parsed) return url;
  return fmt::format("{}:{}", parsed->host, parsed->port);
}
std::string host_of(const std::string& url) {
  auto parsed = http::parse_url(url);
  return parsed ? parsed->host : url;
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that a byte above 0x7F formats as two hex digits: "é" in
  // UTF-8 becomes %C3%A9. A signed char would print a minus sign.
  for (unsigned char c : s) {
    if (is_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct QuantRow {
  std::string_view name;
  std::uint8_t bits;
};
// quant_of_path tries the rows in this order and takes the first that matches, so a path with two
// of these names gets the one listed earlier, not the one that comes first in the path.
constexpr std::array<QuantRow, 13> kQuantTable = {{{"q3_k_s", 3},
                                                   {"q3_k_m", 3},
                                                   {"q3_k_l", 3},
                                                   {"q4_k_s", 4},
                                                   {"q4_k_m", 4},
                                                   {"q5_k_s", 5},
                                                   {"q5_k_m", 5},
                                                   {"q2_k", 2},
                                                   {"q4_0", 4},
                                                   {"q5_0", 5},
                                                   {"q5_1", 5},
                                                   {"q6_k", 6},
                                                   {"q8_0", 8}}};

CommandResult failed(const HubError& error) {
  return std::unexpected(CommandError::make<CommandError::Kind::Passed>(error.to_string()));
}

// One GET to the model hub with its user agent.
awaitable<std::expected<http::Response, http::HttpError>> hub_get(const http::Client& client,
                                                                  std::string url) {
  // `client` is held by reference across the suspension, so it must live until the caller has
  // awaited the result. `url` is taken by value and moved into the request.
  auto request = http::Request::get(std::move(url));
  request.header("user-agent", std::string(texts::kUserAgent));
  auto send = client.send(std::move(request));
  co_return co_await std::move(send);
}

}  // namespace

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that range, so
// both kinds are accepted. Negative numbers, doubles such as 5.0 and strings give none. The null
// check lets callers pass the result of if_contains straight in.
std::optional<std::uint64_t> whole_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

HubError hub_unreachable(const std::string& base, std::string text) {
  return HubError::make<HubError::Kind::Unreachable>(host_of(base), std::move(text));
}
HubError hub_status(std::uint16_t status, const std::string& url) {
  return HubError::make<HubError::Kind::Status>(status, origin_of(url));
}
// The status goes in twice: formatted into the text and as a number through with_cause.
HubError hub_repo_not_found(std::uint16_t status, const std::string& url) {
  return HubError::make<HubError::Kind::RepoNotFound>(
             fmt::format(texts::kHttpStatus, status, origin_of(url)))
      .with_cause(status);
}
HubError hub_not_json(const std::string& url, std::string detail) {
  return HubError::make<HubError::Kind::NotJson>(origin_of(url), std::move(detail));
}
HubError hub_tracker_rejected(std::uint16_t status, const std::string& url) {
  return HubError::make<HubError::Kind::TrackerRejected>(
             fmt::format(texts::kHttpStatus, status, origin_of(url)))
      .with_cause(status);
}
// Serves the tracker request as well as the hub. The time limit is set here, so a client built
// another way would lack it, along with whatever corvane_dns::apply sets on the builder.
std::expected<http::Client, HubError> hf_http() {
  auto client = corvane_dns::apply(http::Client::builder()).timeout(kHubLimit).build();
  if (!client)
    return std::unexpected(HubError::make<HubError::Kind::Http>(client.error().to_string()));
  return std::move(*client);
}

bool valid_hf_repo(std::string_view id) {
  // Splits at the first slash; a further one lands in `name` and fails the character check there.
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = id.substr(0, slash);
  const auto name = id.substr(slash + 1);
  // The whole id has its own limit: two parts of 80 characters each pass alone but make 161 with
  // the slash and are refused.
  if (owner.empty() || owner.size() > 100 || name.size() > 100 || id.size() > 120) return false;
  if (!std::all_of(owner.begin(), owner.end(), repo_char) ||
      !std::all_of(name.begin(), name.end(), repo_char)) {
    return false;
  }
  // A dot-only part would move the address it is put into.
  for (auto part : {owner, name}) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Finds a quantisation name in a path as a whole word, ignoring ASCII case. "Model-Q4_K_M.gguf"
// matches q4_k_m because it stands between "-" and ".".
std::optional<QuantMatch> quant_of_path(std::string_view path) {
  std::string lower(path);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kQuantTable) {
    // A rejected hit does not end the search for that name: in "xq4_0-q4_0.gguf" the first hit is
    // glued to the "x", and the search resumes one character later and finds the second.
    for (auto at = lower.find(row.name); at != std::string::npos;
         at = lower.find(row.name, at + 1)) {
      const std::size_t end = at + row.name.size();
      // An underscore is not alphanumeric and so counts as a boundary. "q2_k_s" therefore matches
      // q2_k, while "iq4_0" does not match q4_0.
      const bool before = at > 0 && is_alnum(lower[at - 1]);
      const bool after = end < lower.size() && is_alnum(lower[end]);
      if (!before && !after) return QuantMatch{row.name, row.bits};
    }
  }
  return std::nullopt;
}

awaitable<std::expected<json::value, HubError>> json_body(http::Response& response,
                                                          const std::string& url) {
  // `response` and `url` are references and must stay alive until this coroutine has finished; the
  // callers here keep both as locals and await at once.
  auto read = response.text();
  auto text = co_await std::move(read);
  if (!text)
    co_return std::unexpected(HubError::make<HubError::Kind::Http>(text.error().to_string()));
  // With an error code, malformed text is reported as a value instead of an exception, and it
  // becomes a NotJson error. A body that could not be read is an Http error instead.
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) co_return std::unexpected(hub_not_json(url, ec.message()));
  co_return v;
}

// `base` and `query` are taken by value so that the coroutine frame owns them across its
// suspensions.
awaitable<CommandResult> hf_search_models(std::string base, std::string query) {
  const auto trimmed = corvane_telemetry::white_space::trim(query);
  if (trimmed.empty() || trimmed.size() > kMaxQueryBytes) {
    co_return failed(HubError::make<HubError::Kind::SearchQueryLength>());
  }
  auto client = hf_http();
  if (!client) co_return failed(client.error());
  // The encoding keeps the query inside its own parameter: "a&b" is sent as a%26b and cannot start
  // a new one.
  const std::string url = fmt::format("{}/api/models?library=gguf&search={}&sort=downloads"
                                      "&direction=-1&limit=20",
                                      base, form_encode(trimmed));
  auto get = hub_get(*client, url);
  auto response = co_await std::move(get);
  if (!response) {
    co_return failed(hub_unreachable(base, response.error().to_string()));
  }
  // Only 4xx and 5xx end here. Another unexpected status goes on to the JSON parse and fails there
  // if the body is not JSON.
  if (response->status() >= 400 && response->status() <= 599) {
    co_return failed(hub_status(response->status(), url));
  }
  auto read = json_body(*response, url);
  auto body = co_await std::move(read);
  if (!body) co_return failed(body.error());
  json::array rows;
  // A JSON body that is not an array gives an empty result, not an error; hf_list_ggufs is
  // stricter and fails when its tree is not an array.
  if (const auto* items = body->if_array()) {
    for (const auto& item : *items) {
      const auto* o = item.if_object();
      if (o == nullptr) continue;
      const auto* id = o->if_contains("id");
      // This is the same id rule that hf_list_ggufs applies, so a repository offered here is not
      // refused there for its form.
      if (id == nullptr || !id->is_string() || !valid_hf_repo(id->get_string())) continue;
      // A missing or unusable count is shown as 0 and does not cost the row.
      rows.push_back(json::object{{"downloads", whole_number(o->if_contains("downloads")).value_or(0)},
                                  {"likes", whole_number(o->if_contains("likes")).value_or(0)},
                                  {"repo", id->get_string()}});
    }
  }
  co_return json::value(std::move(rows));
}

awaitable<CommandResult> hf_list_ggufs(std::string base, std::string repo) {
  // Has to come before the id is put into the address, since the id is inserted there without
  // encoding.
  if (!valid_hf_repo(repo)) co_return failed(HubError::make<HubError::Kind::NotRepoId>());
  auto client = hf_http();
  if (!client) co_return failed(client.error());

  // The first request learns the commit hash and the second lists the files at that hash, so the
  // returned files and revision belong together even if the repository changes in between.
  const std::string info_url = fmt::format("{}/api/models/{}", base, repo);
  auto get_info = hub_get(*client, info_url);
  auto info = co_await std::move(get_info);
  if (!info) {
    co_return failed(hub_unreachable(base, info.error().to_string()));
  }
  // Each 4xx or 5xx status is reported as a repository that was not found; the text still carries
  // the actual status.
  if (info->status() >= 400 && info->status() <= 599) {
    co_return failed(hub_repo_not_found(info->status(), info_url));
  }
  auto read_info = json_body(*info, info_url);
  auto info_body = co_await std::move(read_info);
  if (!info_body) co_return failed(info_body.error());
  const auto* info_object = info_body->if_object();
  const auto* sha = info_object != nullptr ? info_object->if_contains("sha") : nullptr;
  if (sha == nullptr || !sha->is_string())
    co_return failed(HubError::make<HubError::Kind::NoRevision>());
  const std::string revision(sha->get_string());
  // The hash goes into the next address and back to the caller, and ModelRequest::valid asks for
  // the same 40 hex digits.
  if (revision.size() != 40 || !all_hex(revision))
    co_return failed(HubError::make<HubError::Kind::BadRevision>());

  const std::string tree_url = fmt::format("{}/api/models/{}/tree/{}?limit=1000", base, repo, revision);
  auto get_tree = hub_get(*client, tree_url);
  auto tree = co_await std::move(get_tree);
  if (!tree) co_return failed(HubError::make<HubError::Kind::Http>(tree.error().to_string()));
  if (tree->status() >= 400 && tree->status() <= 599) {
    co_return failed(hub_status(tree->status(), tree_url));
  }
  auto read_tree = json_body(*tree, tree_url);
  auto tree_body = co_await std::move(read_tree);
  if (!tree_body) co_return failed(tree_body.error());
  const auto* entries = tree_body->if_array();
  if (entries == nullptr) co_return failed(HubError::make<HubError::Kind::NoTree>());

  // The size is kept beside the finished JSON so that the sort need not read it back out.
  struct Row {
    std::uint64_t bytes;
    json::value value;
  };
  std::vector<Row> rows;
  for (const auto& entry : *entries) {
    const auto* o = entry.if_object();
    if (o == nullptr) continue;
    const auto* path = o->if_contains("path");
    if (path == nullptr || !path->is_string()) continue;
    const std::string_view p = path->get_string();
    // The suffix test is case-sensitive, so a name ending in ".GGUF" is left out.
    if (p.size() < 5 || !p.ends_with(".gguf")) continue;
    // Files stored without LFS have no entry here and are dropped, because the row's sha256 comes
    // from the LFS oid.
    const auto* lfs = o->if_contains("lfs");
    if (lfs == nullptr) continue;
    const auto size = whole_number(o->if_contains("size"));
    if (!size) continue;
    const auto* lfs_object = lfs->if_object();
    const auto* oid = lfs_object != nullptr ? lfs_object->if_contains("oid") : nullptr;
    // Only the length is tested at this point; ModelRequest::valid also tests for hex digits when
    // a request comes in.
    if (oid == nullptr || !oid->is_string() || oid->get_string().size() != 64) continue;
    const auto quant = quant_of_path(p);
    // A file whose path names no known quantisation is dropped, since a row without method and
    // bits could not become a valid model request.
    if (!quant) continue;
    rows.push_back({*size, json::object{{"bytes", *size},
                                        {"hw", requirements_json(hardware_requirements(*size))},
                                        {"path", p},
                                        {"quant_bits", quant->bits},
                                        {"quant_method", quant->method},
                                        {"sha256", oid->get_string()}}});
  }
  // Smallest first; the stable sort keeps files of equal size in the order the hub sent them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.bytes < b.bytes; });
  json::array files;
  for (auto& r : rows) files.push_back(std::move(r.value));
  co_return json::value(json::object{{"files", std::move(files)}, {"repo", repo}, {"revision", revision}});
}

namespace {

// The eight members of a model request, each read as its table type or as empty / 0.
struct ModelRequest {
  std::string hf_repo, hf_revision, artifact_path, artifact_sha256, quant_method, display_name;
  std::uint64_t artifact_bytes = 0, quant_bits = 0;

  // Reading does not fail on a wrong shape: a payload that is no object, or a member that is
  // missing or of another type, leaves an empty string or 0. valid() then refuses the request,
  // because it accepts neither for any of the eight members.
  static ModelRequest read(const json::value& payload) {
    ModelRequest r;
    const auto* o = payload.if_object();
    if (o == nullptr) return r;
    auto text = [&](std::string_view key) {
      const auto* v = o->if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // A negative number also ends up as 0 and so falls below the minimum of 1.
    auto number = [&](std::string_view key) { return whole_number(o->if_contains(key)).value_or(0); };
    r.hf_repo = text("hf_repo");
    r.hf_revision = text("hf_revision");
    r.artifact_path = text("artifact_path");
    r.artifact_sha256 = text("artifact_sha256");
    r.artifact_bytes = number("artifact_bytes");
    r.quant_method = text("quant_method");
    r.quant_bits = number("quant_bits");
    r.display_name = text("display_name");
    return r;
  }

  bool valid() const {
    auto path_char = [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; };
    // The lengths are in bytes, so a display name outside ASCII gets fewer than 80 characters.
    // Quantisation method and bits are tested separately and are not compared with kQuantTable or
    // with each other.
    return valid_hf_repo(hf_repo) && hf_revision.size() == 40 && all_hex(hf_revision) &&
           !artifact_path.empty() && artifact_path.size() <= 200 &&
           std::all_of(artifact_path.begin(), artifact_path.end(), path_char) &&
           artifact_sha256.size() == 64 && all_hex(artifact_sha256) && artifact_bytes >= 1 &&
           !quant_method.empty() && quant_method.size() <= 24 && quant_bits >= 1 &&
           quant_bits <= 8 && !display_name.empty() && display_name.size() <= 80;
  }

  // The body is built from the members that were read, not from the caller's payload, so extra
  // members in the payload do not reach the tracker.
  json::value body() const {
    return json::object{{"artifact_bytes", artifact_bytes}, {"artifact_path", artifact_path},
                        {"artifact_sha256", artifact_sha256}, {"display_name", display_name},
                        {"hf_repo", hf_repo},               {"hf_revision", hf_revision},
                        {"quant_bits", quant_bits},         {"quant_method", quant_method}};
  }
};

}  // namespace

// An Asio awaitable starts only when it is awaited or spawned, so `telemetry`, held by reference,
// must still be alive then; `tracker` and `payload` are owned by the coroutine.
awaitable<CommandResult> request_model(std::string tracker, const corvane_telemetry::Telemetry& telemetry,
                                       json::value payload) {
  const auto request = ModelRequest::read(payload);
  if (!request.valid()) co_return failed(HubError::make<HubError::Kind::PayloadInvalid>());
  const std::pair<std::string, std::string> fields[] = {
      {std::string(texts::kFieldRepo), request.hf_repo},
      {std::string(texts::kFieldArtifact), request.artifact_path}};
  // Logged after validation but before sending, so the event marks an attempt, including one that
  // then fails. Only the repository and the artifact path are logged.
  log_event(telemetry, "info", texts::kEventModelRequest, fields);
  auto client = hf_http();
  if (!client) co_return failed(client.error());
  const std::string url = tracker + std::string(texts::kModelRequestsPath);
  auto send = client->send(http::Request::post(url).json(request.body()));
  auto response = co_await std::move(send);
  if (!response) {
    co_return failed(
        HubError::make<HubError::Kind::TrackerUnreachable>(response.error().to_string()));
  }
  if (response->status() >= 400 && response->status() <= 599) {
    co_return failed(hub_tracker_rejected(response->status(), url));
  }
  auto read = json_body(*response, url);
  auto body = co_await std::move(read);
  if (!body) co_return failed(body.error());
  // The tracker's JSON is handed back as it came, with no check of its shape.
  co_return std::move(*body);
}

}  // namespace corvane_desktop::catalogue
