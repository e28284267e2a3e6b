// What handlers see of a request and make of a reply: request header look-ups and the client
// watch, the reply builders, and the writer of a streamed reply's queued chunks.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <memory>

#include "platform/http/server.hpp"
#include "platform/http/stream_state.hpp"

namespace platform::http {

StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
// The stream held until now is closed first, since no writer would be left to end its reply.
// Without the self check, a writer assigned to itself would close its own stream.
StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}
// A writer dropped without finish still ends its reply; one that was moved from holds no state and
// closes nothing.
StreamWriter::~StreamWriter() {
  if (state_) state_->close();
}

bool StreamWriter::send(std::string chunk) {
  return state_ && state_->send(std::move(chunk));
}
void StreamWriter::close() {
  if (state_) state_->close();
}
// Passes the last chunk and the close in one call, so write_queued can take both together and send
// the body's end in the same write as the chunk.
bool StreamWriter::finish(std::string chunk) {
  return state_ && state_->send(std::move(chunk), true);
}
// A writer without a stream counts as gone, so a loop that polls this stops.
bool StreamWriter::client_gone() const {
  return !state_ || state_->gone();
}
void StreamWriter::on_client_gone(std::function<void()> callback) {
  if (state_) {
    state_->on_gone(std::move(callback));
  } else {
    // With no stream to wait on, the callback runs before this call returns.
    callback();
  }
}

std::size_t ServerRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

bool ServerRequest::client_gone() const {
  return link_ && link_->gone();
}

// Without a link the callback is dropped and never runs, unlike in StreamWriter.
void ServerRequest::on_client_gone(std::function<void()> callback) const {
  if (link_) {
    link_->on_gone(std::move(callback));
  }
}

ServerResponse ServerResponse::empty(std::uint16_t status) {
  ServerResponse r;
  r.status = status;
  return r;
}

ServerResponse ServerResponse::text(std::uint16_t status, std::string body,
                                    std::string_view content_type) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(Header{"Content-Type", std::string(content_type), false});
  return r;
}

ServerResponse ServerResponse::json(std::uint16_t status, const boost::json::value& body) {
  return text(status, boost::json::serialize(body), "application/json");
}

std::pair<ServerResponse, StreamWriter> ServerResponse::streamed(std::uint16_t status,
                                                                 std::vector<Header> headers) {
  auto state = std::make_shared<detail::StreamState>();
  ServerResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // The reply and the writer share this state, so chunks sent before the handler returns the reply
  // wait in it.
  r.stream = state;
  return {std::move(r), StreamWriter(state)};
}

ServerResponse ServerResponse::written_by(std::uint16_t status, std::vector<Header> headers,
                                          BodyTask task) {
  ServerResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // Nothing is queued here: write_stream marks this state when the client leaves, and the task's
  // BodyWriter reads it. A set body_task selects write_body_task over write_queued.
  r.stream = std::make_shared<detail::StreamState>();
  r.body_task = std::move(task);
  return r;
}

}  // namespace platform::http
