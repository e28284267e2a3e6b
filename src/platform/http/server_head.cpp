// Writing a reply's head alone: a streamed reply's, before its body, and one to HEAD. Plain
// sockets write at once; TLS uses the session's asynchronous writes.
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/http/ready_io.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<boost::system::error_code> ServerConnection::write_head(Head& msg) {
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  co_return co_await write_header(plain_.get(), tls_.get(), sr);
}

}  // namespace platform::http::detail
