// The Server handle: binding the listener, starting the accept loop and shutting down. The
// connections and the accept loop live in server_connection.cpp and server_core.cpp.
#include "platform/http/server.hpp"

#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/http/server_core.hpp"
#include "platform/http/texts.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::expected<Server, HttpError> Server::bind(asio::any_io_executor executor, std::string address,
                                              std::uint16_t port, Router router,
                                              ServerOptions options) {
  auto core = std::make_shared<detail::ServerCore>(executor, std::move(router), std::move(options));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec)
    return std::unexpected(
        HttpError::make<ErrorKind::InvalidUrl>(std::string(texts::kBadListenAddress)));
  const tcp::endpoint ep(addr, port);
  auto fail = [&](std::string_view what) {
    return std::unexpected(HttpError::make<ErrorKind::Io>(
        fmt::format(texts::kListenFailed, what, address, port, ec.message())));
  };
  if (core->acceptor.open(ep.protocol(), ec); ec) return fail(texts::kStepOpen);
  if (core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return fail(texts::kStepBind);
  }
  if (core->acceptor.bind(ep, ec); ec) return fail(texts::kStepBind);
  const int backlog =
      core->options.backlog.value_or(int{asio::socket_base::max_listen_connections});
  if (core->acceptor.listen(backlog, ec); ec) {
    return fail(texts::kStepListen);
  }
  core->port = core->acceptor.local_endpoint(ec).port();
  return Server(std::move(core));
}

Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (core_) core_->stop_now();
    core_ = std::move(other.core_);
  }
  return *this;
}
Server::~Server() {
  if (core_) core_->stop_now();
}

std::uint16_t Server::port() const {
  return core_->port;
}

void Server::start() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopping) return;
    core_->started = true;
  }
  // Spawned without the lock: from a run-time thread the strand may start the loop at once, and
  // the loop takes the lock itself.
  auto task = platform::async::spawn_on(core_->strand,
                                        detail::held(core_, &detail::ServerCore::accept_loop));
  std::lock_guard lock(core_->mutex);
  core_->accept_task = std::move(task);
}

void Server::start(Router router) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started || core_->stopping) return;
    // No connection exists before the accept loop runs, so nothing reads the router yet.
    core_->router = std::move(router);
  }
  start();
}

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds grace) {
  auto core = core_;
  auto task = core->shutdown(grace);
  co_await platform::async::run_on(core->strand, std::move(task));
}

}  // namespace platform::http
