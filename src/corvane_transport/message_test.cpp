/*
 * Checks the peer message codec from both sides: exact text for what is written, exact error
 * detail for what is refused, and equality of messages after a write and a read. Two sample
 * builders supply a filled receipt and a filled request, and tests copy and alter them so that one
 * property is exercised at a time. Two helpers reduce a write to its text and a read to "ok" or
 * its error detail, which lets tables of plain strings drive the cases. Receipts are also read and
 * written directly, as parsed JSON values and as text, because some rules differ between the two.
 * A seeded corruption loop closes the set by damaging written bodies and checking whatever the
 * reader still accepts.
 */
#include "corvane_transport/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "platform/json/text_reader.hpp"

namespace msg = corvane_transport::message;
using boost::json::value;

namespace {

// Uses EXPECT rather than ASSERT because a googletest ASSERT can only return from a void function.
// After a refused write the test is already marked failed and the caller compares whatever text is
// in the string.
std::string text_of(const msg::WireMessage& m) {
  std::string out;
  auto r = m.serialize(out);
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// Several tests depend on particular values in here, such as the largest token count, the quote in
// one signature and the empty second signature. Changing a field means checking the expected texts
// and the search strings further down.
msg::JobReceipt sample_receipt() {
  msg::JobReceipt r;
  r.request_id = "req-1";
  r.profile_id = "cvp1:" + std::string(64, 'a');
  r.preset = "balanced";
  r.mode_id = "m";
  r.cohort_digest = "sha256:" + std::string(64, 'b');
  r.peers = {{"12D3KooA", "inst-a", "server"}, {"12D3KooB", "inst-b", "requester"}};
  r.started_at = "2026-01-01T00:00:00Z";
  r.ended_at = "2026-01-01T00:00:01.5Z";
  r.outcome = "ok";
  // This is 18446744073709551615, which a double cannot hold exactly, so a detour through floating
  // point anywhere in the codec would break the equality checks. The receipt test also searches
  // the written text for these digits.
  r.accepted_tokens = std::numeric_limits<std::uint64_t>::max();
  r.verified_tokens = 7;
  r.endpoint_seconds = 0;
  r.usage_digest = "sha256:" + std::string(64, 'c');
  // "z" is inserted before "a" on purpose: the written text is expected to start with "a", which
  // shows that the members are sorted and not kept in insertion order. The array mixes integers
  // and doubles so that both spellings are covered.
  r.budgets = boost::json::object{{"z", boost::json::array{1, -2, 2.5, 1e16}}, {"a", nullptr}};
  r.server_signature = "sig\"s";
  r.requester_signature = "";
  return r;
}

msg::InferenceRequest sample_request() {
  msg::InferenceRequest q;
  q.request_id = "r";
  q.profile_id = "p";
  q.capability_token = "lease";
  q.messages = {{"user", "hi \"there\"\n\x01/\xc3\xa9"}};
  // The values follow declared order: temperature, top_p, top_k, seed. With no seed, the written
  // sampling object is expected to end after top_k.
  q.sampling = {0.5, 1.0, 40, std::nullopt};
  q.max_tokens = 256;
  q.deadline_ms = 30000;
  q.stream = true;
  return q;
}

TEST(WireWrite, CompactTaggedForm) {
  EXPECT_EQ(
      text_of({msg::Usage{12, 34, 5, 80}}),
      R"({"usage":{"prompt_tokens":12,"completion_tokens":34,"prefill_ms":5,"decode_ms":80}})");
  auto q = sample_request();
  // A top_p of 1 must appear as 1.0, so a double keeps a fraction even when it is whole, while
  // top_k stays a plain 40.
  EXPECT_EQ(
      text_of({q}),
      "{\"inference_request\":{\"request_id\":\"r\",\"profile_id\":\"p\",\"capability_token\":"
      "\"lease\",\"messages\":[{\"role\":\"user\",\"content\":\"hi \\\"there\\\"\\n\\u0001/"
      "\xc3\xa9\"}],\"sampling\":{\"temperature\":0.5,\"top_p\":1.0,\"top_k\":40},"
      "\"max_tokens\":256,\"deadline_ms\":30000,\"stream\":true}}");
  // An absent seed disappears from the text, but an empty message list does not: it is written as
  // [] because the reader requires the member.
  q.sampling.seed = 42;
  q.messages.clear();
  const auto with_seed = text_of({q});
  EXPECT_NE(with_seed.find(R"("messages":[])"), std::string::npos);
  EXPECT_NE(with_seed.find(R"("top_k":40,"seed":42})"), std::string::npos);

  EXPECT_EQ(text_of({msg::Completed{"r", "stop", std::nullopt}}),
            R"({"completed":{"request_id":"r","finish_reason":"stop"}})");
  const auto with_receipt = text_of({msg::Completed{"r", "stop", sample_receipt()}});
  // Calling rfind with position 0 can match only at the very start, so a result of 0 means "begins
  // with this text". It pins the receipt as the third member without spelling out the whole body.
  EXPECT_EQ(
      with_receipt.rfind(
          R"({"completed":{"request_id":"r","finish_reason":"stop","job_receipt":{"request_id":"req-1","profile_id":)",
          0),
      0u);
  EXPECT_NE(with_receipt.find(
                R"("peers":[{"peer_id":"12D3KooA","installation_id":"inst-a","role":"server"},)"),
            std::string::npos);
  // The three closing braces end the receipt, the completed record and the outer object, so this
  // also proves that requester_signature is written last and even when empty.
  EXPECT_NE(
      with_receipt.find(
          // Members in byte order of their names, doubles in the codec's spelling.
          R"("budgets":{"a":null,"z":[1,-2,2.5,1e+16]},"server_signature":"sig\"s","requester_signature":""}}})"),
      std::string::npos);
  EXPECT_EQ(text_of({msg::ReceiptAck{""}}), R"({"receipt_ack":{"request_id":""}})");
}

TEST(WireWrite, Temperatures) {
  struct Case {
    double t;
    const char* text;
  };
  // The text is checked as well as the value because the value alone is not enough: -0.0 compares
  // equal to 0.0, so only the text shows that the sign survived. The widened 0.7f differs from the
  // double 0.7, hence the long digits.
  const Case cases[] = {{1, "1.0"},
                        {0.5, "0.5"},
                        {1e16, "1e+16"},
                        {1e-6, "1e-6"},
                        {static_cast<double>(0.7f), "0.699999988079071"},
                        {-0.0, "-0.0"}};
  for (const auto& c : cases) {
    auto q = sample_request();
    q.sampling.temperature = c.t;
    const auto text = text_of({q});
    // The comma after the number makes the match exact at its end; without it, an expected 1.0
    // would also match a longer number such as 1.05.
    EXPECT_NE(text.find(std::string("\"temperature\":") + c.text + ","), std::string::npos) << text;
    // and it reads back as the same double
    auto back = msg::WireMessage::read(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(std::get<msg::InferenceRequest>(back->body).sampling.temperature, c.t);
  }
  // A NaN or infinite value is refused at writing time; nothing is appended.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // Pass 0 spoils temperature and pass 1 spoils top_p, each on a fresh request, so each field
    // has to be refused on its own account.
    for (int field = 0; field < 2; ++field) {
      auto q = sample_request();
      (field ? q.sampling.top_p : q.sampling.temperature) = bad;
      // Starting from a non-empty string exposes a writer that leaves half a message behind or
      // clears the caller's earlier text when it fails.
      std::string out = "prefix";
      auto r = msg::WireMessage{q}.serialize(out);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "sampling temperature and top_p must be finite numbers");
      EXPECT_EQ(out, "prefix");
    }
  }
}

TEST(WireWrite, EveryRecordRoundTrips) {
  // The entries follow the order of the variant, with Completed listed twice to cover a present
  // and an absent receipt. From the second one on, array positions are therefore one ahead of the
  // record index. The 4294967295 is the largest queue position a u32 can hold.
  const msg::WireMessage all[] = {
      {msg::Handshake{"1", "p", "i", "pr", "rn", "rb", "ts", "n", "s"}},
      {msg::HandshakeAck{true, "", 4294967295u, 0}},
      {sample_request()},
      {msg::TokenDelta{"r", "tok\ten", 3}},
      {msg::Usage{1, 2, 3, 4}},
      {msg::StreamError{"", "busy", "try later", false}},
      {msg::Cancelled{"r", "user"}},
      {msg::Completed{"r", "length", sample_receipt()}},
      {msg::Completed{"r", "error", std::nullopt}},
      {msg::Cancel{"r", "x"}},
      {msg::ReceiptAck{"r"}},
      {msg::Accepted{"r", 2, 0}},
      {msg::Control::ping()},
  };
  for (const auto& m : all) {
    const auto text = text_of(m);
    auto back = msg::WireMessage::read(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, m) << text;
  }
  // Position 7 is the Completed entry that carries a receipt; adding an entry before it would
  // shift what these two checks look at.
  EXPECT_EQ(all[7].kind_name(), "Completed");
  EXPECT_EQ(all[7].tag(), "completed");
}

// The first and last tags pin both ends of the index range, 0 and 11, which read_body takes to
// choose the record.
TEST(WireTag, LookupIsExact) {
  EXPECT_EQ(msg::WireMessage::read_tag("control").value(), 11u);
  EXPECT_EQ(msg::WireMessage::read_tag("handshake").value(), 0u);
  const std::string all =
      "expected one of `handshake`, `handshake_ack`, `inference_request`, `token_delta`, "
      "`usage`, `stream_error`, `cancelled`, `completed`, `cancel`, `receipt_ack`, `accepted`, "
      "`control`";
  // The wrong tags cover a change of case, a space on either side, an empty tag and a mere prefix.
  // Each must be quoted back unchanged, so a reader that trims or folds case before reporting
  // would fail too.
  for (std::string_view bad : {"Usage", " usage", "usage ", "", "usag"})
    EXPECT_EQ(msg::WireMessage::read_tag(bad).error().detail(),
              "unknown variant `" + std::string(bad) + "`, " + all);
}

// The detail leaves out the line and column, which keeps the tables free of positions, but each
// refusal is still required to carry one.
std::string read_outcome(std::string_view body) {
  auto r = msg::WireMessage::read(body);
  if (r) return "ok";
  EXPECT_TRUE(r.error().cause<platform::json::Position>()) << body;
  return r.error().detail();
}

TEST(WireRead, Errors) {
  // The receipt goes through a JSON value here, so its members come out in name order instead of
  // declared order. The row that embeds it therefore also shows that the reader takes members in a
  // different order.
  const std::string receipt_fields = [] {
    std::string out;
    auto r = sample_receipt();
    out = boost::json::serialize(r.serialize());
    return out;
  }();
  struct Case {
    std::string body, outcome;
  };
  // Records may be objects or arrays in declared order. An unknown name, even one repeated, is
  // skipped, so a miscased name ends as a missing field. In an array, an extra element is trailing
  // characters, while too few give the length found: ["r"] reports 1 of 3 for completed. Integers
  // are judged by kind first: 3.0 and 3e0 are refused as floating point, while 4294967296 is an
  // integer just above u32. For u64, 18446744073709551616 no longer fits an integer and is
  // reported as floating point. A repeated seed is a duplicate even when the first was null.
  const Case cases[] = {
      {R"( { "receipt_ack" : { "request_id" : "r1" } } )", "ok"},
      {"\n{\"receipt_ack\":[\"r1\"]}\r\n\t", "ok"},
      {R"({"receipt_ack":[]})", "invalid length 0, expected struct ReceiptAck with 1 element"},
      {R"({"receipt_ack":["a","b"]})", "trailing characters"},
      {R"({"receipt_ack":["a",]})", "trailing comma"},
      {R"({"receipt_ack":{}})", "missing field `request_id`"},
      {R"({"receipt_ack":{"request_id":"a","request_id":"b"}})", "duplicate field `request_id`"},
      {R"({"receipt_ack":{"request_id":"a","x":{"y":[1,[2,{"z":null}]]},"x":1}})", "ok"},
      {R"({"receipt_ack":{"request\u005Fid":"a"}})", "ok"},
      {R"({"receipt_ack":{"Request_id":"a"}})", "missing field `request_id`"},
      {R"({"completed":{"request_id":"r","finish_reason":"stop"}})", "ok"},
      {R"({"completed":{"request_id":"r","finish_reason":"stop","job_receipt":null}})", "ok"},
      {R"({"completed":["r","stop"]})", "ok"},
      {R"({"completed":["r","stop",null]})", "ok"},
      {R"({"completed":["r"]})", "invalid length 1, expected struct Completed with 3 elements"},
      {R"({"completed":{"request_id":"r","finish_reason":"s","job_receipt":null,"job_receipt":null}})",
       "duplicate field `job_receipt`"},
      {R"({"completed":{"request_id":"r","finish_reason":"s","job_receipt":"x"}})",
       "invalid type: string \"x\", expected struct JobReceipt"},
      {R"({"completed":{"request_id":"r","finish_reason":"s","job_receipt":nul}})",
       "expected ident"},
      {R"({"completed":{"request_id":"r","finish_reason":"s","job_receipt":)",
       "EOF while parsing a value"},
      {R"({"completed":{"request_id":"r","finish_reason":"s","job_receipt":)" + receipt_fields +
           "}}",
       "ok"},
      {R"({"inference_request":{"request_id":"r"}})", "missing field `profile_id`"},
      {R"({"accepted":{"request_id":"r","queue_position":4294967295,"eta_ms":0}})", "ok"},
      {R"({"accepted":{"request_id":"r","queue_position":4294967296,"eta_ms":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"accepted":{"request_id":"r","queue_position":-1,"eta_ms":0}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"accepted":{"request_id":"r","queue_position":3.0,"eta_ms":0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"accepted":{"request_id":"r","queue_position":3e0,"eta_ms":0}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"accepted":{"request_id":"r","queue_position":"3","eta_ms":0}})",
       "invalid type: string \"3\", expected u32"},
      {R"({"accepted":{"request_id":"r","queue_position":03,"eta_ms":0}})", "invalid number"},
      {R"({"stream_error":{"request_id":"","code":"c","message":"m","retryable_peer_hint":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"stream_error":["","c","m",tru]})", "expected ident"},
      {R"({"control":{"kind":"anything","nonce":""}})", "ok"},
      {R"("usage")", "invalid type: unit variant, expected newtype variant"},
      {R"("Usage")",
       "unknown variant `Usage`, expected one of `handshake`, `handshake_ack`, "
       "`inference_request`, `token_delta`, `usage`, `stream_error`, `cancelled`, `completed`, "
       "`cancel`, `receipt_ack`, `accepted`, `control`"},
      {R"({"Usage":{}})",
       "unknown variant `Usage`, expected one of `handshake`, `handshake_ack`, "
       "`inference_request`, `token_delta`, `usage`, `stream_error`, `cancelled`, `completed`, "
       "`cancel`, `receipt_ack`, `accepted`, `control`"},
      {R"({"usage":null})", "invalid type: null, expected struct Usage"},
      {R"({"usage":5})", "invalid type: integer `5`, expected struct Usage"},
      {R"({"usage":x})", "expected value"},
      {R"({})", "expected value"},
      {R"([])", "expected value"},
      {"\xef\xbb\xbf{}", "expected value"},
      {R"(null)", "expected value"},
      {R"({"usage":[1,2,3,4],"cancel":{}})", "expected value"},
      {R"({"usage":[1,2,3,4]}{"usage":[1,2,3,4]})", "trailing characters"},
      {R"({"usage":[1,2,3,4])", "EOF while parsing an object"},
      {R"({"usage" [1,2,3,4]})", "expected `:`"},
      {R"({"usage")", "EOF while parsing an object"},
      {R"({5:1})", "key must be a string"},
      {R"({)", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
      {R"({"usage":[1,2,3)", "EOF while parsing a list"},
      {R"({"usage":[1,2,3,)", "EOF while parsing a value"},
      {R"({"usage":{"prompt_tokens":1,)", "EOF while parsing a value"},
      {R"({"usage":{"prompt_tokens":1)", "EOF while parsing an object"},
      {R"({"usage":{"prompt_tokens":1 "x":2}})", "expected `,` or `}`"},
      {R"({"usage":[1 2]})", "expected `,` or `]`"},
      {R"({"usage":{"prompt_tokens":1,}})", "trailing comma"},
      {R"({"token_delta":{"request_id":"a)", "EOF while parsing a string"},
      {"{\"token_delta\":[\"\x01\",\"d\",1]}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"token_delta\":[\"\xff\",\"d\",1]}", "invalid unicode code point"},
      {R"({"token_delta":["\q","d",1]})", "invalid escape"},
      {R"({"token_delta":["\ud83d\ude00","d",1]})", "ok"},
      // nested request records
      {R"({"inference_request":["r","p","c",{},{"temperature":1,"top_p":1,"top_k":1},1,1,true]})",
       "invalid type: map, expected a sequence"},
      {R"({"inference_request":["r","p","c",[5],{"temperature":1,"top_p":1,"top_k":1},1,1,true]})",
       "invalid type: integer `5`, expected struct ChatMessage"},
      {R"({"inference_request":["r","p","c",[["user"]],[1,1,1,null],1,1,true]})",
       "invalid length 1, expected struct ChatMessage with 2 elements"},
      {R"({"inference_request":["r","p","c",[["u","c","x"]],[1,1,1,null],1,1,true]})",
       "trailing characters"},
      {R"({"inference_request":["r","p","c",[{"content":"c"}],[1,1,1,null],1,1,true]})",
       "missing field `role`"},
      {R"({"inference_request":["r","p","c",[{"role":"u"}],[1,1,1,null],1,1,true]})",
       "missing field `content`"},
      {R"({"inference_request":["r","p","c",[{"role":"u","role":"u","content":"c"}],[1,1,1,null],1,1,true]})",
       "duplicate field `role`"},
      {R"({"inference_request":["r","p","c",[["u","c"],{"role":"u","content":"c","x":1}],[1,1,1,null],1,1,true]})",
       "ok"},
      {R"({"inference_request":["r","p","c",[],[1,1,1],1,1,true]})",
       "invalid length 3, expected struct Sampling with 4 elements"},
      {R"({"inference_request":["r","p","c",[],[1,1,1,null,2],1,1,true]})", "trailing characters"},
      {R"({"inference_request":["r","p","c",[],"s",1,1,true]})",
       "invalid type: string \"s\", expected struct Sampling"},
      {R"({"inference_request":["r","p","c",[],{"top_p":1,"top_k":1},1,1,true]})",
       "missing field `temperature`"},
      {R"({"inference_request":["r","p","c",[],{"temperature":1,"top_k":1},1,1,true]})",
       "missing field `top_p`"},
      {R"({"inference_request":["r","p","c",[],{"temperature":null,"top_p":1,"top_k":1},1,1,true]})",
       "invalid type: null, expected f64"},
      {R"({"inference_request":["r","p","c",[],{"temperature":1e999,"top_p":1,"top_k":1},1,1,true]})",
       "number out of range"},
      {R"({"inference_request":["r","p","c",[],[1,1,40.0,null],1,1,true]})",
       "invalid type: floating point `40.0`, expected u32"},
      {R"({"inference_request":["r","p","c",[],[1,1,-1,null],1,1,true]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"inference_request":["r","p","c",[],[1,1,1,-1],1,1,true]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"inference_request":["r","p","c",[],[1,1,1,1.5],1,1,true]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"inference_request":["r","p","c",[],[1,1,1,18446744073709551616],1,1,true]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"inference_request":["r","p","c",[],{"temperature":1,"top_p":1,"top_k":1,"seed":null,"seed":1},1,1,true]})",
       "duplicate field `seed`"},
  };
  // EXPECT lets the loop carry on after a mismatch, and printing the body identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.body), c.outcome) << c.body;
}

TEST(WireRead, ValuesAndPositions) {
  auto ack = msg::WireMessage::read(R"({"receipt_ack":["r1"]})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<msg::ReceiptAck>(ack->body).request_id, "r1");

  // The members are deliberately out of declared order, the message uses the array form inside an
  // object record, and temperature is written as the integer 1, which a double field accepts.
  auto req = msg::WireMessage::read(
      R"({"inference_request":{"stream":false,"sampling":{"top_k":40,"top_p":0.9,"temperature":1,"seed":null},"request_id":"r","profile_id":"p","capability_token":"c","messages":[["user","hi"]],"max_tokens":5,"deadline_ms":6}})");
  ASSERT_TRUE(req) << req.error().to_string();
  const auto& q = std::get<msg::InferenceRequest>(req->body);
  EXPECT_EQ(q.sampling.temperature, 1.0);
  EXPECT_FALSE(q.sampling.seed);
  EXPECT_EQ(q.messages, (std::vector<msg::ChatMessage>{{"user", "hi"}}));
  // A null seed is left out when written again.
  EXPECT_EQ(text_of(*req).find("seed"), std::string::npos);

  // Columns restart after the newline. On the second line the quoted name takes columns 1 to 15,
  // the colon 16 and the space 17, so the minus sign stands at column 18.
  auto e = msg::WireMessage::read("{\"usage\":{\n\"prompt_tokens\": -1}}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid value: integer `-1`, expected u32 at line 2 column 18");

  // A bare tag reports at its end.
  EXPECT_EQ(msg::WireMessage::read("\"usage\"").error().to_string(),
            "invalid type: unit variant, expected newtype variant at line 1 column 7");
}

TEST(WireRead, Depth) {
  // Writes the receipt with null budgets and then swaps that null for raw text, so nesting of any
  // depth can be tested without building it as a value. If the key were not in the text, find
  // would return npos and replace would throw.
  const auto completed_with_budgets = [](const std::string& budgets) {
    auto receipt = sample_receipt();
    receipt.budgets = nullptr;
    std::string text;
    const msg::WireMessage m{msg::Completed{"r", "s", receipt}};
    EXPECT_TRUE(m.serialize(text));
    const std::string key = "\"budgets\":null";
    text.replace(text.find(key), key.size(), "\"budgets\":" + budgets);
    return text;
  };
  // Outer object, the completed record and the receipt take three levels of 127.
  EXPECT_EQ(read_outcome(completed_with_budgets(std::string(124, '[') + std::string(124, ']'))),
            "ok");
  // Three outer levels plus 125 arrays make 128, one more than the limit; the case before it, 3
  // plus 124, lands exactly on 127.
  EXPECT_EQ(read_outcome(completed_with_budgets(std::string(125, '[') + std::string(125, ']'))),
            "recursion limit exceeded");
  // Unknown members are scanned, not recursed into, however deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The required member comes after the deep one, so "ok" also proves that skipping stops at the
  // right byte and reading resumes there.
  EXPECT_EQ(read_outcome(R"({"receipt_ack":{"x":)" + deep + R"(,"request_id":"r"}})"), "ok");
}

TEST(JobReceiptValue, ReadWriteAndErrors) {
  const auto receipt = sample_receipt();
  const value v = receipt.serialize();
  // Members are held in name order.
  std::string keys;
  for (const auto& kv : v.as_object()) keys += std::string(kv.key()) + ",";
  // This is a prefix check, as rfind starts at 0. In declared order the list would begin with
  // request_id instead.
  EXPECT_EQ(keys.rfind("accepted_tokens,budgets,cohort_digest,ended_at,endpoint_seconds,", 0), 0u);
  EXPECT_EQ(boost::json::serialize(v.as_object().at("peers").as_array()[0]),
            R"({"installation_id":"inst-a","peer_id":"12D3KooA","role":"server"})");
  auto back = msg::JobReceipt::deserialize(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, receipt);

  // A budgets member that is present and null is a valid value and stays null, whereas leaving the
  // member out is an error, as the missing-field check below shows.
  auto null_budgets = receipt;
  null_budgets.budgets = nullptr;
  auto nb = msg::JobReceipt::deserialize(null_budgets.serialize());
  ASSERT_TRUE(nb);
  EXPECT_TRUE(nb->budgets.is_null());

  // Errors from a parsed value have no position, so the full string can be compared here where the
  // text tests compare only the detail.
  const auto fail = [](value x) {
    auto r = msg::JobReceipt::deserialize(x);
    return r ? std::string("ok") : r.error().to_string();
  };
  // The array form, in declared order.
  boost::json::array arr = {receipt.request_id,
                            receipt.profile_id,
                            receipt.preset,
                            receipt.mode_id,
                            receipt.cohort_digest,
                            boost::json::array{boost::json::array{"a", "b", "c"}},
                            receipt.started_at,
                            receipt.ended_at,
                            receipt.outcome,
                            1,
                            2,
                            3,
                            receipt.usage_digest,
                            nullptr,
                            "s",
                            "q"};
  EXPECT_EQ(fail(arr), "ok");
  // The value form knows the array size, so an extra element is reported as length 17. The text
  // form reads one element at a time and reports the same array as trailing characters.
  auto arr17 = arr;
  arr17.push_back(1);
  EXPECT_EQ(fail(arr17), "invalid length 17, expected fewer elements in array");
  auto arr15 = arr;
  arr15.pop_back();
  EXPECT_EQ(fail(arr15), "invalid length 15, expected struct JobReceipt with 16 elements");
  // Works on a copy of the valid receipt, so each check starts from a complete object and lacks
  // only the names given.
  const auto without = [&](std::initializer_list<const char*> names) {
    value c = v;
    for (auto k : names) c.as_object().erase(k);
    return c;
  };
  EXPECT_EQ(fail(without({"budgets"})), "missing field `budgets`");
  // With two members missing, the one declared first is reported: preset comes before outcome in
  // the struct, although outcome sorts first by name and is listed first here.
  EXPECT_EQ(fail(without({"outcome", "preset"})), "missing field `preset`");
  EXPECT_EQ(fail(without({"requester_signature"})), "missing field `requester_signature`");
  // Indexing overwrites an existing member or adds a new one, so the same helper serves for wrong
  // values and for the unknown "note".
  const auto with = [&](const char* key, value x) {
    value c = v;
    c.as_object()[key] = x;
    return c;
  };
  EXPECT_EQ(fail(with("note", boost::json::object{{"deep", boost::json::array{1}}})), "ok");
  EXPECT_EQ(fail(with("peers", boost::json::object{})), "invalid type: map, expected a sequence");
  EXPECT_EQ(fail(with("peers", boost::json::array{boost::json::object{{"peer_id", "p"},
                                                                      {"installation_id", "i"}}})),
            "missing field `role`");
  EXPECT_EQ(fail(with("peers", boost::json::array{boost::json::array{"p", "i"}})),
            "invalid length 2, expected struct JobReceiptPeer with 3 elements");
  EXPECT_EQ(fail(with("peers", boost::json::array{boost::json::array{"p", "i", "r", "x"}})),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(fail(with("peers", boost::json::array{5})),
            "invalid type: integer `5`, expected struct JobReceiptPeer");
  // The number's kind decides, not its value: 5.0 is whole but held as a double, so the type is
  // wrong, while -1 is an integer and only its value is wrong.
  EXPECT_EQ(fail(with("accepted_tokens", 5.0)), "invalid type: floating point `5.0`, expected u64");
  EXPECT_EQ(fail(with("accepted_tokens", -1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fail(with("accepted_tokens", "5")), "invalid type: string \"5\", expected u64");
  EXPECT_EQ(fail(value("x")), "invalid type: string \"x\", expected struct JobReceipt");

  // The same rules in text, with the text-only duplicate check.
  const auto text_fail = [](const std::string& t) {
    platform::json::TextReader r(t);
    auto x = msg::JobReceipt::deserialize(r);
    return x ? std::string("ok") : x.error().detail();
  };
  const std::string text = boost::json::serialize(v);
  EXPECT_EQ(text_fail(text), "ok");
  // The object is left unclosed and both values are equal, yet the duplicate is what gets
  // reported: it is raised at the second name, before the reader could reach the end of the input.
  EXPECT_EQ(text_fail(R"({"request_id":"a","request_id":"a")"), "duplicate field `request_id`");
  EXPECT_EQ(text_fail(boost::json::serialize(arr17)), "trailing characters");
  EXPECT_EQ(text_fail(boost::json::serialize(arr15)),
            "invalid length 15, expected struct JobReceipt with 16 elements");
  // The text stops after the peers list, but the fourth element of the inner peer is met first, so
  // that error wins over the incomplete receipt.
  EXPECT_EQ(text_fail(R"(["a","b","c","d","e",[["p","i","r","x"]]])"), "trailing characters");
  std::string big = text;
  // Replaces all 20 digits with the next number up, 2 to the power 64, which no longer fits a u64
  // and so is read as a double.
  big.replace(big.find("18446744073709551615"), 20, "18446744073709551616");
  EXPECT_EQ(text_fail(big), "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // Starts again from the untouched text, because the digits searched for next were replaced in
  // the previous case. The exponent alone makes 1e3 floating point, although its value is 1000.
  big = text;
  big.replace(big.find("18446744073709551615"), 20, "1e3");
  EXPECT_EQ(text_fail(big), "invalid type: floating point `1000.0`, expected u64");
}

TEST(Control, PingAndPong) {
  const auto a = msg::Control::ping();
  const auto b = msg::Control::ping();
  EXPECT_EQ(a.kind, "ping");
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two pings must not share a nonce; with 128 random bits an accidental match is too unlikely to
  // disturb the test.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(msg::Control::pong(a.nonce), (msg::Control{"pong", a.nonce}));
  EXPECT_EQ(msg::Control::pong(""), (msg::Control{"pong", ""}));
}

// Random corruptions of valid bodies: the reader never crashes or hangs; whatever it accepts is
// valid JSON and writes back to a body that reads as the same message.
TEST(WireRead, RandomizedCorruptions) {
  std::vector<std::string> seeds;
  for (const msg::WireMessage& m :
       {msg::WireMessage{sample_request()},
        msg::WireMessage{msg::Completed{"r", "stop", sample_receipt()}},
        msg::WireMessage{msg::Usage{1, 2, 3, 4}}, msg::WireMessage{msg::Control::pong("n")},
        msg::WireMessage{msg::StreamError{"r", "c", "m", true}}})
    seeds.push_back(text_of(m));
  // The writer emits records as objects, so this hand-written body is needed to bring the array
  // readers for the record, the receipt and the peer under corruption as well.
  seeds.push_back(
      R"({"completed":["r","s",["a","b","c","d","e",[["p","i","r"]],"f","g","h",1,2,3,"u",{"x":[1.5,true]},"s","q"]]})");
  // Mostly JSON punctuation, digits and the letters of the literals, so that many edits stay close
  // to valid input. Single bytes are drawn, so half of the two-byte character or the 0xff can land
  // alone and break the UTF-8.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \nnulltruefalse\\u\x01\xc3\xa9\xff";
  // The fixed seed and plain remainders, instead of library distributions, give the same sequence
  // of edits on each run, so a failure can be reproduced.
  std::mt19937 rng(4242);
  std::set<std::string> outcomes;
  for (int iter = 0; iter < 8000; ++iter) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty a short string, and the emptiness check then stops the loop before a
    // remainder by zero is taken.
    for (int k = 0; k < edits && !t.empty(); ++k) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          // Removes one to three bytes; near the end, erase removes only what is left.
          t.erase(at, 1 + rng() % 3);
          break;
        case 1:
          t.insert(t.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]);
          break;
        default:
          t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto m = msg::WireMessage::read(t);
    if (!m) {
      ASSERT_TRUE(m.error().cause<platform::json::Position>()) << t;
      // Twelve characters are enough to tell kinds of error apart while dropping the echoed value:
      // all texts starting with "invalid type" count once, whatever was found.
      outcomes.insert(m.error().detail().substr(0, 12));
      continue;
    }
    outcomes.insert("ok");
    // A general JSON parser gives a second opinion, which catches a reader that lets malformed
    // text through, for instance inside a skipped unknown member.
    EXPECT_TRUE(platform::json::parse(t)) << t;
    std::string again;
    // Writing has to succeed for anything that was read: numbers such as 1e999 are refused on
    // reading, so no infinite temperature or top_p should reach the writer.
    ASSERT_TRUE(m->serialize(again)) << t;
    auto reread = msg::WireMessage::read(again);
    ASSERT_TRUE(reread) << again;
    // Messages are compared rather than texts, since the accepted text may contain extra spaces,
    // unknown members or array forms that the writer does not reproduce.
    EXPECT_EQ(*reread, *m) << t;
  }
  EXPECT_GT(outcomes.size(), 10u);  // the corruptions reached many different paths
  // Without at least one accepted corruption, the checks on accepted input above would have passed
  // without running.
  EXPECT_TRUE(outcomes.count("ok"));
}

}  // namespace
