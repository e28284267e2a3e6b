// Routing by method and exact path.
#include <boost/asio/awaitable.hpp>

#include "platform/http/server.hpp"

namespace platform::http {

namespace asio = boost::asio;

Router& Router::route(std::string method, std::string path, Handler handler) {
  // Duplicates are not rejected; dispatch takes the first route that fits.
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  return *this;
}

asio::awaitable<ServerResponse> Router::dispatch(ServerRequest request) const {
  bool path_known = false;
  std::string allow;
  const Route* match = nullptr;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    path_known = true;
    // A GET route also answers HEAD, so one registered before a HEAD route for the same path takes
    // its requests.
    if (!match && (r.method == request.method || (request.method == "HEAD" && r.method == "GET"))) {
      match = &r;
    }
    // Gathered for the 405 reply: GET and POST routes on one path give "GET,HEAD,POST".
    if (!allow.empty()) allow.push_back(',');
    allow.append(r.method);
    if (r.method == "GET") allow += ",HEAD";
  }
  // match points into routes_, so no route may be added while requests are being dispatched.
  if (match) co_return co_await match->handler(std::move(request));
  if (!path_known) co_return ServerResponse::empty(404);
  auto res = ServerResponse::empty(405);
  res.header("Allow", allow);
  co_return res;
}

}  // namespace platform::http
