/*
 * Starts a whole local testbed inside one directory and writes down how to reach it.
 * `Network::start` sets up the certificate authority, the tiny models and their hub, the relay,
 * the tracker hub, the cloud provider and the DNS-over-HTTPS server, in an order where later steps
 * use addresses and keys from earlier ones. The addresses gather in `Settings`, which is saved as
 * testbed.json once the services run. The next start reads that file to reuse the tracker and
 * relay ports, while the certificate authority and seeds are kept in files of their own. Failures
 * come back as text, and leaving early destroys the services already started.
 */
#include "testbed/network/network.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/cloud_provider/cloud_provider.hpp"
#include "testbed/doh/doh_server.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/relay/relay_server.hpp"
#include "testbed/relay/seed_file.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace testbed::network {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace cm = corvane_types::manifest;
using platform::http::testsupport::TestCa;

// Used both in the manifest and in the model hub's file address, which have to agree for a
// download to be found. It must also parse as an `HfRevision`, or no model can be built.
constexpr std::string_view kRevision = "7e57bed07e57bed07e57bed07e57bed07e57bed0";
constexpr std::string_view kFile = "tiny-model.gguf";
constexpr std::string_view kSettingsFile = "testbed.json";

}  // namespace

// Writes to a ".part" file beside the target and renames it over the target at the end, so a
// reader sees the old content or the complete new one, and a failure leaves the target as it was.
// `mode` applies when the part file is created, less the process's umask.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text,
                                            unsigned mode) {
  const fs::path part = path.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", part.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done` until all are
    // written.
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", part.string(), std::strerror(errno)));
    }
    done += std::size_t(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name pointing at content
  // that never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (synced) fs::rename(part, path, ec);
  if (!synced || ec) return std::unexpected(fmt::format("{}: cannot write", path.string()));
  return {};
}

namespace {

// One model in the three shapes `start` hands out: the bytes for the model hub and the local copy,
// the entry for the tracker hub's catalogue, and the record for the settings.
struct Tiny {
  std::vector<std::uint8_t> bytes;
  json::object entry;  // the catalogue's entry
  ListedModel listed;
};

// Builds the model, then reads the metadata back from the finished bytes, so the hashes in the
// manifest describe exactly the file that is served. The profile id is derived from that manifest
// and not chosen here.
std::expected<Tiny, std::string> tiny_model(std::uint64_t seed, const NetworkOptions& o) {
  Tiny t;
  t.bytes =
      testbed::tiny_model::build({.seed = seed, .tokenizer = testbed::tiny_model::Tokenizer::bpe});
  const auto sha = platform::codec::hex_encode(platform::crypto::sha256(t.bytes));
  // Reads out of `t.bytes`, which must not be moved or resized while the reader is in use.
  corvane_types::gguf::SpanReader reader(t.bytes);
  auto meta = corvane_types::gguf::read_metadata(reader);
  if (!meta) return std::unexpected(meta.error().to_string());
  auto id = corvane_types::gguf::identity_hashes(*meta);
  if (!id) return std::unexpected(id.error().to_string());
  auto digest = [](const std::string& hex) { return corvane_types::Sha256Digest::parse(hex); };
  auto file = digest(sha);
  auto tokenizer = digest(id->tokenizer_hash);
  auto chat_template = digest(id->chat_template_hash);
  auto architecture = digest(id->architecture_hash);
  auto build = digest(o.runtime_build);
  auto revision = corvane_types::HfRevision::parse(std::string(kRevision));
  // Checked together because `create` below dereferences them all. The engine's hash comes from
  // the options, so a bad `runtime_build` ends up here as well.
  if (!file || !tokenizer || !chat_template || !architecture || !build || !revision)
    return std::unexpected(std::string("a hash of the tiny model or the engine is malformed"));
  // Has to be spelled like the `repo` that `start` gives the model hub's file, or the manifest
  // would name a repository that hub does not serve.
  const std::string repo = fmt::format("corvane-testbed/tiny-model-{}", seed);
  // The catalogue knows 1- to 8-bit quantizations only; the tiny model's weights are F16.
  auto manifest = cm::ModelProfileManifest::create(
      repo, *revision, {{std::string(kFile), *file}}, *tokenizer, *chat_template, *architecture,
      {"Q8_0", 8}, {"llama.cpp", o.runtime_tag, *build}, 1, {});
  if (!manifest) return std::unexpected(fmt::format("{}", manifest.error()));
  t.listed.profile_id = manifest->derive_profile_id();
  t.listed.display_name = fmt::format("Tiny testbed model (seed {})", seed);
  t.listed.file = std::string(kFile);
  // Only the path is set here; `start` writes the file.
  t.listed.local_copy = o.dir / "models" / fmt::format("tiny-model-{}.gguf", seed);
  t.entry = json::object{{"profile_id", t.listed.profile_id},
                         {"display_name", t.listed.display_name},
                         {"status", "active"},
                         {"manifest", cm::RawManifest::from(*manifest).to_json()}};
  return t;
}

// The CA in ca.pem and ca.key of `dir`, or a new one written there.
std::expected<TestCa, std::string> testbed_ca(const fs::path& dir) {
  const auto cert = dir / "ca.pem";
  const auto key = dir / "ca.key";
  // A file that is missing or cannot be opened gives an empty string, which below means there is
  // no usable pair.
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str();
  };
  std::string cert_pem = read(cert);
  std::string key_pem = read(key);
  // Needs both halves. If either is missing or empty, a new authority replaces both files, and
  // nodes that trusted the former one must be given the new certificate.
  if (!cert_pem.empty() && !key_pem.empty())
    return TestCa::load(std::move(cert_pem), std::move(key_pem));
  TestCa ca = TestCa::create();
  // The key goes first: if a first run ends between the two writes, there is no certificate yet
  // and the next run makes a fresh pair.
  if (auto w = write_file(key, ca.ca_key_pem(), 0600); !w) return std::unexpected(w.error());
  if (auto w = write_file(cert, ca.ca_cert_pem(), 0644); !w) return std::unexpected(w.error());
  return ca;
}

// The port after the last `marker` in an address ("https://127.0.0.1:PORT",
// "/ip4/127.0.0.1/udp/PORT/quic-v1/p2p/ID"); 0 when there is none.
std::uint16_t port_after(std::string_view addr, std::string_view marker) {
  const auto at = addr.rfind(marker);
  if (at == std::string_view::npos) return 0;
  std::uint16_t port = 0;
  // Parsing stops at the first character that is not a digit, so "/udp/4001/quic-v1" gives 4001. A
  // number above 65535 leaves `port` at 0, which callers take as no known port.
  const auto* begin = addr.data() + at + marker.size();
  (void)std::from_chars(begin, addr.data() + addr.size(), port);
  return port;
}

// `read_settings` looks up these same keys, so a key renamed here must be renamed there.
json::object settings_json(const Settings& s) {
  json::array models;
  for (const auto& m : s.models)
    models.push_back(json::object{{"profileId", m.profile_id},
                                  {"displayName", m.display_name},
                                  {"file", m.file},
                                  {"localCopy", m.local_copy.string()}});
  return json::object{{"tracker", s.tracker},       {"sslCertFile", s.ssl_cert_file},
                      {"relayAddr", s.relay_addr},  {"dohUrl", s.doh_url},
                      {"modelHub", s.model_hub},    {"cloudBase", s.cloud_base},
                      {"hubAdmin", s.hub_admin},    {"adminTokenFile", s.admin_token_file},
                      {"hubKeyHex", s.hub_key_hex}, {"models", std::move(models)}};
}

}  // namespace

// When `start` fails before a `Network` exists, this is destroyed without `Network::stop`, so each
// service's own destructor has to shut it down.
struct Network::Impl {
  Settings settings;
  std::unique_ptr<testbed::model_hub::ModelHub> model_hub;
  std::unique_ptr<hub::HubService> hub;
  std::unique_ptr<testbed::cloud_provider::CloudProvider> cloud;
  std::unique_ptr<testbed::doh::DohServer> doh;
  std::unique_ptr<testbed::relay::RelayServer> relay;
};

Network::Network(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Network::~Network() {
  stop();
}

// Takes the options by value because it fills in `relay_addr` when it starts a relay itself.
std::expected<std::unique_ptr<Network>, std::string> Network::start(
    boost::asio::any_io_executor executor, NetworkOptions o) {
  std::error_code ec;
  fs::create_directories(o.dir / "models", ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", o.dir.string(), ec.message()));
  auto impl = std::make_unique<Impl>();
  auto& s = impl->settings;

  // The testbed's CA, kept in its directory (the key 0600), so that nodes trusting it keep
  // trusting a restarted testbed.
  auto ca = testbed_ca(o.dir);
  if (!ca) return std::unexpected(ca.error());
  s.ssl_cert_file = (o.dir / "ca.pem").string();
  ::setenv("SSL_CERT_FILE", s.ssl_cert_file.c_str(), 1);
  // A restarted testbed comes back on the ports it had, when they are free, so running nodes
  // find it where they left it.
  auto before = Network::read_settings(o.dir);
  const auto hub_port_before = before ? port_after(before->tracker, ":") : 0;
  const auto relay_port_before = before ? port_after(before->relay_addr, "/udp/") : 0;

  std::vector<testbed::model_hub::HubFile> files;
  json::array profiles;
  for (auto seed : o.model_seeds) {
    auto t = tiny_model(seed, o);
    if (!t) return std::unexpected("tiny model: " + t.error());
    const std::string_view bytes(reinterpret_cast<const char*>(t->bytes.data()), t->bytes.size());
    // The local copy is written while `bytes` still views the model's data, which is moved into
    // the hub's file a few lines down.
    if (auto w = write_file(t->listed.local_copy, bytes, 0644); !w)
      return std::unexpected(w.error());
    testbed::model_hub::HubFile f;
    f.repo = fmt::format("corvane-testbed/tiny-model-{}", seed);
    f.revision = std::string(kRevision);
    f.path = std::string(kFile);
    f.bytes = std::move(t->bytes);
    files.push_back(std::move(f));
    profiles.push_back(std::move(t->entry));
    s.models.push_back(std::move(t->listed));
  }
  // Gets no port, so it takes any free one and its address may differ after a restart. It is given
  // files but no repositories, so it serves downloads and an empty search.
  impl->model_hub = std::make_unique<testbed::model_hub::ModelHub>(executor, std::move(files));
  s.model_hub = impl->model_hub->base_url();

  hub::HubOptions h;
  const fs::path hub_seed = o.dir / "hub.seed";
  // Three outcomes: an unreadable seed file is an error, a stored seed is used even without
  // `new_hub_key`, and a missing one is created only when that option is set. Otherwise `hub_seed`
  // keeps its default.
  auto kept = seed_file::load(hub_seed);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    h.hub_seed = **kept;
  } else if (o.new_hub_key) {
    auto made = seed_file::load_or_create(hub_seed);
    if (!made) return std::unexpected(made.error());
    h.hub_seed = *made;
  }
  h.tls = TestCa::server_context(ca->issue_localhost());
  h.port = o.hub_port;
  h.database = o.dir / "hub.sqlite";
  h.catalog_profiles = std::move(profiles);
  // The relay starts before the hub: its multiaddr is the relay address the heartbeats answer
  // with, and it admits the tickets the hub signs. A relay named by the options replaces it.
  if (o.relay_addr.empty()) {
    // The relay needs the hub's public key before the hub runs, so the key is derived here from
    // the seed. It has to be the seed the hub will sign with, or the relay would turn its tickets
    // away.
    auto seed = h.hub_seed;
    if (seed == std::array<std::uint8_t, 32>{}) {
      seed = corvane_eligibility::testsupport::development_hub_seed();
    }
    testbed::relay::RelayOptions r;
    r.require_ticket = true;
    // Creates the array that `std::copy` fills below; without it there would be no destination.
    r.hub_key.emplace();
    const auto hub_public = platform::crypto::Ed25519SigningKey::from_seed(seed).public_key();
    std::copy(hub_public.begin(), hub_public.end(), r.hub_key->begin());
    // The relay's identity is kept too: a node's reservation names its peer id.
    auto relay_seed = seed_file::load_or_create(o.dir / "relay.seed");
    if (!relay_seed) return std::unexpected("relay: " + relay_seed.error());
    r.seed = *relay_seed;
    r.port = relay_port_before;
    auto relay = testbed::relay::RelayServer::start(executor, r);
    // A remembered port may be taken by now, so a failed start is tried once more with any free
    // port. If port 0 was used from the beginning there is no second try, and the error reported
    // is that of the last attempt.
    if (!relay && r.port != 0) {
      r.port = 0;
      relay = testbed::relay::RelayServer::start(executor, r);
    }
    if (!relay) return std::unexpected("relay: " + relay.error());
    impl->relay = std::move(*relay);
    // Stored in the options so that the hub's heartbeats and the settings below use one address,
    // whether it came from the caller or from this relay.
    o.relay_addr = impl->relay->multiaddr();
  }
  h.relay_addr = o.relay_addr;
  h.faults = o.hub_faults;
  h.update = o.update;
  // A port named by the caller goes first; the remembered one fills in only when none was named.
  if (h.port == 0) h.port = hub_port_before;
  auto started = hub::HubService::start(executor, h);
  // Falls back to a free port only for a remembered one. If the caller asked for 8443 and it is
  // taken, the start fails instead of quietly moving elsewhere.
  if (!started && h.port != 0 && o.hub_port == 0) {
    h.port = 0;
    started = hub::HubService::start(executor, h);
  }
  if (!started) return std::unexpected(started.error());
  impl->hub = std::move(*started);
  // Asked of the running hub because a port of 0 becomes a real number only once it listens.
  s.tracker = impl->hub->base_url();
  s.hub_admin = impl->hub->admin_url();
  s.hub_key_hex = impl->hub->public_key_hex();
  s.relay_addr = o.relay_addr;
  s.admin_token_file = (o.dir / "admin.token").string();
  // The token goes into a file created with mode 0600; the world-readable settings hold just its
  // path.
  if (auto w = write_file(s.admin_token_file, impl->hub->admin_token(), 0600); !w)
    return std::unexpected(w.error());

  impl->cloud = std::make_unique<testbed::cloud_provider::CloudProvider>(executor);
  s.cloud_base = impl->cloud->base_url();
  auto doh =
      testbed::doh::DohServer::start(executor, TestCa::server_context(ca->issue_localhost()));
  if (!doh) return std::unexpected("DNS-over-HTTPS stand-in: " + doh.error().to_string());
  impl->doh = std::move(*doh);
  // Lets a node that resolves names through this server find the testbed under "localhost", the
  // name its certificates are issued for.
  impl->doh->answer("localhost", {boost::asio::ip::make_address("127.0.0.1")});
  s.doh_url = impl->doh->url();

  // Moving the pointer leaves the `Impl` at its place in memory, so the reference `s` stays valid
  // below.
  auto out = std::unique_ptr<Network>(new Network(std::move(impl)));
  // Saved after the services are up, so a start that fails earlier leaves the former file and its
  // ports for the next try. From here on a failed write destroys `out`, which stops everything.
  if (auto w = write_file(o.dir / kSettingsFile, json::serialize(settings_json(s)) + "\n", 0644);
      !w)
    return std::unexpected(w.error());
  if (auto w = write_file(o.dir / "testbed.env", out->env_lines(), 0644); !w)
    return std::unexpected(w.error());
  return out;
}

const Settings& Network::settings() const {
  return impl_->settings;
}
// The reference stays valid until the `Network` is destroyed: `stop` halts the hub but keeps the
// object.
hub::HubService& Network::hub() {
  return *impl_->hub;
}

std::string Network::describe() const {
  const auto& s = impl_->settings;
  std::ostringstream out;
  out << "  tracker (config.json \"tracker\"): " << s.tracker << "\n"
      << "  SSL_CERT_FILE:                   " << s.ssl_cert_file << "\n"
      << "  relay address (relay.addr):      "
      << (s.relay_addr.empty() ? std::string("none (this testbed runs no relay)") : s.relay_addr)
      << "\n"
      << "  CVP_DOH_URL:                     " << s.doh_url << "\n"
      << "  model hub:                       " << s.model_hub << "\n"
      << "  cloud provider:                  " << s.cloud_base << "\n"
      << "  hub admin:                       " << s.hub_admin << " (X-Testbed-Admin: the token in "
      << s.admin_token_file << ")\n"
      << "  hub key (CORVANE_HUB_PUBKEY_HEX): " << s.hub_key_hex << "\n";
  for (const auto& m : s.models)
    out << "  profile " << m.profile_id << " (" << m.display_name << ")\n";
  return out.str();
}

// Written for a shell to source: the two variables are exported, while the tracker and relay
// address are shell comments, since the tracker belongs in config.json.
std::string Network::env_lines() const {
  const auto& s = impl_->settings;
  return fmt::format(
      "export SSL_CERT_FILE='{}'\nexport CVP_DOH_URL='{}'\n"
      "# tracker for config.json: {}\n# relay address: {}\n",
      s.ssl_cert_file, s.doh_url, s.tracker, s.relay_addr.empty() ? "none" : s.relay_addr);
}

// May run twice, once by the caller and again from the destructor. The hub, relay, model hub and
// cloud provider are stopped but kept, whereas the DNS-over-HTTPS server is shut down by
// destroying it.
void Network::stop() {
  if (!impl_) return;
  if (impl_->hub) impl_->hub->stop();
  if (impl_->relay) impl_->relay->stop();
  if (impl_->model_hub) impl_->model_hub->stop();
  if (impl_->cloud) impl_->cloud->stop();
  impl_->doh.reset();
}

// Loads what `start` saved. Success shows that a testbed was started in `dir`, not that it still
// runs, because `stop` leaves the file in place.
std::expected<Settings, std::string> Network::read_settings(const fs::path& dir) {
  std::ifstream in(dir / kSettingsFile, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: no testbed runs there", dir.string()));
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  // The overload with an error code reports bad input through `ec` instead of throwing, so damaged
  // text becomes an ordinary error result.
  auto v = json::parse(text.str(), ec);
  if (ec || !v.is_object()) return std::unexpected(std::string("testbed.json is not JSON"));
  const auto& o = v.as_object();
  // A key that is missing or not a string gives an empty string, so a file lacking some entries
  // still loads.
  auto get = [&](std::string_view k) {
    const auto* m = o.if_contains(k);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  // Filled by position, so the order here has to follow the members of `Settings`. They are nearly
  // all strings, and a swap would compile unnoticed.
  Settings s{get("tracker"),   get("sslCertFile"),
             get("relayAddr"), get("dohUrl"),
             get("modelHub"),  get("cloudBase"),
             get("hubAdmin"),  get("adminTokenFile"),
             get("hubKeyHex"), {}};
  if (const auto* models = o.if_contains("models"); models && models->is_array()) {
    for (const auto& m : models->as_array()) {
      // Skips an entry that is not an object and keeps the rest of the list.
      if (!m.is_object()) continue;
      auto field = [&](std::string_view k) {
        const auto* x = m.as_object().if_contains(k);
        return x && x->is_string() ? std::string(x->get_string()) : std::string();
      };
      s.models.push_back(
          {field("profileId"), field("displayName"), field("file"), field("localCopy")});
    }
  }
  // The tracker is the one entry that must be present; the others may come back empty.
  if (s.tracker.empty()) return std::unexpected(std::string("testbed.json names no tracker"));
  return s;
}

}  // namespace testbed::network
