// Test helper: a one-shot event coroutines wait for and any thread sets.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http::testsupport {

// A one-shot event that coroutines can wait for and any thread can set.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex)
      : strand_(boost::asio::make_strand(ex)), timer_(strand_) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  void set() {
    boost::asio::post(strand_, [this] {
      fired_ = true;
      timer_.cancel();
    });
  }

  boost::asio::awaitable<void> wait() {
    co_await boost::asio::co_spawn(
        strand_,
        [this]() -> boost::asio::awaitable<void> {
          while (!fired_) {
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace platform::http::testsupport
