/*
 * Keeps the newest well-formed relay ticket in one slot that the transport's callback reads. A new
 * text is parsed first, then swapped in under the lock, and only then announced, so whoever wakes
 * on the held flag finds a ticket in place.
 */
#include "corvane_node/relay_ticket_cache.hpp"

#include <utility>

#include "corvane_eligibility/relay_ticket.hpp"

namespace corvane_node::relay_ticket_cache {

RelayTicketCache::RelayTicketCache() : held_(platform::async::watch(false).first) {}

std::shared_ptr<RelayTicketCache> RelayTicketCache::create() {
  return std::shared_ptr<RelayTicketCache>(new RelayTicketCache());
}

StoreResult RelayTicketCache::store(std::string_view ticket) {
  if (ticket.empty()) return StoreResult::Empty;
  if (!corvane_eligibility::relay_ticket::RelayAdmissionTicket::from_wire(ticket)) {
    return StoreResult::Invalid;
  }
  std::string copy(ticket);
  {
    std::lock_guard lock(lock_);
    ticket_ = std::move(copy);
  }
  // The exchange yields the old flag, so a change is reported for the first ticket only; later
  // ones replace the text silently.
  held_.send_if_modified([](bool& held) { return !std::exchange(held, true); });
  return StoreResult::Stored;
}

std::optional<std::string> RelayTicketCache::current() const {
  std::lock_guard lock(lock_);
  return ticket_;
}

platform::async::WatchReceiver<bool> RelayTicketCache::held() const {
  return held_.subscribe();
}

corvane_transport::libp2p_backend::RelayTicketSource RelayTicketCache::ticket_source() {
  auto self = shared_from_this();
  return std::make_shared<const std::function<std::optional<std::string>()>>(
      [self = std::move(self)] { return self->current(); });
}

}  // namespace corvane_node::relay_ticket_cache
