// Writing whole replies: a handler's, with its head alone for HEAD, and an error reply. Plain
// sockets write at once and wait only while the client is not keeping up; TLS uses the session's
// asynchronous writes.
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <array>
#include <stdexcept>
#include <string>

#include "platform/http/ready_io.hpp"
#include "platform/http/reply_head.hpp"
#include "platform/http/server_connection.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

bool sendable_header(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : h.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return !iequals(h.name, "content-length") && !iequals(h.name, "transfer-encoding") &&
         !iequals(h.name, "connection");
}

asio::awaitable<bool> ServerConnection::write_error(unsigned status, std::string_view text,
                                                    unsigned version) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), version};
  if (!text.empty()) msg.set(bhttp::field::content_type, kPlainTextType);
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  arm(core_->options.write_timeout);
  bhttp::response_serializer<bhttp::string_body> sr{msg};
  (void)co_await write_message(plain_.get(), tls_.get(), sr);
  disarm();
  co_return false;
}

asio::awaitable<bool> ServerConnection::write_plain(ServerResponse& res, bool head, bool keep,
                                                    unsigned version) {
  // Such a reply cannot carry a body: refused as Beast refuses it, which ends the connection.
  const bool bodiless_status = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (bodiless_status && !head && !res.body.empty()) {
    throw std::invalid_argument("invalid response body");
  }
  ReplyHead reply(res.status, version, res.headers);
  if (head) {
    reply.content_length(res.body.size());
    reply.keep_alive(keep);
  } else {
    reply.keep_alive(keep);
    reply.content_length(res.body.size());
  }
  const std::string bytes = std::move(reply).take();
  const std::array<asio::const_buffer, 2> both{asio::buffer(bytes),
                                               head ? asio::const_buffer() : asio::buffer(res.body)};
  arm(core_->options.write_timeout);
  const auto ec = co_await write_buffers(both);
  disarm();
  co_return keep && !ec;
}

}  // namespace platform::http::detail
