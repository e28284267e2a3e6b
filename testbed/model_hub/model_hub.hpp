#pragma once
// Stand-in for the model hub: file downloads (GET or HEAD /{owner}/{name}/resolve/{revision}/
// {path}, byte ranges included), the repository search (/api/models), a repository's pinned
// revision (/api/models/{repo}) and its file tree (/api/models/{repo}/tree/{revision}). Each
// file and each API path can be told to misbehave.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>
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
  bool ranges = true;                      // "Range: bytes=N-" answered with 206; else 200
  std::optional<std::size_t> fail_after;   // close after this many body bytes of one answer
  std::optional<std::size_t> fail_count;   // how many answers fail_after cuts; none: all
  std::optional<std::size_t> stall_after;  // stop sending after this many bytes, stay open
  std::optional<std::uint16_t> status;     // answer this status with `error_body` instead
  std::string error_body;
  std::size_t piece = 0;              // bytes per write; 0: the whole body in one
  std::chrono::milliseconds pace{0};  // pause after each piece: slow but steady
};

// A repository the API knows. Its tree at `sha` lists the files of the same repository and
// revision, then `extra_tree` as given.
struct HubRepo {
  std::string id;   // owner/name
  std::string sha;  // the pinned revision the repository answer carries
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  boost::json::array extra_tree;
};

// What an API path answers instead of its own reply.
struct ApiFault {
  std::uint16_t status = 200;
  std::string body;           // sent as it is (a body that is not JSON, for one)
  bool cut = false;           // announce the whole length, send half, close
};

struct Contents {
  std::vector<HubFile> files;
  std::vector<HubRepo> repos;
};

// Several repositories of tiny GGUF files whose names carry quantisation names, beside files
// the listing leaves out (F16, IQ4_XS, a README without large-file entry).
Contents sample_contents();

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

class ModelHub {
 public:
  // Listens on 127.0.0.1 and `port` (0: any free port).
  ModelHub(boost::asio::any_io_executor executor, std::vector<HubFile> files,
           std::uint16_t port = 0);
  ModelHub(boost::asio::any_io_executor executor, Contents contents, std::uint16_t port = 0);
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  std::string base_url() const;
  std::uint16_t port() const;
  // Requests for files seen so far (the /resolve/ addresses, redirects not counted).
  std::size_t requests() const;
  // Every request, file and API alike, in arrival order.
  std::vector<SeenRequest> seen() const;
  // From now on `path` (an API path without its query, such as "/api/models") answers `fault`.
  void set_fault(std::string path, ApiFault fault);
  void clear_faults();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed::model_hub
