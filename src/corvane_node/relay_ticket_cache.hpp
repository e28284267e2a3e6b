#pragma once
// The latest relay admission ticket the hub handed out, and the ticket source the transport
// consults whenever a relay asks for admission.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/watch.hpp"

namespace corvane_node::relay_ticket_cache {

enum class StoreResult { Stored, Empty, Invalid };

class RelayTicketCache : public std::enable_shared_from_this<RelayTicketCache> {
 public:
  // Shared with the tasks that store tickets and the sources that read them.
  static std::shared_ptr<RelayTicketCache> create();

  // Keeps a well-formed ticket; an empty or malformed text leaves the cached one in use.
  StoreResult store(std::string_view ticket);
  std::optional<std::string> current() const;
  // Turns true once a ticket is kept, so a reservation can wait for the first one.
  platform::async::WatchReceiver<bool> held() const;
  // Reads `current` on every call and keeps the cache alive.
  corvane_transport::libp2p_backend::RelayTicketSource ticket_source();

 private:
  RelayTicketCache();
  mutable std::mutex lock_;  // the relay ticket cache lock: held only to copy or replace
  std::optional<std::string> ticket_;
  platform::async::WatchSender<bool> held_;
};

}  // namespace corvane_node::relay_ticket_cache
