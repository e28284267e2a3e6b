// The deadlines of the client's exchanges and the server's connections on one execution context,
// kept by one timer set to the earliest. Internal to platform_http.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::http::detail {

// What a deadline belongs to. `on_deadline` runs on the strand given with the deadline, with the
// tag given with it.
class DeadlineHolder {
 public:
  virtual void on_deadline(std::uint64_t tag) = 0;

 protected:
  DeadlineHolder() = default;
  DeadlineHolder(const DeadlineHolder&) = default;
  DeadlineHolder& operator=(const DeadlineHolder&) = default;
  ~DeadlineHolder() = default;
};

// A holder whose work ends in time only leaves the list: no timer is set or cancelled for it,
// since each cancel wakes another worker thread to run its handler. The timer is set again only
// for a deadline earlier than the one it waits for.
class Deadlines final : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::pair<Clock::time_point, std::uint64_t>;

  static boost::asio::execution_context::id id;

  explicit Deadlines(boost::asio::execution_context& context);

  // The list of the execution context `io` belongs to.
  static Deadlines& of(const boost::asio::any_io_executor& io);

  // When `at` comes, `holder`'s on_deadline(tag) runs on `strand`, unless the ticket was dropped
  // or the holder is gone. `io` is an executor of this context for the timer.
  Ticket add(Clock::time_point at, std::weak_ptr<DeadlineHolder> holder, std::uint64_t tag,
             const boost::asio::any_io_executor& strand, const boost::asio::any_io_executor& io);

  void drop(const Ticket& ticket);

 private:
  struct Entry {
    std::weak_ptr<DeadlineHolder> holder;
    std::uint64_t tag = 0;
    boost::asio::any_io_executor strand;
  };

  void shutdown() override;
  void set_locked(Clock::time_point at);
  void fire();

  std::mutex mutex_;  // held for list and timer changes only, never while a holder runs
  std::map<Ticket, Entry> entries_;
  std::uint64_t next_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_;  // when the pending wait ends
  bool shut_ = false;
};

// A holder's one pending deadline on a list: setting it again replaces it, and it leaves the
// list when cleared or destroyed.
class DeadlineSlot {
 public:
  explicit DeadlineSlot(Deadlines& list) : list_(list) {}
  DeadlineSlot(const DeadlineSlot&) = delete;
  DeadlineSlot& operator=(const DeadlineSlot&) = delete;
  ~DeadlineSlot() { clear(); }

  void set(Deadlines::Clock::time_point at, std::weak_ptr<DeadlineHolder> holder, std::uint64_t tag,
           const boost::asio::any_io_executor& strand, const boost::asio::any_io_executor& io) {
    clear();
    ticket_ = list_.add(at, std::move(holder), tag, strand, io);
  }

  void clear() {
    if (ticket_) list_.drop(*std::exchange(ticket_, std::nullopt));
  }

 private:
  Deadlines& list_;
  std::optional<Deadlines::Ticket> ticket_;
};

}  // namespace platform::http::detail
