#pragma once
// A DNS-over-HTTPS server for tests and the local testbed: answers POSTed
// "application/dns-message" queries for the names it is given, and misbehaves on demand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace testbed::doh {

enum class Behaviour {
  Answer,     // the addresses given for the name; response code 3 for an unknown name
  Fail,       // HTTP 500 with a text page
  Stall,      // never answers (until the server stops)
  Malformed,  // HTTP 200 with a DNS message cut inside its answer
  Rcode,      // a well-formed reply with the chosen response code and no answers
  Oversized,  // HTTP 200 with a good answer padded past the largest DNS message
};

struct Question {
  std::string name;  // labels joined by "."
  std::uint16_t type = 0;
  std::string content_type;
  std::string accept;
};

class DohServer {
 public:
  // Listens on 127.0.0.1 (port 0: any free port), over TLS when `tls` is given.
  static std::expected<std::unique_ptr<DohServer>, platform::http::HttpError> start(
      boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls,
      std::uint16_t port = 0);
  ~DohServer();

  // "https://127.0.0.1:PORT/dns-query" (http without TLS).
  std::string url() const;
  std::uint16_t port() const;

  // Answers for `name` (A and AAAA records are picked by the question's type). A name set with
  // no addresses answers with response code 0 and an empty answer section.
  void answer(std::string name, std::vector<boost::asio::ip::address> addresses);
  void behave(Behaviour b, std::uint8_t rcode = 0);

  // Every question asked so far, in arrival order.
  std::vector<Question> questions() const;

 private:
  struct State;
  DohServer() = default;
  std::shared_ptr<State> state_;
};

// The reply to a query under the given answers; exposed for the server's own tests.
std::vector<std::uint8_t> build_response(const std::vector<std::uint8_t>& query,
                                         const std::vector<boost::asio::ip::address>* addresses,
                                         std::uint8_t rcode);

}  // namespace testbed::doh
