// The engine server's HTTP side: a thread per connection, so that health and tokenizer requests
// are answered while a completion runs on another connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine_server/error.hpp"

namespace engine_server {

class Engine;

class Server {
 public:
  // Binds and listens at once, so that the health endpoint answers (503) while the model loads.
  static std::expected<std::unique_ptr<Server>, StartError> bind(const std::string& host,
                                                                 std::uint16_t port,
                                                                 std::string api_key);
  ~Server();

  // Serves connections on a thread of its own.
  void start();
  // The engine to serve with; until then every request but the health check is refused with 503.
  void set_engine(std::unique_ptr<Engine> engine);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine_server
