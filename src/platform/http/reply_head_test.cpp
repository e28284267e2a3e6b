/*
 * Compares the server's hand-written reply heads and chunk framing byte for byte with what Beast
 * produces. For heads, by_hand and by_beast take the same arguments and share add_server_fields,
 * so both sides receive the server's fields in the same order. The first test runs the pair over
 * every combination of its status, version, header, kind, keep-alive and length lists. The second
 * builds chunks of several sizes from ChunkSize and the framing constants and sets them against
 * Beast's chunk helpers.
 */
#include "platform/http/reply_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <string>
#include <vector>

#include "platform/http/server_connection.hpp"

namespace platform::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// How the server finishes a head: a whole reply, one to HEAD, a streamed reply and a streamed
// reply to HEAD, each adding its fields in the order the server adds them.
enum class Kind { Whole, Head, Streamed, StreamedHead };

// The fields the server adds after the handler's, in its order for `kind`, on Beast's message or
// on the server's head alike.
template <class Head, class Chunked>
void add_server_fields(Head& head, Kind kind, bool keep, std::size_t length, Chunked chunked) {
  // The order of calls is part of what is compared, because fields are written in the order they
  // are added: Whole sets keep_alive before the length, Head after it.
  switch (kind) {
    case Kind::Whole:
      head.keep_alive(keep);
      head.content_length(length);
      break;
    case Kind::Head:
      head.content_length(length);
      head.keep_alive(keep);
      break;
    case Kind::Streamed:
      // Passed in as a callable because the two sides spell it differently: chunked(true) on
      // Beast's message, chunked() on ReplyHead.
      chunked(head);
      head.keep_alive(keep);
      break;
    case Kind::StreamedHead:
      // The length argument is not used for this kind, so the test's three lengths give the same
      // head.
      head.content_length(0);
      head.keep_alive(keep);
      break;
  }
}

std::string by_beast(unsigned status, unsigned version, const std::vector<Header>& headers,
                     Kind kind, bool keep, std::size_t length) {
  bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(status), version};
  for (const auto& h : headers) {
    // insert keeps repeated names where set would replace them. The filter is applied here because
    // by_hand passes ReplyHead the full list, which puts ReplyHead's own filtering under test.
    if (sendable_header(h)) msg.insert(h.name, h.value);
  }
  add_server_fields(msg, kind, keep, length, [](auto& m) { m.chunked(true); });
  bhttp::response_serializer<bhttp::empty_body> sr{msg};
  // Makes the serializer emit the header apart from the body, so the loop can stop with exactly
  // the head in hand.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  // Each next offers the pending buffers, and consume moves past them; without it the same bytes
  // would come again. An error ends the loop early and leaves a short head, which then shows up as
  // a mismatch.
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

std::string by_hand(unsigned status, unsigned version, const std::vector<Header>& headers,
                    Kind kind, bool keep, std::size_t length) {
  ReplyHead head(status, version, headers);
  add_server_fields(head, kind, keep, length, [](auto& h) { h.chunked(); });
  // take() can only be called on an rvalue, hence the move; the head is not used afterwards.
  return std::move(head).take();
}

// The server's heads are the bytes Beast's serializer wrote for the same replies.
TEST(ReplyHead, IsWhatBeastsSerializerWritesForTheSameReply) {
  const std::vector<std::vector<Header>> header_sets = {
      {},
      {{"Content-Type", "application/json", false}},
      // Duplicates of a name, in another case, go together after the first.
      {{"X-A", "1", false},
       {"Content-Type", "text/event-stream", false},
       {"x-a", "2", false},
       {"Cache-Control", "no-cache", false},
       {"X-A", "3", false}},
      // What could break the framing is left out.
      {{"Content-Length", "99", false},
       {"Connection", "close", false},
       {"transfer-encoding", "chunked", false},
       {"Bad Name", "x", false},
       {"X-Ok", "a\r\nInjected: 1", false},
       {"", "empty name", false},
       {"X-Kept", "tab\tinside ", false},
       {"X-Trimmed", " \t both ends\t ", false},
       {"X-Blank", " \t ", false}},
  };
  int cases = 0;
  // 299 has no standard reason phrase, so it covers the status line for a code without a known
  // text.
  for (const unsigned status : {200U, 201U, 204U, 299U, 404U, 413U, 500U, 503U}) {
    for (const unsigned version : {10U, 11U}) {
      for (const auto& headers : header_sets) {
        for (const Kind kind : {Kind::Whole, Kind::Head, Kind::Streamed, Kind::StreamedHead}) {
          for (const bool keep : {true, false}) {
            for (const std::size_t length : {std::size_t{0}, std::size_t{2}, std::size_t{123456}}) {
              ++cases;
              EXPECT_EQ(by_hand(status, version, headers, kind, keep, length),
                        by_beast(status, version, headers, kind, keep, length))
                  << status << " HTTP/" << version << " kind " << static_cast<int>(kind)
                  << " keep " << keep << " length " << length;
            }
          }
        }
      }
    }
  }
  // Guards against a loop that silently runs too few cases: 8 statuses, 2 versions, 4 header sets,
  // 4 kinds, 2 keep values and 3 lengths make 1536. Adding to a list means changing its factor
  // here.
  EXPECT_EQ(cases, 8 * 2 * 4 * 4 * 2 * 3);
}

TEST(ReplyHead, ChunkFramingIsBeasts) {
  // The sizes sit where the hexadecimal text changes: 9 and 10 give "9" and "a", 15 and 16 give
  // "f" and "10", 4096 gives "1000". Zero is left out because a zero size line marks the last
  // chunk.
  for (const std::size_t n : {1UL, 9UL, 10UL, 15UL, 16UL, 255UL, 4096UL, 1UL << 20}) {
    const std::string data(n, 'x');
    const ChunkSize size(n);
    const std::string mine = beast::buffers_to_string(size.buffer()) + data + std::string(kCrlf);
    EXPECT_EQ(mine, beast::buffers_to_string(bhttp::make_chunk(asio::buffer(data)))) << n;
    // The joined constant must equal a chunk's closing CRLF followed by the last chunk.
    const std::string last =
        beast::buffers_to_string(size.buffer()) + data + std::string(kCrlfLastChunk);
    EXPECT_EQ(last, beast::buffers_to_string(bhttp::make_chunk(asio::buffer(data))) +
                        beast::buffers_to_string(bhttp::make_chunk_last()))
        << n;
  }
  EXPECT_EQ(std::string(kLastChunk), beast::buffers_to_string(bhttp::make_chunk_last()));
}

}  // namespace
}  // namespace platform::http::detail
