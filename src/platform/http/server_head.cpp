// Writing a reply's head alone: a streamed reply's, before its body, and one to HEAD. Plain
// sockets write at once; TLS uses the session's asynchronous writes. A head held back for the
// first write of a task's body.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>

#include "platform/http/ready_io.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<boost::system::error_code> ServerConnection::write_head(Head& msg) {
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  co_return co_await write_header(plain_.get(), tls_.get(), sr);
}

std::string ServerConnection::head_bytes(Head& msg) {
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

void ServerConnection::flush_pending_head() {
  // Never waits: what the socket does not take now goes out in front of the task's next write.
  boost::system::error_code ec;
  if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
  while (!ec && !pending_head_.empty()) {
    const auto n = plain_->write_some(asio::buffer(pending_head_), ec);
    if (!ec) pending_head_.erase(0, n);
  }
}

}  // namespace platform::http::detail
