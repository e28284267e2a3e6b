// The real engine server on the real engine libraries, serving tiny generated models.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/utf8.hpp"
#include "engine_server/args.hpp"
#include "engine_server/devices.hpp"
#include "engine_server/engine.hpp"
#include "engine_server/server.hpp"
#include "engine_server/stream_events.hpp"
#include "engine_server/test_process.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;
using testbed::tiny_model::TempModel;
using testbed::tiny_model::Tokenizer;

// The one bearer key of this test program: server_args starts servers with it and call sends it
// unless told otherwise. One test sends it with just the last letter in upper case and another
// searches a server's command line for it, so it must stay long enough not to turn up there by
// chance.
const std::string kKey = "0123456789abcdef0123456789abcdef";

using engine_server::testing::free_port;

// The check is an EXPECT because gtest's ASSERT macros return without a value and cannot stand in
// a function that returns one. A failed start is therefore recorded, and the caller still gets a
// Child whose pid is not positive.
engine_server::testing::Child spawn(const std::vector<std::string>& args) {
  engine_server::testing::Child child(engine_server::testing::spawn_quiet(args));
  EXPECT_GT(child.pid, 0) << args.front();
  return child;
}

std::vector<std::string> server_args(std::uint16_t port, const std::string& model,
                                     std::uint32_t ctx) {
  return engine_server::testing::server_args(std::string(CORVANE_ENGINE_DIR) + "/llama-server",
                                             port, model, ctx, kKey);
}

// json() parses the body anew on every call, returns the value by copy and throws when the body is
// not JSON. A caller that wants references into the result must first keep it in a local variable,
// as the completion tests do.
struct Reply {
  unsigned status = 0;
  std::string body;
  json::value json() const { return json::parse(body); }
};

// Sends one request over a fresh connection. An empty optional means that the connection, the
// write or the read failed; an HTTP error status still comes back as a Reply, so tests can tell a
// refusal from a server that is not there. An empty key leaves the authorization header out
// altogether.
std::optional<Reply> call(std::uint16_t port, http::verb verb, std::string_view target,
                          std::string body = {}, std::string key = kKey) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!key.empty()) req.set(http::field::authorization, "Bearer " + key);
  // The body goes out with POST requests alone; for a GET the argument is dropped. prepare_payload
  // sets Content-Length from the body, so it must come after the body is assigned.
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(s, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // Blocks until the whole response is in. Beast removes the chunked framing, so the body of a
  // streamed completion arrives here as plain event text, ready for sse_data.
  http::read(s, buf, res, ec);
  if (ec) return std::nullopt;
  return Reply{res.result_int(), res.body()};
}

// After a transport failure the caller gets an empty Reply with status 0, which no status check
// accepts. Its json() throws on the empty body, so tests check the status first where a failure is
// plausible.
Reply post(std::uint16_t port, std::string_view target, const json::value& body) {
  auto r = call(port, http::verb::post, target, json::serialize(body));
  EXPECT_TRUE(r.has_value());
  return r.value_or(Reply{});
}

// The data values of an event stream, in order.
std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    // An event counts once its closing blank line is there; an unfinished tail is dropped. From
    // "data: a\n\ndata: [DONE]\n\n" the loop finds ends at 7 and 22 and returns "a" and "[DONE]".
    auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    auto ev = body.substr(at, end - at);
    if (ev.rfind("data: ", 0) == 0) out.push_back(ev.substr(6));
    at = end + 2;
  }
  return out;
}

class EngineServer {
 public:
  // Starts a server and returns it once /health answers 200 with the key. It gives up with a null
  // pointer after 1000 tries, 20 ms apart, which is at least 20 seconds, so callers must check the
  // result before they use it.
  static std::unique_ptr<EngineServer> start(const std::string& model, std::uint32_t ctx = 512) {
    auto e = std::make_unique<EngineServer>();
    // The port is chosen before the child exists, because it goes into the child's arguments and
    // into every poll below.
    e->port = free_port();
    e->child = spawn(server_args(e->port, model, ctx));
    for (int i = 0; i < 1000; ++i) {
      auto r = call(e->port, http::verb::get, "/health");
      if (r && r->status == 200) return e;
      // A child that has already exited will not answer any more, so a server that fails at
      // startup ends the wait at once instead of using up all the tries.
      if (e->child.try_wait()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  std::uint16_t port = 0;
  engine_server::testing::Child child;
};

// All tests of this suite share two servers, one for each tokenizer kind, since starting a server
// means loading a model. The prompt cache of a server therefore outlives a test: how much of a
// prompt is evaluated can depend on the request before it, and a test that cares must send its own
// first request.
class EngineServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    spm_ = new TempModel(TempModel::create({.seed = 1, .tokenizer = Tokenizer::spm}).value());
    bpe_ = new TempModel(TempModel::create({.seed = 1, .tokenizer = Tokenizer::bpe}).value());
    // release() hands the server over to a plain static pointer that TearDownTestSuite deletes.
    // When start fails this stores a null pointer, which SetUp reports.
    spm_server_ = EngineServer::start(spm_->path().string()).release();
    bpe_server_ = EngineServer::start(bpe_->path().string()).release();
  }
  static void TearDownTestSuite() {
    // The servers go before the models, so that no model is taken away while a server that was
    // started on it is still held.
    delete spm_server_;
    delete bpe_server_;
    delete spm_;
    delete bpe_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use both pointers
    // without checking them again.
    ASSERT_NE(spm_server_, nullptr);
    ASSERT_NE(bpe_server_, nullptr);
  }
  static std::vector<std::int64_t> ids(const json::value& v) {
    std::vector<std::int64_t> out;
    // to_number accepts an integer whether the parser stored it as signed or unsigned, where
    // as_int64 would throw for the unsigned kind.
    for (const auto& e : v.as_array()) out.push_back(e.to_number<std::int64_t>());
    return out;
  }

  static inline TempModel* spm_ = nullptr;
  static inline TempModel* bpe_ = nullptr;
  static inline EngineServer* spm_server_ = nullptr;
  static inline EngineServer* bpe_server_ = nullptr;
};

// Without -t the engine takes one thread per CPU it may run on, not per CPU of the machine.
TEST(EngineServerArgs, DefaultThreadsFollowTheCpusThisProcessMayRunOn) {
  // The full mask is kept for two uses: to restore the affinity after the measurement and to work
  // out the expected count at the end.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // Looks for a CPU that is in the mask, since CPU 0 need not be. With a mask of CPUs 4 and 5 this
  // stops at 4; asking for CPU 0 there could be refused.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Measured while confined but checked after the mask is restored. Otherwise a stop in between
  // would leave the later tests, and the servers they start, on a single CPU, as child processes
  // inherit the affinity.
  const auto confined = engine_server::default_threads();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1);
  // The default follows the CPU count between 1 and 4: two allowed CPUs give 2, sixteen give 4.
  EXPECT_EQ(engine_server::default_threads(), std::clamp(CPU_COUNT(&all), 1, 4));
}

TEST_F(EngineServerTest, EveryRequestNeedsTheKey) {
  const std::uint16_t port = spm_server_->port;
  for (const auto& [verb, target] :
       std::vector<std::pair<http::verb, std::string>>{{http::verb::get, "/health"},
                                                       {http::verb::get, "/v1/models"},
                                                       {http::verb::post, "/tokenize"},
                                                       {http::verb::post, "/detokenize"},
                                                       {http::verb::post, "/v1/completions"},
                                                       {http::verb::post, "/cancel"}}) {
    // Three ways to fail: no header at all, a key of another length, and a key of the right length
    // that differs only in the case of its last letter. The last one fails if the comparison
    // ignores case or stops early.
    for (const std::string key : {"", "wrong", "0123456789abcdef0123456789abcdeF"}) {
      auto r = call(port, verb, target, "{}", key);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 401u) << target << " with key '" << key << "'";
      EXPECT_TRUE(r->json().at("error").at("code").is_string());
    }
  }
  // The same routes with the right key, which shows that the refusals above came from the key and
  // not from the route.
  auto ok = call(port, http::verb::get, "/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  auto models = call(port, http::verb::get, "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200u);
  EXPECT_EQ(models->json().at("data").as_array().size(), 1u);
}

TEST_F(EngineServerTest, TokenizeParsesSpecialTokensWithoutStartTokenAndRoundTrips) {
  const auto& bv = testbed::tiny_model::vocab(Tokenizer::bpe);
  const auto& sv = testbed::tiny_model::vocab(Tokenizer::spm);
  // The text that comes back is not the same for both tokenizers. The bpe model returns its input
  // unchanged, while the spm model puts a space before text that opens the input or follows a
  // control token: "<|im_start|>user" returns as "<|im_start|> user".
  struct Case {
    EngineServer* server;
    const testbed::tiny_model::Vocab* vocab;
    std::string text;
    std::string back;
  };
  for (const auto& c : std::vector<Case>{
           {bpe_server_, &bv, "hello world, this is a test", "hello world, this is a test"},
           {bpe_server_, &bv, "<|im_start|>user\nhi<|im_end|>", "<|im_start|>user\nhi<|im_end|>"},
           {spm_server_, &sv, "hello world", " hello world"},
           {spm_server_, &sv, "<|im_start|>user", "<|im_start|> user"}}) {
    auto t = post(c.server->port, "/tokenize", json::object{{"content", c.text}});
    ASSERT_EQ(t.status, 200u) << t.body;
    auto tokens = ids(t.json().at("tokens"));
    ASSERT_FALSE(tokens.empty());
    // The request does not ask for a start token, so the first id must belong to the text itself.
    // A start token added silently would show up here.
    EXPECT_NE(tokens.front(), static_cast<std::int64_t>(c.vocab->bos)) << c.text;
    // The marker must become its single control token. If it were split up as ordinary text, the
    // detokenized string could still look right, so the id is checked as well.
    if (c.text.rfind("<|im_start|>", 0) == 0) {
      EXPECT_EQ(tokens.front(), static_cast<std::int64_t>(c.vocab->im_start));
    }
    auto d = post(c.server->port, "/detokenize", json::object{{"tokens", t.json().at("tokens")}});
    ASSERT_EQ(d.status, 200u) << d.body;
    EXPECT_EQ(d.json().at("content").as_string(), c.back);
  }
}

TEST_F(EngineServerTest, BadRequestsGetJsonErrorsWithStringCodes) {
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string code;
    std::string message = {};  // checked where given
  };
  // Each row breaks one thing. An empty prompt shares the code prompt_too_long with one that does
  // not fit, and a wrongly typed field is refused rather than converted: the string "2" is no
  // integer and 1 is no boolean.
  for (const auto& c : std::vector<Case>{
           {"/v1/completions", "{not json", 400, "invalid_json"},
           {"/v1/completions", "[1,2]", 400, "invalid_json",
            "the request body must be a JSON object"},
           {"/v1/completions", R"({"prompt":[1,99999],"max_tokens":2})", 400, "invalid_token"},
           {"/v1/completions", R"({"prompt":[-1],"max_tokens":2})", 400, "invalid_token"},
           {"/v1/completions", R"({"prompt":[],"max_tokens":2})", 400, "prompt_too_long"},
           {"/v1/completions", R"({"prompt":"x","max_tokens":"2"})", 400, "invalid_request",
            R"("max_tokens" must be an integer)"},
           {"/v1/completions", R"({"prompt":[1],"stream":1})", 400, "invalid_request",
            R"("stream" must be a boolean)"},
           {"/detokenize", R"({"tokens":[99999]})", 400, "invalid_token"},
           {"/detokenize", R"({"tokens":"a"})", 400, "invalid_request",
            R"("tokens" must be an array of token ids)"},
           {"/tokenize", R"({"content":5})", 400, "invalid_request",
            R"("content" must be a string)"},
           {"/cancel", R"({"task_id":"a"})", 400, "invalid_request",
            R"("task_id" must be an integer)"},
           {"/nowhere", "{}", 404, "not_found"}}) {
    // Uses call and not post, because post serializes a JSON value and could not send a body such
    // as "{not json".
    auto r = call(spm_server_->port, http::verb::post, c.target, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->json().at("error").at("code").as_string(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r->json().at("error").at("message").as_string(), c.message) << c.body;
    }
  }
  // A prompt longer than the context (512 tokens).
  json::array long_prompt;
  // 513 is one more than the 512 tokens that EngineServer::start sets by default; change both
  // together. The id itself has to be valid, or the request could be refused as invalid_token.
  for (int i = 0; i < 513; ++i) long_prompt.emplace_back(5);
  auto r = post(spm_server_->port, "/v1/completions",
                json::object{{"prompt", long_prompt}, {"max_tokens", 1}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json().at("error").at("code").as_string(), "prompt_too_long");
}

TEST_F(EngineServerTest, GreedyCompletionIsDeterministicPlainAndStreamed) {
  const std::uint16_t port = bpe_server_->port;
  auto prompt =
      post(port, "/tokenize", json::object{{"content", "the quick brown fox"}}).json().at("tokens");
  // Runs one greedy completion and returns its token ids together with the whole parsed reply. The
  // reply is returned by value, so references taken into it later stay good as long as the
  // caller's copy does.
  auto plain = [&](bool cache) {
    auto r = post(port, "/v1/completions",
                  json::object{{"prompt", prompt},
                               {"max_tokens", 24},
                               {"temperature", 0.0},
                               {"logprobs", true},
                               {"cache_prompt", cache},
                               {"stream", false}});
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto v = r.json();
    std::vector<std::int64_t> out;
    std::string bytes;
    for (const auto& e : v.at("choices").at(0).at("logprobs").at("content").as_array()) {
      out.push_back(e.at("id").to_number<std::int64_t>());
      for (const auto& b : e.at("bytes").as_array())
        bytes.push_back(static_cast<char>(b.to_number<int>()));
    }
    // The reported usage must agree with the number of logprob entries, one for each generated
    // token.
    EXPECT_EQ(v.at("usage").at("completion_tokens").to_number<std::int64_t>(),
              static_cast<std::int64_t>(out.size()));
    return std::pair(out, v);
  };
  // The order matters. The first run leaves the prompt in the server's context, the second then
  // finds it there, and the third turns the cache off. A request with another prompt between the
  // first two would change the prompt_n checked below.
  auto [first, v1] = plain(true);
  auto [second, v2] = plain(true);
  auto [third, v3] = plain(false);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  // The repeated prompt came from the cache but for its last token; without the cache it is
  // evaluated whole.
  EXPECT_EQ(v2.at("timings").at("prompt_n").to_number<std::int64_t>(), 1);
  // With cache_prompt off, prompt_n has to equal the full prompt length even though the same
  // tokens were evaluated just before.
  EXPECT_EQ(v3.at("timings").at("prompt_n").to_number<std::int64_t>(),
            static_cast<std::int64_t>(prompt.as_array().size()));

  auto r = post(port, "/v1/completions",
                json::object{{"prompt", prompt},
                             {"max_tokens", 24},
                             {"temperature", 0.0},
                             {"logprobs", true},
                             {"stream", true}});
  ASSERT_EQ(r.status, 200u);
  auto events = sse_data(r.body);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "[DONE]");
  std::vector<std::int64_t> streamed;
  std::string streamed_text;
  // A reference into v1, the first plain reply, so v1 must stay alive and unchanged through the
  // loop.
  const auto& plain_entries = v1.at("choices").at(0).at("logprobs").at("content").as_array();
  // The last two events are the closing one and [DONE], so the loop stops before them: 24 tokens
  // make 26 events and i runs from 0 to 23. Adding 2 to i rather than subtracting it from the
  // unsigned size cannot wrap around.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    auto chunk = json::parse(events[i]);
    const auto& content = chunk.at("choices").at(0).at("logprobs").at("content").as_array();
    ASSERT_EQ(content.size(), 1u);  // one token per event
    streamed.push_back(content.at(0).at("id").to_number<std::int64_t>());
    streamed_text += chunk.at("choices").at(0).at("text").as_string();
    ASSERT_LT(i, plain_entries.size());
    // The same entry as the plain reply's, written by hand rather than from a JSON value.
    EXPECT_EQ(content.at(0), plain_entries.at(i));
    EXPECT_LE(content.at(0).at("logprob").as_double(), 0.0);
  }
  EXPECT_EQ(streamed, first);
  // The closing event has a text of its own. The streamed text equals the plain reply's text once
  // that part is added, so a client that skips it may lose the end.
  streamed_text +=
      json::parse(events[events.size() - 2]).at("choices").at(0).at("text").as_string();
  EXPECT_EQ(streamed_text, v1.at("choices").at(0).at("text").as_string());
  auto last = json::parse(events[events.size() - 2]);
  EXPECT_EQ(last.at("timings").at("predicted_n").to_number<std::int64_t>(),
            static_cast<std::int64_t>(first.size()));
  // Boost.JSON reads a number without fraction or exponent as an integer, so this requires the
  // server to write the time as a floating-point number even when it comes out whole.
  EXPECT_TRUE(last.at("timings").at("predicted_ms").is_double());
}

// The stream's head goes out with its first event; one that ends before any token, or after
// one, still opens with it and closes whole.
TEST_F(EngineServerTest, ShortStreamsOpenWithTheirHeadAndCloseWhole) {
  for (const int max_tokens : {0, 1, 3}) {
    SCOPED_TRACE(max_tokens);
    auto r = post(bpe_server_->port, "/v1/completions",
                  json::object{{"prompt", json::array{5, 6, 7}},
                               {"max_tokens", max_tokens},
                               {"temperature", 0.0},
                               {"stream", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    auto events = sse_data(r.body);
    // One event for each token plus the closing event and [DONE]: limits of 0, 1 and 3 give 2, 3
    // and 5 events. The equality also needs a model that does not end its text by itself within
    // three tokens, which the fixed model seed and temperature 0 keep repeatable.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(max_tokens) + 2);
    EXPECT_EQ(events.back(), "[DONE]");
    const auto last = json::parse(events[events.size() - 2]);
    EXPECT_EQ(last.at("choices").at(0).at("finish_reason").as_string(), "length");
    EXPECT_EQ(last.at("usage").at("completion_tokens").to_number<int>(), max_tokens);
  }
}

TEST_F(EngineServerTest, SampledStreamNamesTheDrawnTokensAsThePlainReplyDoes) {
  const std::uint16_t port = spm_server_->port;
  // The two requests differ in the stream flag alone. The fixed seed makes the draws at
  // temperature 0.9 repeatable, without which the replies could not be compared token by token.
  auto body = [](bool stream) {
    return json::object{{"prompt", json::array{5, 6, 7}},
                        {"max_tokens", 12},
                        {"temperature", 0.9},
                        {"seed", 11},
                        {"logprobs", true},
                        {"stream", stream}};
  };
  // The engine keeps the prompt's prefix from the last request and computes only the rest, and
  // on some CPUs a token's logits then differ in the last digits from a whole-prompt pass. The
  // first request fills the cache, so the two compared replies are computed the same way.
  ASSERT_EQ(post(port, "/v1/completions", body(false)).status, 200u);
  auto plain = post(port, "/v1/completions", body(false));
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const auto reply = plain.json();
  const auto& entries = reply.at("choices").at(0).at("logprobs").at("content").as_array();
  auto streamed = post(port, "/v1/completions", body(true));
  ASSERT_EQ(streamed.status, 200u);
  auto events = sse_data(streamed.body);
  ASSERT_EQ(events.size(), entries.size() + 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto chunk = json::parse(events[i]);
    const auto& entry = chunk.at("choices").at(0).at("logprobs").at("content").at(0);
    // Compares the whole entry, with id, bytes, token text and logprob. The logprob must match
    // exactly, which is why both replies have to start from the same cache state.
    EXPECT_EQ(entry, entries.at(i));
    EXPECT_LE(entry.at("logprob").as_double(), 0.0);
  }
}

// Reads a streamed completion piece by piece over its own connection.
class Stream {
 public:
  // Returns once the response header has been read, while the body may still be growing; reading
  // the full response here would wait for the generation to end. The calls without an error code
  // throw, so a failed connection ends the test with an exception.
  Stream(std::uint16_t port, const json::value& body) : s_(ioc_) {
    s_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, "/v1/completions", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + kKey);
    req.body() = json::serialize(body);
    req.prepare_payload();
    http::write(s_, req);
    http::read_header(s_, buf_, parser_);
  }
  // The next data value, or nothing at the end of the body.
  std::optional<std::string> next() {
    // Hands out an event that has already arrived before it reads again. One read can bring
    // several events or a part of one, and the bytes stay in the parser's body between calls.
    for (;;) {
      auto& body = parser_.get().body();
      if (auto end = body.find("\n\n", at_); end != std::string::npos) {
        // The 6 skips "data: ", which is assumed and not checked. For "data: ab\n\n" at position
        // 0, end is 8, the value is the 2 characters from position 6, and at_ moves to 10.
        auto ev = body.substr(at_ + 6, end - at_ - 6);
        at_ = end + 2;
        return ev;
      }
      // Asked only after the search above, so that events which came in with the last bytes of the
      // body are still returned.
      if (parser_.is_done()) return std::nullopt;
      boost::system::error_code ec;
      http::read_some(s_, buf_, parser_, ec);
      // A broken connection looks like the normal end to the caller. A test that needs a complete
      // stream has to look for [DONE] as the last value.
      if (ec) return std::nullopt;
    }
  }
  void close() { s_.close(); }

 private:
  // Must be declared before the socket: members are built in this order, and s_ is constructed
  // from ioc_.
  net::io_context ioc_;
  tcp::socket s_;
  beast::flat_buffer buf_;
  http::response_parser<http::string_body> parser_;
  // Start of the next unread event in the body. The body is only appended to and never trimmed, so
  // the offset stays valid from one read to the next.
  std::size_t at_ = 0;
};

TEST_F(EngineServerTest, CancelEndsARunningStreamAndHealthAnswersMeanwhile) {
  // A server of its own with a large context. With max_tokens at -1 the generation has up to 65536
  // positions to fill, so it is still running when the health, tokenize and cancel requests
  // arrive; with the shared servers' 512 it could end first.
  auto big = EngineServer::start(spm_->path().string(), 65536);
  ASSERT_NE(big, nullptr);
  Stream stream(big->port, json::object{{"prompt", json::array{5, 6, 7}},
                                        {"max_tokens", -1},
                                        {"temperature", 0.0},
                                        {"stream", true}});
  auto first = stream.next();
  ASSERT_TRUE(first);
  // Each cancel request names its task by this id, and the client learns it from the stream, so
  // one event has to be read before anything can be cancelled.
  const auto task = json::parse(*first).at("task_id").to_number<std::uint64_t>();
  // Served while the completion runs.
  auto health = call(big->port, http::verb::get, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  auto tok = post(big->port, "/tokenize", json::object{{"content", "abc"}});
  EXPECT_EQ(tok.status, 200u);

  auto c = post(big->port, "/cancel", json::object{{"task_id", task}});
  EXPECT_TRUE(c.json().at("cancelled").as_bool());
  std::vector<std::string> rest;
  while (auto e = stream.next()) rest.push_back(*e);
  // Tokens sent before the cancel took effect may still come in, so their number is open. What is
  // fixed is the end: a closing event with the reason "cancelled", then [DONE].
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back(), "[DONE]");
  EXPECT_EQ(json::parse(rest[rest.size() - 2]).at("choices").at(0).at("finish_reason").as_string(),
            "cancelled");
  // The stream has been read to its end, so the task is over, and cancelling a finished id answers
  // false instead of an error.
  auto again = post(big->port, "/cancel", json::object{{"task_id", task}});
  EXPECT_FALSE(again.json().at("cancelled").as_bool());
}

TEST_F(EngineServerTest, GenerationStopsWhenTheClientGoesAway) {
  auto big = EngineServer::start(spm_->path().string(), 65536);
  ASSERT_NE(big, nullptr);
  // Declared outside the block because the id is needed after the Stream and its connection are
  // gone.
  std::uint64_t task = 0;
  {
    Stream stream(big->port, json::object{{"prompt", json::array{5, 6, 7}},
                                          {"max_tokens", -1},
                                          {"temperature", 0.0},
                                          {"stream", true}});
    auto first = stream.next();
    ASSERT_TRUE(first);
    task = json::parse(*first).at("task_id").to_number<std::uint64_t>();
    stream.close();
  }
  // The task leaves the server's table once its generation has stopped; a generation of the
  // whole 65536-token context would take far longer than this wait allows.
  bool stopped = false;
  for (int i = 0; i < 500 && !stopped; ++i) {
    stopped = !post(big->port, "/cancel", json::object{{"task_id", task}})
                   .json()
                   .at("cancelled")
                   .as_bool();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped);
}

TEST(EngineServerProcess, HidesTheKeyDiesWithItsParentAndFailsOnABadModel) {
  auto model = TempModel::create({.seed = 3}).value();
  int fds[2];
  int go[2];
  // Three processes take part: this test, the forked middle and the engine that the middle starts.
  // The pipe fds brings the engine's pid up to the test; go carries no data, and closing its write
  // end tells the middle to exit. The port is picked before the fork so that both sides know it.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::pipe(go), 0);
  const auto port = free_port();
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(fds[0]);
    ::close(go[1]);
    // Left behind: the middle ends without its destructors.
    auto child = spawn(server_args(port, model.path().string(), 256));
    (void)!::write(fds[1], &child.pid, sizeof child.pid);
    // Stay while the parent checks the engine (a loaded machine may take long to load the model),
    // then leave it behind.
    pollfd p{go[0], POLLIN, 0};
    (void)::poll(&p, 1, 120000);
    ::_exit(0);
  }
  ::close(fds[1]);
  ::close(go[0]);
  pid_t engine = -1;
  // Waits until the middle has started the engine. If the middle dies first, the read returns 0
  // instead of hanging, because the test has closed its own copy of the write end.
  ASSERT_EQ(::read(fds[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(fds[0]);
  // A generous deadline: on a loaded machine the model load alone can take seconds.
  bool healthy = false;
  // Matches the 120000 ms that the middle waits in poll. If this deadline were the longer one, the
  // middle could leave, and take the engine with it, while the test is still waiting for it to
  // become healthy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!healthy && std::chrono::steady_clock::now() < deadline) {
    auto r = call(port, http::verb::get, "/health");
    healthy = r && r->status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(healthy);
  std::ifstream cmdline("/proc/" + std::to_string(engine) + "/cmdline");
  // Linux separates the arguments in this file with NUL bytes. Reading through iterators keeps
  // them all in the string, and find searches past them.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Finding the flag proves that the command line was really read. Without this check an empty
  // read would also satisfy the next line.
  EXPECT_NE(args.find("--api-key"), std::string::npos);
  EXPECT_EQ(args.find(kKey), std::string::npos);

  ::close(go[1]);
  // Closing the write end wakes the middle's poll, and it exits. Reaping it here makes sure that
  // the engine has lost its parent before the wait for its end begins.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Any HTTP reply counts as alive, whatever its status; the engine is gone when the call itself
    // fails. The test cannot use waitpid for this, as the engine is not its child.
    gone = !call(port, http::verb::get, "/health").has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  // A file that is not a model: the server exits with a failure status.
  auto bad = std::filesystem::temp_directory_path() /
             ("not-a-model-" + std::to_string(::getpid()) + ".gguf");
  { std::ofstream(bad) << "not a model"; }
  auto failing = spawn(server_args(free_port(), bad.string(), 256));
  const auto status = failing.wait();
  ASSERT_TRUE(status.has_value());
  // The process must end by its own exit, so a crash by signal on the bad file does not pass as a
  // refusal.
  EXPECT_EQ(status->kind, platform::process::ExitStatus::Kind::exited);
  EXPECT_NE(status->code, 0);
  std::filesystem::remove(bad);
}

TEST(EngineServerEvents, TokenEventsAreTheJsonOfTheirValuesOneChunkEach) {
  struct Case {
    std::string text;   // ready text of the event
    std::string bytes;  // the token's raw bytes
    double logprob;
  };
  // The rows cover characters that JSON must escape, control characters, multibyte text, broken
  // UTF-8 and very small and large logprobs. The strings with a NUL inside are given a length,
  // since a plain literal would end at the NUL.
  for (const auto& c : std::vector<Case>{
           {"plain", "plain", -0.25},
           {"quote \" back \\ slash /", "\"\\", -1e-7},
           {"lines\n\r\ttab\b\f", "\n", -12.5},
           {std::string("nul \0 and \x01 \x1f \x7f", 15), std::string("\0", 1), 0.0},
           {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82", -3.0},  // partial UTF-8 bytes
           {"", "\xFF", -1e300}}) {
    engine_server::GeneratedToken t;
    t.id = 42;
    t.bytes = c.bytes;
    t.logprob = c.logprob;
    // The argument is the tail of each event's JSON object: the members that stay the same for the
    // whole stream and the closing brace. chunk supplies the part before it, so the tail has no
    // opening brace.
    engine_server::TokenEvents events(R"("created":1,"id":"cmpl-7","task_id":7})");
    const std::string framed(events.chunk(t, c.text, true));
    // One chunk: its size in hex, the event, CRLF.
    const auto crlf = framed.find("\r\n");
    ASSERT_NE(crlf, std::string::npos);
    const std::size_t size = std::stoul(framed.substr(0, crlf), nullptr, 16);
    // The size line counts the event alone. Its own digits, the CRLF after them and the CRLF that
    // ends the chunk come on top, hence crlf + 2 + size + 2.
    ASSERT_EQ(framed.size(), crlf + 2 + size + 2) << c.text;
    ASSERT_EQ(framed.substr(framed.size() - 2), "\r\n");
    const std::string event = framed.substr(crlf + 2, size);
    ASSERT_EQ(event.rfind("data: ", 0), 0u);
    ASSERT_EQ(event.substr(event.size() - 2), "\n\n");
    // Cuts off the 6 characters of "data: " in front and the two newlines at the end, which
    // together make the 8.
    const auto v = json::parse(event.substr(6, event.size() - 8));

    json::array bytes;
    // Going through unsigned char gives byte FF the value 255; a signed char would make it -1.
    for (unsigned char b : c.bytes) bytes.emplace_back(static_cast<std::uint64_t>(b));
    // The raw bytes are listed exactly, while the token text is the lossy UTF-8 form of the same
    // bytes. Invalid or split sequences can thus be restored from "bytes" but not from "token".
    const json::value expected = {
        {"choices",
         json::array{json::object{
             {"finish_reason", nullptr},
             {"index", 0},
             {"text", c.text},
             {"logprobs",
              json::object{{"content", json::array{json::object{
                                           {"bytes", std::move(bytes)},
                                           {"id", 42},
                                           {"logprob", c.logprob},
                                           {"token", platform::codec::utf8::lossy(c.bytes, platform::codec::utf8::Replacement::per_byte)},
                                           {"top_logprobs", json::array{}}}}}}}}}},
        {"created", 1},
        {"id", "cmpl-7"},
        {"task_id", 7}};
    EXPECT_EQ(v, expected) << event;
  }
  engine_server::TokenEvents events("}");
  // "data: [DONE]\n\n" is 6 + 6 + 2 = 14 bytes long, which is e in hex. frame wraps the given text
  // as it is, without the tail passed to the constructor.
  EXPECT_EQ(events.frame("data: [DONE]\n\n"), "e\r\ndata: [DONE]\n\n\r\n");
}

TEST(EngineServerArgs, ParsesTheLaunchLineAndRefusesWhatItCannotServe) {
  // Takes the arguments by value because argv needs writable characters. The pointers lead into
  // the strings of v and are good until the lambda returns.
  auto parse = [](std::vector<std::string> v) {
    std::vector<char*> argv;
    for (auto& s : v) argv.push_back(s.data());
    return engine_server::parse_args(argv);
  };
  auto a = parse({"llama-server", "--host", "127.0.0.1", "--port", "8080", "-m", "m.gguf", "-c",
                  "4096", "--no-webui", "--api-key", "k", "-t", "2", "-ngl", "0"});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->port, 8080);
  EXPECT_EQ(a->ctx_size, 4096u);
  EXPECT_EQ(a->threads, 2);
  EXPECT_EQ(a->gpu_layers, 0);
  // The index of the key's value, not of its flag: counting from the program name at 0,
  // "--api-key" is 10 and "k" is 11.
  EXPECT_EQ(a->api_key_index, 11);
  // The key through an inherited descriptor: read to its end, the descriptor closed after.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Ten characters of key and a newline, which must not become part of the key. So few bytes fit
  // into the pipe's buffer, so the write does not block although nobody reads yet.
  ASSERT_EQ(::write(fds[1], "secret-key\n", 11), 11);
  ::close(fds[1]);
  auto from_fd = parse({"llama-server", "--host", "127.0.0.1", "--port", "8080", "-m", "m.gguf",
                        "--api-key-fd", std::to_string(fds[0])});
  ASSERT_TRUE(from_fd) << from_fd.error().to_string();
  EXPECT_EQ(from_fd->api_key, "secret-key");
  // Index 0 is the program name, so it can stand for a key that is not on the command line.
  EXPECT_EQ(from_fd->api_key_index, 0);
  // fcntl fails with -1 on a descriptor that is not open, which shows that parse_args closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_FALSE(parse({"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key-fd", "x"}));
  EXPECT_FALSE(parse({"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key-fd",
                      std::to_string(fds[0])}));  // closed
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"x", "--host", "127.0.0.1", "--port", "1", "-m", "m"},                   // no key
           {"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key", ""},  // empty key
           {"x", "--host", "127.0.0.1", "--port", "70000", "-m", "m", "--api-key", "k"},
           {"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key", "k", "-t", "0"},
           {"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key", "k", "--what"},
           {"x", "--host", "127.0.0.1", "--port", "1", "-m", "m", "--api-key"}}) {
    EXPECT_FALSE(parse(bad)) << bad.size();
  }
  // What the program prints above its usage line names the argument at fault.
  const std::pair<std::vector<std::string>, std::string> said[] = {
      {{"x", "--port", "1", "-m", "m", "--api-key", "k"}, "--host is required"},
      {{"x", "--host", "h", "--port", "0", "-m", "m", "--api-key", "k"}, "--port: invalid value"},
      {{"x", "--host", "h", "--port", "1", "-m", "m", "--api-key", "k", "--what", "1"},
       "unknown argument --what"},
      {{"x", "--host", "h", "--port", "1", "-m", "m", "--api-key"}, "--api-key needs a value"},
      {{"x", "--host", "h", "--port", "1", "-m", "m"}, "--api-key or --api-key-fd is required"},
  };
  // The host "h" in these rows is not an IP address, yet the messages are about other arguments:
  // the address is checked later, by Server::bind.
  for (const auto& [line, text] : said) {
    auto r = parse(line);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

}  // namespace

TEST(EngineServerDevices, TheCpuBuildListsNoDevice) {
  const auto listing = engine_server::device_listing(CORVANE_ENGINE_DIR);
  ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
  // The heading is there even when no device follows, so an empty listing is a success and differs
  // from the error for a missing library below.
  EXPECT_EQ(*listing, "Available devices:\n");
  const auto missing = engine_server::device_listing("/nonexistent/engine");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), engine_server::StartError::Kind::Library);
}

// What main prints when the engine cannot open or the socket cannot listen.
TEST(EngineServerStart, RefusalsKeepTheirKindAndText) {
  using engine_server::StartError;
  using Ffi = corvane_runtime::capi::ffi::FfiError;
  engine_server::EngineOptions no_bundle;
  // Both paths are missing, but the error names the library: it is loaded before the model is
  // looked at.
  no_bundle.bundle_dir = "/nonexistent/engine";
  no_bundle.model = "/nonexistent/m.gguf";
  const auto unopened = engine_server::Engine::open(no_bundle);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error(),
            StartError::make<StartError::Kind::Library>(
                Ffi::make<Ffi::Kind::LibraryNotFound>("/nonexistent/engine/libllama.so")));
  EXPECT_EQ(unopened.error().to_string(),
            "pinned C-API library not found: /nonexistent/engine/libllama.so");

  // Keeps the missing model and replaces just the bundle directory, so that open gets past the
  // libraries and fails at the next step.
  engine_server::EngineOptions no_model = no_bundle;
  no_model.bundle_dir = CORVANE_ENGINE_DIR;
  const auto unloaded = engine_server::Engine::open(no_model);
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error().kind(), StartError::Kind::ModelLoad);
  // cause returns a null pointer when the cause is of another type, so this must be a fatal check
  // before the pointer is used.
  ASSERT_NE(unloaded.error().cause<Ffi>(), nullptr);
  EXPECT_EQ(*unloaded.error().cause<Ffi>(), Ffi::make<Ffi::Kind::ModelLoad>("/nonexistent/m.gguf"));
  // Checks just the beginning, because the library's own error lines may follow and their wording
  // is not this program's.
  EXPECT_TRUE(unloaded.error().to_string().starts_with(
      "llama_model_load_from_file failed for /nonexistent/m.gguf"))
      << unloaded.error().to_string();

  // Host names are not looked up: even "localhost" is refused, and an address has to be written
  // out.
  const auto named = engine_server::Server::bind("localhost", 0, kKey);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error(), StartError::make<StartError::Kind::NotAnAddress>("localhost"));
  EXPECT_EQ(named.error().to_string(), "--host localhost: not an IP address");

  // A port another socket listens on.
  net::io_context ioc;
  // Port 0 lets the system choose a free port, and this constructor also starts listening. The
  // acceptor must stay in scope, as the port would be free again without it.
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  const auto busy = engine_server::Server::bind("127.0.0.1", port, kKey);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), StartError::Kind::Listen);
  ASSERT_NE(busy.error().cause<engine_server::ListenFailure>(), nullptr);
  EXPECT_EQ(busy.error().cause<engine_server::ListenFailure>()->port, port);
  // The system's wording of the reason may vary, so the expected text takes it from the error
  // itself. The last check makes sure that it is not empty.
  EXPECT_EQ(busy.error().to_string(),
            fmt::format("listen on 127.0.0.1:{}: {}", port, busy.error().detail()));
  EXPECT_FALSE(busy.error().detail().empty());
}
