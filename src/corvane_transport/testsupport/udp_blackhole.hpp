// A UDP forwarder on loopback between one client and one server that can be told to drop
// everything from then on: a peer that dies or a path that breaks, without either end sending a
// close. Test-only.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace corvane_transport::testing {

class UdpBlackhole : public std::enable_shared_from_this<UdpBlackhole> {
 public:
  using udp = boost::asio::ip::udp;

  // The running forwarder; dropping it closes both sockets, which ends its two tasks.
  class Running {
   public:
    explicit Running(std::shared_ptr<UdpBlackhole> impl) : impl_(std::move(impl)) {}
    Running(Running&&) noexcept = default;
    ~Running() {
      if (impl_) impl_->stop();
    }
    UdpBlackhole* operator->() const { return impl_.get(); }

   private:
    std::shared_ptr<UdpBlackhole> impl_;
  };

  // Forwards between the one client that sends to `multiaddr()` and `server`.
  static Running start(boost::asio::any_io_executor ex, udp::endpoint server) {
    auto self = std::shared_ptr<UdpBlackhole>(new UdpBlackhole(ex, server));
    boost::asio::co_spawn(self->strand_, self->from_client(self), boost::asio::detached);
    boost::asio::co_spawn(self->strand_, self->from_server(self), boost::asio::detached);
    return Running(std::move(self));
  }

  // "/ip4/127.0.0.1/udp/PORT/quic-v1" of the client-facing side.
  std::string multiaddr() const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(front_.local_endpoint().port()) + "/quic-v1";
  }
  // From now on nothing passes in either direction.
  void cut() { cut_ = true; }
  void stop() {
    // On the sockets' strand, so that no receive runs while they close.
    boost::asio::post(strand_, [this, keep = weak_from_this().lock()] {
      boost::system::error_code ignored;
      front_.close(ignored);
      back_.close(ignored);
    });
  }

 private:
  UdpBlackhole(boost::asio::any_io_executor ex, udp::endpoint server)
      : strand_(boost::asio::make_strand(ex)),
        front_(strand_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        back_(strand_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {}

  boost::asio::awaitable<void> from_client(std::shared_ptr<UdpBlackhole> /*keep*/) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec) continue;
      client_ = from;
      if (cut_) continue;
      (void)co_await back_.async_send_to(boost::asio::buffer(buf.data(), n), server_,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::awaitable<void> from_server(std::shared_ptr<UdpBlackhole> /*keep*/) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await back_.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || !back_.is_open()) co_return;
      if (ec) continue;
      if (cut_ || !client_) continue;
      const auto client = *client_;
      (void)co_await front_.async_send_to(boost::asio::buffer(buf.data(), n), client,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  udp::socket front_;
  udp::socket back_;
  udp::endpoint server_;
  std::atomic<bool> cut_{false};
  std::optional<udp::endpoint> client_;  // on the strand
};

}  // namespace corvane_transport::testing
