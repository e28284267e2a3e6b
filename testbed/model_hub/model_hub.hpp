#pragma once
// Stand-in for the model hub's file downloads: GET /{owner}/{name}/resolve/{revision}/{path}
// answers with the file's bytes, and each file can be told to misbehave.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbed::model_hub {

struct HubFile {
  std::string repo;      // owner/name
  std::string revision;  // as it appears in the address
  std::string path;      // inside the repository, "/" separated
  std::vector<std::uint8_t> bytes;

  // What the hub does with a request for this file.
  bool send_length = true;                 // Content-Length, or a body ended by the close
  bool redirect = false;                   // first a 302 to /cdn/..., which then serves it
  std::optional<std::size_t> fail_after;   // close the connection after this many body bytes
  std::optional<std::size_t> stall_after;  // stop sending after this many bytes, stay open
  std::optional<std::uint16_t> status;     // answer this status with `error_body` instead
  std::string error_body;
  std::size_t piece = 0;              // bytes per write; 0: the whole body in one
  std::chrono::milliseconds pace{0};  // pause after each piece: slow but steady
};

class ModelHub {
 public:
  // Listens on 127.0.0.1 and `port` (0: any free port).
  ModelHub(boost::asio::any_io_executor executor, std::vector<HubFile> files,
           std::uint16_t port = 0);
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  std::string base_url() const;
  std::uint16_t port() const;
  // Requests for files seen so far (the /resolve/ addresses, redirects not counted).
  std::size_t requests() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed::model_hub
