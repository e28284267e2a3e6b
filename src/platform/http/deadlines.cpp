/*
 * Keeps pending deadlines in a map sorted by time and lets one timer wait for the earliest. When
 * the timer fires, due entries leave the map under the mutex and each holder is called through a
 * post to its own strand.
 */
#include "platform/http/deadlines.hpp"

#include <boost/asio/post.hpp>
#include <vector>

namespace platform::http::detail {

namespace asio = boost::asio;

asio::execution_context::id Deadlines::id;

Deadlines::Deadlines(asio::execution_context& context) : service(context) {}

Deadlines& Deadlines::of(const asio::any_io_executor& io) {
  return asio::use_service<Deadlines>(asio::query(io, asio::execution::context));
}

Deadlines::Ticket Deadlines::add(Clock::time_point at, std::weak_ptr<DeadlineHolder> holder,
                                 std::uint64_t tag, const asio::any_io_executor& strand,
                                 const asio::any_io_executor& io) {
  std::lock_guard lock(mutex_);
  // The counter keeps two deadlines at the same instant apart, so drop erases just its own.
  const Ticket ticket{at, ++next_};
  entries_.emplace(ticket, Entry{std::move(holder), tag, strand});
  // With a wait pending for second 5, adding second 9 leaves the timer alone, while second 2 moves
  // it.
  if (!shut_ && (!armed_ || at < *armed_)) {
    if (!timer_) timer_.emplace(io);
    set_locked(at);
  }
  return ticket;
}

void Deadlines::drop(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

void Deadlines::shutdown() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  entries_.clear();
  timer_.reset();
}

void Deadlines::set_locked(Clock::time_point at) {
  armed_ = at;
  timer_->expires_at(at);
  // Moving the expiry cancels the earlier wait, whose handler then gets an error and does nothing.
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

void Deadlines::fire() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    armed_.reset();
    if (shut_) return;
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) set_locked(entries_.begin()->first.first);
  }
  for (auto& entry : due) {
    // Posted with the mutex released, so on_deadline may call add. A drop from here on comes too
    // late to stop the call.
    asio::post(entry.strand, [holder = std::move(entry.holder), tag = entry.tag] {
      if (auto h = holder.lock()) h->on_deadline(tag);
    });
  }
}

}  // namespace platform::http::detail
