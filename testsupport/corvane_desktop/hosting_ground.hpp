#pragma once
// The hosting tests' ground: the tiny generated model and the catalogue entries that name it,
// the short chat the tests and benches send to a hosting node, a running node record filled by
// hand, and the port checks that show what a node left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/presence/enrollment.hpp"
#include "corvane_gateway/executor.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/data_dir.hpp"
#include "corvane_node/test_support.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_types/gguf.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/async/watch.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/tls_ca.hpp"
#include "testbed/model_hub/model_hub.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_desktop::testsupport {

namespace json = boost::json;

namespace fs = std::filesystem;
namespace cm = corvane_types::manifest;

// The short greedy chat the hosting tests and bench send to a hosting node.
inline corvane_gateway::NormalizedRequest greedy_chat(std::string id, std::string profile,
                                                      std::string lease, bool stream = false) {
  corvane_gateway::NormalizedRequest r;
  r.request_id = std::move(id);
  r.model = std::move(profile);
  r.messages = {{"user", "hello"}};
  r.temperature = 0;
  r.top_k = 1;
  r.max_tokens = 4;
  r.deadline_ms = 60000;
  r.stream = stream;
  r.capability_token = std::move(lease);
  return r;
}
using platform::http::testsupport::IoRunner;
using platform::http::testsupport::TestCa;
using testbed::model_hub::HubFile;
using testbed::model_hub::ModelHub;

inline const std::string kRevision(40, 'c');

// The tiny model and the manifest that names it.
struct Model {
  std::vector<std::uint8_t> bytes;
  cm::ModelProfileManifest manifest;
};
inline Model tiny_model(const std::string& repo) {
  // Byte-level BPE: every sampled token has a text the gateway can pass on.
  auto bytes =
      testbed::tiny_model::build({.seed = 7, .tokenizer = testbed::tiny_model::Tokenizer::bpe});
  corvane_types::gguf::SpanReader reader(bytes);
  const auto id =
      corvane_types::gguf::identity_hashes(corvane_types::gguf::read_metadata(reader).value())
          .value();
  auto digest = [](const std::string& hex) {
    return corvane_types::Sha256Digest::parse(hex).value();
  };
  const auto sha = platform::codec::hex_encode(platform::crypto::sha256(bytes));
  auto m =
      cm::ModelProfileManifest::create(
          repo, corvane_types::HfRevision::parse(kRevision).value(), {{"model.gguf", digest(sha)}},
          digest(id.tokenizer_hash), digest(id.chat_template_hash), digest(id.architecture_hash),
          {"Q4_K_M", 4}, {"llama.cpp", "b5000", digest(std::string(64, '0'))}, 1, {})
          .value();
  return {std::move(bytes), std::move(m)};
}

inline json::object local_entry(const cm::ModelProfileManifest& m) {
  return json::object{{"profile_id", m.derive_profile_id()},
                      {"display_name", "Tiny"},
                      {"status", "active"},
                      {"manifest", cm::RawManifest::from(m).to_json()}};
}

inline cm::CloudProfileManifest cloud_manifest(cm::CloudProviderId provider, std::string model) {
  cm::CloudProfileManifest c;
  c.provider = provider;
  c.model = std::move(model);
  c.context_tokens = 65536;
  c.max_output_tokens = 8192;
  return c;
}
inline json::object cloud_entry(const cm::CloudProfileManifest& c, std::string name) {
  return json::object{{"profile_id", c.derive_profile_id()},
                      {"display_name", std::move(name)},
                      {"status", "active"},
                      {"manifest", c.to_json()}};
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// Whether UDP `port` on every interface can be bound (nothing holds it any more).
inline bool udp_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "/ip4/1.2.3.4/udp/PORT/quic-v1" -> PORT
inline std::uint16_t udp_port_of(const std::string& multiaddr) {
  const auto at = multiaddr.find("/udp/");
  return static_cast<std::uint16_t>(std::stoi(multiaddr.substr(at + 5)));
}

// A running node record as the hosting switch leaves it, filled by hand: nothing runs behind it,
// so take it out again before the test ends.
inline std::shared_ptr<hosting::RunningNode> running_record(std::vector<std::string> advertised) {
  auto [stop, stop_rx] = platform::async::watch(false);
  corvane_node::NodeHandle node{.installation_id = "inst-1",
                                .profile_id = "tiny-q8",
                                .data_dir = {},
                                .tracker = {},
                                .runtime = {},
                                .engine_pin = {},
                                .executor = {},
                                .shutdown = stop_rx,
                                .engine_backend = "cpu",
                                .gateway_task = {},
                                .gateway_addr = {"127.0.0.1", 11435},
                                .engine_port = 40123,
                                .engine_health = {}};
  return std::make_shared<hosting::RunningNode>(
      hosting::RunningNode{std::move(node),
                           std::move(stop),
                           {},
                           presence::make_enrollment_view(),
                           platform::async::watch(std::move(advertised)).first,
                           {}});
}

}  // namespace corvane_desktop::testsupport
