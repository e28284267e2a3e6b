#pragma once
// Stand-in for the hub's update downloads: GET /downloads/latest.json answers with the update
// manifest (or 204 when no update is offered), GET /packages/corvane-desktop with the package.
// The package is signed when the server is set up, with a key pair made there; failure modes
// are chosen by the options.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/update_server/signer.hpp"

namespace testbed::update_server {

enum class Mode {
  Offer,         // the manifest offers the package, signed correctly
  NoUpdate,      // 204 for the manifest
  BadSignature,  // the signature was made over other bytes
  Truncated,     // the package announces its full size and ends half-way
  Oversized,     // the package goes on for `oversize` bytes
};

struct UpdateOptions {
  Mode mode = Mode::NoUpdate;
  std::string version = "0.2.43";
  std::vector<std::uint8_t> package{};
  bool platforms = true;        // the manifest's "platforms" form, else url and signature on top
  std::string target = "linux-x86_64";
  bool prehashed = true;        // the signature's form
  bool with_signature = true;   // false: the manifest names no signature
  std::uint16_t manifest_status = 200;  // another status answers the manifest with it
  bool announce_size = true;    // Content-Length on the package
  std::size_t piece = 64 * 1024;
  std::chrono::milliseconds pace{0};  // the wait between pieces: a slow server
  std::uint64_t oversize = 0;         // bytes sent in the Oversized mode
};

class UpdateServer {
 public:
  UpdateServer(boost::asio::any_io_executor executor, UpdateOptions options = {},
               std::uint16_t port = 0);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // The updater endpoint template for this server.
  std::string endpoint() const;
  // The public half of the signing key, in the form of the program's build setting.
  std::string public_key() const;
  void set_options(UpdateOptions options);
  std::vector<std::string> requests() const;  // request targets, in arrival order
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testbed::update_server
