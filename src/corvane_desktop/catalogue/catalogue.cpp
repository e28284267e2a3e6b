/*
 * Builds the model list for the page and serves the commands around it: finding a profile,
 * downloading the first model, counting peers and listing them. gather_models fetches the
 * listings, looks for files on disk, finds sizes, rates the fit and marks recommendations;
 * ModelList::cards then adds the peer counts, sorts and writes the JSON, so a new census needs no
 * new fetch. Cards point into the listings that the same ModelList owns, so the two must stay
 * together. Opening the store goes to the blocking pool, which keeps file access off the
 * coroutines' threads.
 */
#include "corvane_desktop/catalogue/catalogue.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cmath>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/catalogue/model_fit.hpp"
#include "corvane_desktop/catalogue/model_hub_client.hpp"
#include "corvane_desktop/catalogue/texts.hpp"
#include "corvane_dns/resolver.hpp"
#include "corvane_node/artifact.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/format/to_string.hpp"
#include "platform/http/client.hpp"

namespace corvane_desktop::catalogue {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace http = platform::http;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using corvane_node::catalog::ProfileListing;

namespace {

// Ten minutes. An entry of exactly this age is already too old and is probed again.
constexpr std::uint64_t kSizeFreshMs = 600'000;
// Applies to each probe; they run one after another, so five hubs' worth of silence would add up
// to 20 seconds.
constexpr auto kProbeLimit = std::chrono::seconds(4);
constexpr auto kCatalogRetryWait = std::chrono::seconds(1);
constexpr auto kStatsLimit = std::chrono::seconds(6);
constexpr std::size_t kRecommended = 6;
constexpr std::uint8_t kRosterLimit = 10;

CommandResult failed(std::string text) {
  return std::unexpected(CommandError::make<CommandError::Kind::Passed>(std::move(text)));
}

// A clock set before 1970 gives 0; the cast alone would turn the negative value into a huge one.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

using Card = ModelList::Card;

// Uses the enum's numeric order as the ranking, so the order of the ModelFit values matters. A
// missing fit gets 3 and sorts after any value below that.
int fit_rank(const std::optional<ModelFit>& fit) {
  return fit ? static_cast<int>(*fit) : 3;
}

// The score of a fitting card for this machine: the larger the better.
double score(const Requirements& hw, const HardwareInfo& hardware) {
  const double gb = static_cast<double>(hw.download_mb) / 1024.0;
  // Without a usable GPU the score peaks at 8 GB: 8 GB gives 10, 4 GB gives 6 and 20 GB gives -2.
  if (!hardware.gpu || hardware.gpu->vram_mb == 0) return 10.0 - std::fabs(gb - 8.0);
  const std::uint64_t vram = hardware.gpu->vram_mb;
  // Nine tenths of the memory, worked out in two parts so that the product cannot overflow. For
  // 24576 MB it is 2457 * 9 + 6 * 9 / 10 = 22113 + 5 = 22118. Below that limit, bigger is better.
  if (hw.download_mb <= vram / 10 * 9 + vram % 10 * 9 / 10) return 10.0 + gb;
  const double ratio = hw.download_mb == 0
                           ? 1.0
                           : std::min(static_cast<double>(vram) / static_cast<double>(hw.download_mb), 1.0);
  // The share that fits in GPU memory weighs most. With 8192 MB of memory a 16384 MB model has
  // ratio 0.5 and scores 6 + 3 + 3.2 = 12.2, which beats a fully fitting 1 GB model at 11 but not
  // a 7 GB one at 17.
  return 6.0 + 6.0 * ratio + 0.2 * gb;
}

// Candidates hold pointers into cards, so the vector must not grow or be reordered before the
// marks are set.
void recommend(std::vector<Card>& cards, const HardwareInfo& hardware) {
  struct Candidate {
    Card* card;
    double score;
  };
  std::vector<Candidate> candidates;
  for (auto& c : cards) {
    // A card without a fit or without known requirements cannot be scored and is not recommended.
    if (c.fit && c.hw) candidates.push_back({&c, score(*c.hw, hardware)});
  }
  // On equal scores the larger download goes first: without a GPU, 6 GB and 10 GB both score 8 and
  // 10 GB wins. Full ties keep the catalogue's order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.card->hw->download_mb > b.card->hw->download_mb;
  });
  for (std::size_t i = 0; i < candidates.size() && i < kRecommended; ++i) candidates[i].card->recommended = true;
}

// Keys are added in alphabetical order, which the output keeps. Without a census the peer count is
// null and not 0, so the page can tell "not known" from "nobody".
json::value card_json(const Card& c, bool census_known, const std::optional<std::string>& selected) {
  const auto& l = *c.listing;
  json::object o;
  o["census_chip"] = census_chip(census_known ? std::optional(c.peers) : std::nullopt);
  o["display_name"] = l.display_name;
  o["downloaded"] = c.downloaded;
  o["feasible"] = c.feasible;
  o["fit"] = fit_json(c.fit);
  o["hw"] = requirements_json(c.hw);
  if (const auto* cloud = l.manifest.cloud()) {
    o["is_cloud"] = true;
    o["model"] = cloud->model;
    o["peers"] = census_known ? json::value(c.peers) : json::value(nullptr);
    o["profile_id"] = l.profile_id;
    o["provider"] = corvane_types::manifest::to_string(cloud->provider);
    o["recommended"] = c.recommended;
    return o;
  }
  // Cloud profiles have returned by now. The model pointer is used unchecked from here on, which
  // relies on a manifest being one or the other.
  const auto& q = l.manifest.model()->quantization();
  o["peers"] = census_known ? json::value(c.peers) : json::value(nullptr);
  o["profile_id"] = l.profile_id;
  o["quant_bits"] = q.bits;
  o["quant_method"] = q.method;
  o["quantization"] = fmt::format(texts::kQuantizationLabel, q.method, q.bits);
  o["recommended"] = c.recommended;
  o["runtime"] = l.manifest.model()->runtime().version;
  o["selected"] = selected && *selected == l.profile_id;
  return o;
}

// The model file's size as the model hub declares it: only a successful answer counts.
awaitable<std::optional<std::uint64_t>> probe_size(const http::Client& client, std::string url) {
  // HEAD asks for the headers alone, so the size is learned without fetching the model file.
  http::Request request{"HEAD", std::move(url), {}, {}, {}};
  request.with_timeout(kProbeLimit);
  auto send = client.send(std::move(request));
  auto response = co_await std::move(send);
  // The length of an error page would otherwise pass for the size of the model.
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  co_return response->content_length();
}

// Each card's download state: the store's row, else a file in the model's place.
void mark_downloaded(const fs::path& data_dir, const std::vector<ProfileListing>& profiles,
                     std::vector<Card>& cards) {
  const corvane_node::artifact::ArtifactManager manager(data_dir);
  // A store that does not open is no error here; the check for the file below still runs for each
  // model.
  auto store = corvane_store::Store::open(data_dir / texts::kStoreFile);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& l = profiles[i];
    // Set before anything can skip the rest of the loop body: later steps follow this pointer on
    // every card.
    cards[i].listing = &l;
    cards[i].downloaded = nullptr;
    if (store) {
      auto row = store->get_artifact(l.profile_id);
      // The first test is for a query that worked, the second for a row that was found.
      if (row && *row) {
        cards[i].downloaded = json::object{{"bytes", (*row)->bytes}};
        continue;
      }
    }
    if (const auto* model = l.manifest.model()) {
      auto path = manager.artifact_path(*model);
      std::error_code ec;
      // Looks at the path without following a link, so a link counts as present whatever it points
      // to. The error code keeps a failed lookup from throwing.
      if (path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec) {
        // Zero means present but of unknown size. gather_models accepts only sizes above zero, so
        // it goes on to the cached or probed size.
        cards[i].downloaded = json::object{{"bytes", 0}};
      }
    }
  }
}

}  // namespace

// Decides whether a progress report is sent. The first and the final one go at once; others wait
// for 250 ms and a new percentage, or for a full second. With 30% sent at 0 ms, 31% is held at 100
// ms and sent at 250 ms, and an unchanged 31% goes again at 1250 ms.
bool DownloadThrottle::pass(std::uint64_t done, std::optional<std::uint64_t> total) {
  const auto now = now_();
  // Long double keeps done * 100 from overflowing. An unknown or zero total counts as 0 percent,
  // so without a total the reports come once a second.
  const std::uint64_t percent =
      total && *total > 0 ? static_cast<std::uint64_t>(static_cast<long double>(done) * 100 / *total) : 0;
  const bool last = total && done >= *total;
  bool go = !last_ || last;
  if (!go) {
    const auto since = now - *last_;
    go = since >= std::chrono::milliseconds(250) &&
         (percent != last_percent_ || since >= std::chrono::seconds(1));
  }
  if (go) {
    // Recorded only for reports that were sent; if dropped ones counted, a fast stream would keep
    // pushing the waiting time ahead of itself.
    last_ = now;
    last_percent_ = percent;
  }
  return go;
}

std::string census_chip(std::optional<std::uint64_t> peers) {
  if (!peers) return std::string(texts::kCensusNone);
  if (*peers == 0) return std::string(texts::kCensusFirst);
  if (*peers == 1) return std::string(texts::kCensusOne);
  return fmt::format(texts::kCensusMany, *peers);
}

// Finds one listing in the tracker's active catalogue. Without an id it takes the first listing,
// and an empty catalogue is then an error of its own; with an id, no match gives NotInCatalog.
awaitable<std::expected<ProfileListing, CatalogueError>> resolve_profile(
    std::string tracker, fs::path data_dir, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    IdentityCache& identity, std::optional<std::string> profile_id) {
  auto make = tracker_client(std::move(tracker), std::move(data_dir), std::move(telemetry), identity);
  auto client = co_await std::move(make);
  if (!client)
    co_return std::unexpected(
        CatalogueError::make<CatalogueError::Kind::Hub>(client.error().to_string()));
  auto fetch = corvane_node::catalog::active_profiles(**client);
  auto listings = co_await std::move(fetch);
  if (!listings)
    co_return std::unexpected(
        CatalogueError::make<CatalogueError::Kind::Hub>(listings.error().to_string()));
  if (!profile_id) {
    if (listings->empty())
      co_return std::unexpected(CatalogueError::make<CatalogueError::Kind::Empty>());
    co_return std::move(listings->front());
  }
  for (auto& l : *listings) {
    // Moving out of the vector is fine because the function returns at once and the rest is
    // dropped.
    if (l.profile_id == *profile_id) co_return std::move(l);
  }
  co_return std::unexpected(
      CatalogueError::make<CatalogueError::Kind::NotInCatalog>(std::move(*profile_id)));
}

// The catalogue fetch, its retry and the size probes run without the state's lock: the caller
// copies the inputs before and stores the results after, so the status poll and the other
// commands go on.
awaitable<std::expected<ModelList, CommandError>> gather_models(ModelListInputs in) {
  // These refer to the by-value parameter, which lives in the coroutine frame, so they stay valid
  // across each suspension.
  const auto& tracker = in.tracker;
  const auto& data_dir = in.data_dir;
  auto make = tracker_client(tracker, data_dir, in.telemetry, *in.identity);
  auto client = co_await std::move(make);
  if (!client) co_return std::unexpected(client.error());
  auto fetch = corvane_node::catalog::active_profiles(**client);
  auto listings = co_await std::move(fetch);
  // The first failure is only logged, and the fetch is tried once more after a second. A second
  // failure ends the command with an error that names the tracker.
  if (!listings) {
    const std::pair<std::string, std::string> fields[] = {
        {std::string(texts::kFieldError), listings.error().to_string()},
        {std::string(texts::kFieldTracker), tracker}};
    log_event(*in.telemetry, "warn", texts::kEventCatalogError, fields);
    auto wait = platform::async::sleep_for(kCatalogRetryWait);
    co_await std::move(wait);
    auto again = corvane_node::catalog::active_profiles(**client);
    listings = co_await std::move(again);
    if (!listings) {
      co_return std::unexpected(CommandError::make<CommandError::Kind::Passed>(
          fmt::format(texts::kCatalogRetried, listings.error().to_string(), tracker)));
    }
  }
  ModelList list;
  // Held through a pointer, so moving the ModelList to the caller leaves the listings where the
  // cards' pointers expect them.
  list.listings_ = std::make_unique<std::vector<ProfileListing>>(std::move(*listings));
  list.selected_ = std::move(in.selected);
  const auto& profiles = *list.listings_;
  auto& cards = list.cards_;

  // What is on disk, from the store or the file itself, in one job on the blocking pool.
  cards.resize(profiles.size());
  // Captures locals by reference, which holds only because the job is awaited before any of them
  // goes out of scope. The cards are already sized, so the job fills them in place.
  auto on_disk = [&] {
    mark_downloaded(data_dir, profiles, cards);
    return true;
  };
  auto looked = platform::async::blocking(std::move(on_disk));
  co_await std::move(looked);

  // If the client cannot be built, the list is still made; sizes then come from the store or the
  // cache only.
  auto built = corvane_dns::apply(http::Client::builder()).build();
  std::optional<http::Client> probes;
  if (built) probes.emplace(std::move(*built));
  const std::uint64_t now = now_ms();
  auto hardware_task = in.hardware();
  const HardwareInfo hardware = co_await std::move(hardware_task);

  // A size is taken from the first source that has one: the store's row, a fresh cache entry, then
  // a probe. Cloud profiles have no file, so they skip the last two.
  for (auto& c : cards) {
    const auto& l = *c.listing;
    std::optional<std::uint64_t> size;
    if (const auto* d = c.downloaded.if_object()) {
      const auto bytes = d->at("bytes").to_number<std::int64_t>();
      if (bytes > 0) size = static_cast<std::uint64_t>(bytes);
    }
    const auto* model = l.manifest.model();
    if (!size && model != nullptr) {
      if (auto it = in.sizes.find(l.profile_id); it != in.sizes.end()) {
        // A cache time later than now, as after a clock change, counts as age 0; the unsigned
        // subtraction would wrap round.
        const std::uint64_t age = now > it->second.at_ms ? now - it->second.at_ms : 0;
        if (age < kSizeFreshMs) size = it->second.bytes;
      }
      if (!size && probes) {
        auto probe = probe_size(*probes, corvane_node::artifact::artifact_url(*model, in.model_hub));
        size = co_await std::move(probe);
        // Only newly probed sizes are handed back for caching. A reused one is left out, so it
        // keeps its old time and still expires.
        if (size) list.probed_[l.profile_id] = {*size, now};
      }
    }
    // There is nothing to download for a cloud profile, so it is shown as present and is always
    // feasible below.
    if (model == nullptr) c.downloaded = json::object{{"bytes", 0}};
    c.hw = hardware_requirements(size);
    c.fit = model_fit(size.has_value(), c.hw, hardware);
    c.feasible = model == nullptr || feasible(size.has_value(), c.fit);
  }
  // Has to follow the loop, since the scores need the fit and requirements of every card.
  recommend(cards, hardware);
  co_return std::move(list);
}

// Writes the cards for the page and can be called again with a newer census. It sorts the stored
// cards in place. Without a census they keep their earlier peer counts for sorting, but the output
// shows null.
json::array ModelList::cards(const CensusCounts* census) {
  for (auto& c : cards_) {
    if (census == nullptr) continue;
    auto it = census->find(c.listing->profile_id);
    // A profile that the census does not list has no peers, which differs from having no census.
    c.peers = it == census->end() ? 0 : it->second;
  }
  // Recommended cards come first, then the better fit, then more peers, then the name. A
  // recommended card with no peers therefore stands above any other card.
  std::stable_sort(cards_.begin(), cards_.end(), [](const Card& a, const Card& b) {
    if (a.recommended != b.recommended) return a.recommended;
    if (fit_rank(a.fit) != fit_rank(b.fit)) return fit_rank(a.fit) < fit_rank(b.fit);
    if (a.peers != b.peers) return a.peers > b.peers;
    return a.listing->display_name < b.listing->display_name;
  });
  json::array out;
  for (const auto& c : cards_) out.push_back(card_json(c, census != nullptr, selected_));
  return out;
}

DownloadProgress download_events(std::function<void(const json::value&)> emit) {
  // Shared, because a std::function may be copied and its copies have to use one throttle; with
  // separate ones each copy would send its own first report.
  auto throttle = std::make_shared<DownloadThrottle>();
  return [throttle, emit = std::move(emit)](std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!throttle->pass(done, total)) return;
    const json::value payload = json::object{
        {"done", done}, {"total", total ? json::value(*total) : json::value(nullptr)}};
    emit(payload);
  };
}

json::value DownloadedModel::to_json() const {
  return json::object{{"bytes", bytes},
                      {"display_name", listing.display_name},
                      {"path", path.string()},
                      {"profile_id", listing.profile_id}};
}

// Downloads the first model of the catalogue and reports where it is and how large. Each failing
// step ends the command with its text as a Passed error.
awaitable<std::expected<DownloadedModel, CommandError>> download_first_model(
    std::string tracker, fs::path data_dir, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    IdentityCache& identity, std::string model_hub, DownloadProgress progress) {
  auto refuse = [](std::string text) {
    return std::unexpected(CommandError::make<CommandError::Kind::Passed>(std::move(text)));
  };
  auto resolve = resolve_profile(tracker, data_dir, std::move(telemetry), identity, std::nullopt);
  auto listing = co_await std::move(resolve);
  if (!listing) co_return refuse(listing.error().to_string());
  corvane_node::artifact::ArtifactManager manager(
      data_dir, corvane_node::artifact::ArtifactOptions{std::move(model_hub)});
  auto open = [path = data_dir / texts::kStoreFile] { return corvane_store::Store::open(path); };
  auto opening = platform::async::blocking(std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return refuse(opened.error().to_string());
  // Points into the listing, so the listing may be moved only at the end. A cloud profile has no
  // model here and is refused before the download.
  const auto* model = listing->manifest.model();
  if (model == nullptr) {
    co_return refuse(fmt::format(texts::kCloudHasNoManifest, listing->display_name));
  }
  corvane_node::artifact::LockedStore store(std::move(*opened));
  auto ensure = manager.ensure_artifact(*model, store, std::move(progress));
  auto path = co_await std::move(ensure);
  if (!path) co_return refuse(path.error().to_string());
  // The size is read from the finished file, not taken from the last progress report.
  std::error_code ec;
  const std::uint64_t bytes = fs::file_size(*path, ec);
  if (ec)
    co_return refuse(corvane_node::artifact::ArtifactError::make<
                         corvane_node::artifact::ArtifactError::Kind::Io>(ec.message())
                         .to_string());
  co_return DownloadedModel{std::move(*listing), std::move(*path), bytes};
}

namespace {

// Accepts the whole body or nothing: one row without an id or a whole peer count rejects the
// census, so wrong data cannot pass as "no peers". If an id appears twice, the last row counts.
std::expected<std::map<std::string, std::uint64_t>, HubError> census_counts(const json::value& body,
                                                                            std::uint64_t& online) {
  const auto* o = body.if_object();
  const json::value* peers_online = o != nullptr ? o->if_contains("peersOnline") : nullptr;
  const auto n = whole_number(peers_online);
  if (!n) return std::unexpected(HubError::make<HubError::Kind::StatsNoPeersOnline>());
  // Set before the rows are checked, so the caller may use it only when counts were returned.
  online = *n;
  const auto* models = o->if_contains("models");
  if (models == nullptr || !models->is_array())
    return std::unexpected(HubError::make<HubError::Kind::StatsNoModels>());
  std::map<std::string, std::uint64_t> counts;
  for (const auto& m : models->get_array()) {
    const auto* e = m.if_object();
    const auto* id = e != nullptr ? e->if_contains("profileId") : nullptr;
    if (id == nullptr || !id->is_string())
      return std::unexpected(HubError::make<HubError::Kind::StatsNoProfileId>());
    const auto peers = whole_number(e->if_contains("peers"));
    if (!peers) return std::unexpected(HubError::make<HubError::Kind::StatsNoPeers>());
    counts[std::string(id->get_string())] = *peers;
  }
  return counts;
}

}  // namespace

// Fetches the tracker's statistics within six seconds. A failed connection, a status outside 200
// to 299 and a body of the wrong shape each come back as a HubError.
awaitable<std::expected<Census, HubError>> fetch_census(std::string tracker) {
  auto client = corvane_dns::apply(http::Client::builder()).build();
  if (!client)
    co_return std::unexpected(HubError::make<HubError::Kind::Http>(client.error().to_string()));
  const std::string url = tracker + std::string(texts::kStatsPath);
  auto send = client->send(http::Request::get(url).with_timeout(kStatsLimit));
  auto response = co_await std::move(send);
  if (!response)
    co_return std::unexpected(HubError::make<HubError::Kind::Http>(response.error().to_string()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(hub_status(response->status(), url));
  }
  auto read = json_body(*response, url);
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::uint64_t online = 0;
  auto counts = census_counts(*body, online);
  if (!counts) co_return std::unexpected(std::move(counts.error()));
  json::object shown;
  for (const auto& [id, n] : *counts) shown[id] = n;
  // The same counts in two forms: JSON for the page, and a shared read-only map that
  // ModelList::cards can look profiles up in. The JSON is filled before the map is moved.
  co_return Census{json::object{{"counts", std::move(shown)}, {"peers_online", online}},
                   std::make_shared<const CensusCounts>(std::move(*counts))};
}

// Lists up to ten peers that serve a profile, each with the kind of network path its addresses
// offer.
awaitable<CommandResult> peer_roster(std::string tracker, fs::path data_dir,
                                     std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                                     IdentityCache& identity, std::string profile_id) {
  auto make = tracker_client(tracker, data_dir, std::move(telemetry), identity);
  auto client = co_await std::move(make);
  if (!client) co_return std::unexpected(client.error());
  auto lookup = (*client)->lookup(profile_id, kRosterLimit);
  auto peers = co_await std::move(lookup);
  if (!peers) co_return failed(fmt::format("{}", peers.error()));
  json::array rows;
  for (const auto& p : *peers) {
    bool direct = false;
    bool relay = false;
    for (const auto& a : p.addresses) {
      if (a.ends_with("quic-v1") && a.find("0.0.0.0") == std::string::npos) direct = true;
      if (a.find("/p2p-circuit") != std::string::npos) relay = true;
    }
    // Both kinds are tested first; otherwise a peer with a direct and a relayed address would show
    // just one of them.
    const std::string_view path = direct && relay ? texts::kPathBoth
                                  : relay         ? texts::kPathRelay
                                  : direct        ? texts::kPathDirect
                                                  : texts::kPathNone;
    rows.push_back(json::object{
        {"capacity_class", p.capacity_class ? json::value(*p.capacity_class) : json::value(nullptr)},
        {"lease_expires_at", p.lease_expires_at},
        {"nat_path", path},
        {"peer_id", p.peer_id}});
  }
  co_return json::value(std::move(rows));
}

}  // namespace corvane_desktop::catalogue
