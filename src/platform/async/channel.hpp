// Multi-producer, single-consumer channels: bounded (send waits while full) and unbounded; and
// a one-shot channel for a single reply.
//
// The channel closes when every sender is gone or when the receiver is gone (or closes it).
// After the senders are gone the receiver still gets what was queued, then std::nullopt. After
// the receiver is gone sends fail and return the value; what was queued is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/errors.hpp"

namespace platform::async {

using boost::asio::awaitable;

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_open = true;
  WaitQueue recv_waiters;  // the receiver, waiting for an item or closure
  WaitQueue send_waiters;  // senders waiting for a free slot

  bool closed_for_send() const { return !receiver_open; }

  enum class Push { sent, closed, full };
  enum class Take { taken, closed, empty };

  // Wake-ups are posted only once `m` is released (see DeferWakeups). `lk` (on `m`, unlocked)
  // is left locked only on `full`, for the caller to park.
  Push push(T& value, std::unique_lock<std::mutex>& lk) {
    DeferWakeups defer;
    lk.lock();
    if (closed_for_send()) {
      lk.unlock();
      return Push::closed;
    }
    if (items.size() >= capacity) return Push::full;
    items.push_back(std::move(value));
    recv_waiters.wake_one();
    lk.unlock();
    return Push::sent;
  }

  // As push; `lk` is left locked only on `empty`.
  Take take(std::optional<T>& out, std::unique_lock<std::mutex>& lk) {
    DeferWakeups defer;
    lk.lock();
    if (!items.empty()) {
      out.emplace(std::move(items.front()));
      items.pop_front();
      send_waiters.wake_one();
      lk.unlock();
      return Take::taken;
    }
    if (senders == 0 || !receiver_open) {
      lk.unlock();
      return Take::closed;
    }
    return Take::empty;
  }

  void add_sender() {
    std::lock_guard lk(m);
    ++senders;
  }
  void drop_sender() {
    DeferWakeups defer;
    std::lock_guard lk(m);
    if (--senders == 0) recv_waiters.wake_all();
  }
  void close_receiver() {
    std::deque<T> dropped;
    {
      DeferWakeups defer;
      std::lock_guard lk(m);
      receiver_open = false;
      dropped.swap(items);
      send_waiters.wake_all();
    }
    // `dropped` is destroyed here, outside the lock: an item may own a sender of this channel.
  }
};

template <typename T>
awaitable<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> st,
                                                          T value) {
  using Push = typename ChannelState<T>::Push;
  for (;;) {
    std::unique_lock lk(st->m, std::defer_lock);
    Push r = st->push(value, lk);
    if (r == Push::closed) {
      co_return std::unexpected(
          SendError<T>::template make<SendError<T>::Kind::Closed>().with_cause(std::move(value)));
    }
    if (r == Push::sent) co_return std::expected<void, SendError<T>>{};
    // A freed slot handed to a sender that then gives up goes to the next one.
    WaitTicket::OnLost pass_on = [st](int) {
      DeferWakeups defer;
      std::lock_guard lk2(st->m);
      st->send_waiters.wake_one();
    };
    co_await park(st->send_waiters, lk, 0, std::move(pass_on));
  }
}

template <typename T>
awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  using Take = typename ChannelState<T>::Take;
  for (;;) {
    std::unique_lock lk(st->m, std::defer_lock);
    std::optional<T> out;
    Take r = st->take(out, lk);
    if (r == Take::taken) co_return out;
    if (r == Take::closed) co_return std::nullopt;
    co_await park(st->recv_waiters, lk);
  }
}

template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }

  // True once the receiver is gone or closed the channel.
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed_for_send();
  }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<ChannelState<T>> st_;
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class OneshotReceiver;

// Sending half of a bounded channel; copy it for more producers.
template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits while the channel is full; fails, giving the value back, once the receiver is gone.
  // Cancelling a waiting send leaves nothing queued.
  awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return detail::channel_send(this->st_, std::move(value));
  }
  std::expected<void, TrySendError<T>> try_send(T value) const {
    using Push = typename detail::ChannelState<T>::Push;
    std::unique_lock lk(this->st_->m, std::defer_lock);
    Push r = this->st_->push(value, lk);
    if (r == Push::full) lk.unlock();
    if (r == Push::closed) {
      return std::unexpected(TrySendError<T>::template make<TrySendError<T>::Kind::Closed>()
                                 .with_cause(std::move(value)));
    }
    if (r == Push::full) {
      return std::unexpected(TrySendError<T>::template make<TrySendError<T>::Kind::Full>()
                                 .with_cause(std::move(value)));
    }
    return {};
  }

 private:
  using detail::SenderBase<T>::SenderBase;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
};

// Sending half of an unbounded channel; send never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  std::expected<void, SendError<T>> send(T value) const {
    std::unique_lock lk(this->st_->m, std::defer_lock);
    // Never full: the capacity is unbounded.
    if (this->st_->push(value, lk) == detail::ChannelState<T>::Push::closed) {
      return std::unexpected(
          SendError<T>::template make<SendError<T>::Kind::Closed>().with_cause(std::move(value)));
    }
    return {};
  }

 private:
  using detail::SenderBase<T>::SenderBase;
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
};

// Receiving half; move-only. Await recv() from one task at a time.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; std::nullopt once the channel is closed and drained. Cancelling a waiting
  // recv takes nothing off the channel.
  awaitable<std::optional<T>> recv() { return detail::channel_recv(st_); }

  std::expected<T, TryRecvError> try_recv() {
    using Take = typename detail::ChannelState<T>::Take;
    std::unique_lock lk(st_->m, std::defer_lock);
    std::optional<T> out;
    Take r = st_->take(out, lk);
    if (r == Take::taken) return std::move(*out);
    if (r == Take::empty) lk.unlock();
    return std::unexpected(TryRecvError::make(r == Take::closed ? TryRecvError::Kind::Closed
                                                                : TryRecvError::Kind::Empty));
  }

  // Refuses further sends; what is already queued can still be received.
  void close() {
    detail::DeferWakeups defer;
    std::lock_guard lk(st_->m);
    st_->receiver_open = false;
    st_->send_waiters.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->items.size();
  }

 private:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void reset() {
    if (st_) st_->close_receiver();
    st_.reset();
  }
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel holding at most `capacity` (at least 1) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
  WaitQueue waiters;
};

template <typename T>
awaitable<std::expected<T, Closed>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  for (;;) {
    std::unique_lock lk(st->m);
    if (st->value) {
      T out(std::move(*st->value));
      st->value.reset();
      co_return out;
    }
    if (!st->sender_open) co_return std::unexpected(Closed::make<Closed::Kind::Closed>());
    co_await park(st->waiters, lk);
  }
}

}  // namespace detail

// Sends one value; dropping it unsent closes the channel.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Fails, giving the value back, when the receiver is gone. Spends the sender.
  std::expected<void, SendError<T>> send(T value) {
    auto st = std::move(st_);
    detail::DeferWakeups defer;
    std::lock_guard lk(st->m);
    st->sender_open = false;
    if (!st->receiver_open) {
      return std::unexpected(
          SendError<T>::template make<SendError<T>::Kind::Closed>().with_cause(std::move(value)));
    }
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return !st_->receiver_open;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void close() {
    if (!st_) return;
    detail::DeferWakeups defer;
    std::lock_guard lk(st_->m);
    st_->sender_open = false;
    st_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or Closed when the sender went away without sending. Await once.
  awaitable<std::expected<T, Closed>> recv() { return detail::oneshot_recv(st_); }
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->m);
    if (st_->value) {
      T out(std::move(*st_->value));
      st_->value.reset();
      return out;
    }
    return std::unexpected(TryRecvError::make(st_->sender_open ? TryRecvError::Kind::Empty
                                                                : TryRecvError::Kind::Closed));
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void close() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_open = false;
      dropped.swap(st_->value);
    }
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace platform::async
