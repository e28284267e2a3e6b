#include "corvane_dns/message.hpp"

#include <gtest/gtest.h>

namespace corvane_dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A response header: rcode, question count, answer count.
Bytes header(std::uint8_t rcode, std::uint16_t qd, std::uint16_t an) {
  return {0,    0,
          0x81, static_cast<std::uint8_t>(0x80 | rcode),
          0,    static_cast<std::uint8_t>(qd),
          0,    static_cast<std::uint8_t>(an),
          0,    0,
          0,    0};
}

const Bytes kName = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};  // at 12
const Bytes kQuestionTail = {0, 1, 0, 1};

Bytes record(Bytes owner, std::uint16_t type, Bytes data) {
  Bytes r = std::move(owner);
  r.insert(r.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1, 0,
                     0, 0x0e, 0x10, static_cast<std::uint8_t>(data.size() >> 8),
                     static_cast<std::uint8_t>(data.size())});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

const Bytes kPtr = {0xC0, 12};

TEST(EncodeQueryTest, ExactBytes) {
  EXPECT_EQ(encode_query("a", kTypeA), cat({kHeader, {1, 'a', 0, 0, 1, 0, 1}}));
  EXPECT_EQ(encode_query("Ex.com", kTypeAaaa),
            cat({kHeader, {2, 'E', 'x', 3, 'c', 'o', 'm', 0, 0, 0x1c, 0, 1}}));
  EXPECT_EQ(encode_query("a.b.", kTypeA), encode_query("a.b", kTypeA));
  EXPECT_EQ(encode_query("a.b...", kTypeA), encode_query("a.b", kTypeA));
  EXPECT_TRUE(encode_query(std::string(63, 'x'), kTypeA));
}

TEST(EncodeQueryTest, Refusals) {
  for (const std::string& name :
       {std::string(""), std::string("."), std::string("..."), std::string("a..b"),
        std::string(".a"), std::string(64, 'x'), "ok." + std::string(64, 'y') + ".com"}) {
    EXPECT_FALSE(encode_query(name, kTypeA)) << name;
  }
}

TEST(ParseAnswersTest, AddressesInAnswerOrder) {
  const Bytes msg = cat(
      {header(0, 1, 5), kName, kQuestionTail,
       record(kPtr, 5, {3, 'w', 'w', 'w', 0xC0, 12}),  // alias
       record(kPtr, kTypeA, {10, 0, 0, 1}),
       record(kPtr, kTypeA, Bytes(16, 1)),  // wrong length: skipped
       record(kName, kTypeAaaa, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       record(kPtr, kTypeA, {192, 168, 1, 2})});
  auto r = parse_answers(msg);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].to_string(), "10.0.0.1");
  EXPECT_EQ((*r)[1].to_string(), "2001:db8::1");
  EXPECT_EQ((*r)[2].to_string(), "192.168.1.2");
}

TEST(ParseAnswersTest, HeaderRules) {
  EXPECT_FALSE(parse_answers(Bytes(11, 0)));
  EXPECT_EQ(parse_answers(header(0, 0, 0)), IpAddresses{});
  EXPECT_FALSE(parse_answers(header(3, 0, 0)));  // no such name
  EXPECT_FALSE(parse_answers(header(2, 0, 0)));
  auto resp_flag_off = header(0, 0, 0);
  resp_flag_off[2] = 0;
  resp_flag_off[3] = 0x70;  // other bits set, rcode 0
  EXPECT_EQ(parse_answers(resp_flag_off), IpAddresses{});
  EXPECT_FALSE(parse_answers(Bytes{}));
}

TEST(ParseAnswersTest, BoundsChecks) {
  const Bytes good =
      cat({header(0, 1, 1), kName, kQuestionTail, record(kPtr, kTypeA, {1, 2, 3, 4})});
  ASSERT_TRUE(parse_answers(good));
  // Every truncation of a message with one answer fails; none reads past the end (ASan).
  for (std::size_t n = 12; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(parse_answers(cut)) << n;
  }
  // Data length larger than what is left.
  Bytes longer = good;
  longer[longer.size() - 5] = 5;
  EXPECT_FALSE(parse_answers(longer));
  // A label length that passes the end.
  EXPECT_FALSE(parse_answers(cat({header(0, 1, 0), {40, 'a'}})));
  // A pointer whose second byte is missing.
  EXPECT_FALSE(parse_answers(cat({header(0, 1, 0), {0xC0}})));
  // Question counts larger than the message: the answer then fails its bounds.
  EXPECT_FALSE(parse_answers(cat({header(0, 9, 1), kName, kQuestionTail})));
  EXPECT_EQ(parse_answers(cat({header(0, 9, 0), kName})), IpAddresses{});
}

TEST(ParseAnswersTest, PointerLimit) {
  // Pointers 1..k sit one after another; pointer i jumps to pointer i-1, pointer 1 to a root
  // byte. The owner name of the answer is pointer k, so k pointers are followed.
  // The answer's owner name is a pointer into a chain of k - 1 more pointers placed after the
  // answer; the first of them points at the question's root name, so k pointers are followed.
  auto build = [](int k) {
    Bytes msg = header(0, 1, 1);
    msg.insert(msg.end(), {0, 0, 1, 0, 1});  // question: root name, type, class
    const std::size_t root = 12;
    const std::size_t chain_start = msg.size() + 16;  // after owner (2), fixed (10), data (4)
    const std::size_t last = chain_start + 2 * static_cast<std::size_t>(k - 2);
    Bytes owner = {static_cast<std::uint8_t>(0xC0 | (last >> 8)), static_cast<std::uint8_t>(last)};
    Bytes rec = record(owner, kTypeA, {9, 9, 9, 9});
    msg.insert(msg.end(), rec.begin(), rec.end());
    std::size_t prev = root;
    for (int i = 0; i < k - 1; ++i) {
      const std::size_t here = msg.size();
      msg.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
      msg.push_back(static_cast<std::uint8_t>(prev));
      prev = here;
    }
    EXPECT_EQ(prev, k == 1 ? root : last);
    return msg;
  };
  auto sixteen = parse_answers(build(16));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->size(), 1u);
  EXPECT_FALSE(parse_answers(build(17)));
  // A pointer loop ends at the limit instead of spinning.
  Bytes loop = cat({header(0, 1, 0), {0xC0, 12}});
  EXPECT_FALSE(parse_answers(loop));
}

TEST(SocketsTest, PortZeroInOrder) {
  const IpAddresses in = {boost::asio::ip::make_address("10.1.2.3"),
                          boost::asio::ip::make_address("::1")};
  const auto out = sockets(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address(), in[0]);
  EXPECT_EQ(out[0].port(), 0);
  EXPECT_EQ(out[1].address(), in[1]);
  EXPECT_EQ(out[1].port(), 0);
}

}  // namespace
}  // namespace corvane_dns
