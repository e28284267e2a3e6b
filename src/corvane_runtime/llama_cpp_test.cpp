// The server adapter against our real engine server on tiny models, and its stream reader against
// a loopback server that sends chosen event streams in small pieces.
#include "corvane_runtime/llama_cpp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvane_types/gguf.hpp"
#include "engine_server/test_process.hpp"
#include "platform/codec/utf8.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace corvane_runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using engine_server::testing::Child;
using testbed::tiny_model::TempModel;
using testbed::tiny_model::Tokenizer;

const std::string kKey = "fedcba9876543210fedcba9876543210";

// One run time for the whole binary: the adapters' clients keep connections that belong to it.
asio::io_context& runtime() {
  // Created on first use and not deleted, so the context still exists for an adapter or connection
  // that is torn down late in the process.
  static auto* ioc = new asio::io_context(1);
  return *ioc;
}

// Drives one coroutine on the calling thread and hands back its result; an exception thrown inside
// the operation comes out of fut.get().
template <class T>
T run(asio::awaitable<T> op) {
  auto& ioc = runtime();
  // An io_context that ran out of work stays stopped, and run_one() would then return at once
  // without running a handler, so the stopped state is cleared before the spawn.
  ioc.restart();
  auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
  // Only until the operation is done: the client's idle connections keep their own timers.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ioc.run_one();
  }
  return fut.get();
}

// The 20 s limit is long beside the waits that the time-out tests provoke through this helper (500
// ms for a stream, 2 s for cancel), so those end by their own limits.
std::shared_ptr<LlamaCppAdapter> adapter(std::uint16_t port, std::string key = kKey,
                                         std::shared_ptr<const TokenVocab> vocab = nullptr) {
  LlamaCppConfig c;
  c.base_url = "http://127.0.0.1:" + std::to_string(port) + "//";
  c.api_key = std::move(key);
  c.vocab = std::move(vocab);
  c.request_timeout = std::chrono::seconds(20);
  return LlamaCppAdapter::make(std::move(c)).value();
}

std::vector<DecodeItem> drain(DecodeStream& s) {
  // The closure is a temporary that lives until run() returns, which keeps its captured reference
  // to s valid whenever the coroutine resumes. Handing the coroutine to something that returns
  // earlier would leave it with a dead closure.
  return run([&]() -> asio::awaitable<std::vector<DecodeItem>> {
    std::vector<DecodeItem> out;
    while (auto item = co_await s.next()) out.push_back(std::move(*item));
    co_return out;
  }());
}

// The two engines are started once for the suite and shared by its tests, while each test makes
// its own adapters. Adapter state such as the handle count therefore starts afresh, but whatever
// the server caches carries over.
class AdapterOnEngine : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so child goes before model, the temporary model that
  // its process was started on.
  struct Engine {
    TempModel model;
    Child child;
    std::uint16_t port = 0;
    std::shared_ptr<const TokenVocab> vocab;
  };
  static Engine* start(Tokenizer tokenizer) {
    auto model = TempModel::create({.seed = 1, .tokenizer = tokenizer}).value();
    const auto port = engine_server::testing::free_port();
    Child child(engine_server::testing::spawn_quiet(
        engine_server::testing::server_args(std::string(CORVANE_ENGINE_DIR) + "/llama-server", port,
                                            model.path().string(), 1024, kKey)));
    auto meta = corvane_types::gguf::read_metadata(model.path()).value();
    auto vocab = corvane_types::gguf::token_vocab(meta);
    auto a = adapter(port);
    // Process start and model load take an unknown time, so a load that succeeds is the sign of
    // readiness. 500 tries with 20 ms after each failure give at least 10 s before start() returns
    // null.
    for (int i = 0; i < 500; ++i) {
      if (run(a->load("probe"))) {
        return new Engine{std::move(model), std::move(child), port, vocab};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  static void SetUpTestSuite() {
    bpe_ = start(Tokenizer::bpe);
    spm_ = start(Tokenizer::spm);
  }
  static void TearDownTestSuite() {
    delete bpe_;
    delete spm_;
  }
  void SetUp() override {
    ASSERT_NE(bpe_, nullptr);
    ASSERT_NE(spm_, nullptr);
  }
  static inline Engine* bpe_ = nullptr;
  static inline Engine* spm_ = nullptr;
};

TEST_F(AdapterOnEngine, TokenizeDetokenizeRoundTripsAndLoadCountsHandles) {
  auto a = adapter(bpe_->port);
  for (std::string text : {"hello world", "<|im_start|>user\nhi there<|im_end|>", "a, b; c."}) {
    auto ids = run(a->tokenize(text));
    ASSERT_TRUE(ids) << ids.error().to_string();
    ASSERT_FALSE(ids->empty());
    auto back = run(a->detokenize(*ids));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, text);
  }
  auto empty = run(a->tokenize(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Handles count from 1 in each adapter, and a refused load uses up no number: after 1 and 2 the
  // empty profile fails, and the next load gets 3.
  EXPECT_EQ(run(a->load("p"))->handle, 1u);
  EXPECT_EQ(run(a->load("p"))->handle, 2u);
  EXPECT_EQ(run(a->load("")).error(), RuntimeError::make<RuntimeError::Kind::InvalidProfile>(""));
  EXPECT_EQ(run(a->load("p"))->handle, 3u);
}

TEST_F(AdapterOnEngine, GreedyDecodingIsDeterministicAcrossEveryPath) {
  // With the sentencepiece vocabulary a byte token's bytes can equal another token's stored text,
  // which the pinned-vocabulary check refuses; its stream is checked without the vocabulary.
  for (auto [engine, vocab] :
       {std::pair{bpe_, std::shared_ptr<const TokenVocab>()}, std::pair{bpe_, bpe_->vocab},
        std::pair{spm_, std::shared_ptr<const TokenVocab>()}}) {
    {
      auto a = adapter(engine->port, kKey, vocab);
      const ModelHandle h{"p", 1};
      auto prompt = run(a->tokenize("the quick brown fox")).value();
      auto first = run(a->decode_stream(h, prompt, {}, 12, std::chrono::seconds(20)));
      auto second = run(a->decode_stream(h, prompt, {}, 12, std::chrono::seconds(20)));
      ASSERT_TRUE(first) << first.error().to_string();
      ASSERT_TRUE(second) << second.error().to_string();
      EXPECT_EQ(*first, *second);
      ASSERT_FALSE(first->empty());
      // One request per token, each reusing the server's prompt cache. Without a vocabulary a
      // step reads its token back from the text, which need not give the same id.
      auto drafted = run(a->propose(h, prompt, 4));
      ASSERT_TRUE(drafted) << drafted.error().to_string();
      // Greedy drafting must follow the full decode, so the four drafted ids equal its first four;
      // min() covers a decode that ended before four tokens.
      if (vocab) {
        EXPECT_EQ(*drafted,
                  std::vector<std::uint32_t>(
                      first->begin(), first->begin() + std::min<std::size_t>(4, first->size())));
      }
      auto commitment = run(a->prefill(h, prompt));
      ASSERT_TRUE(commitment);
      EXPECT_EQ(*commitment, KvCommitment::make(0, prompt));

      auto stream = a->decode_stream_events(h, prompt, {}, 12, std::chrono::seconds(20));
      auto items = drain(*stream);
      ASSERT_FALSE(items.empty());
      std::vector<std::uint32_t> ids;
      std::string bytes;
      for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(items[i]) << items[i].error().to_string();
        if (const auto* t = std::get_if<DecodeToken>(&*items[i])) {
          ids.push_back(t->id);
          ASSERT_TRUE(t->bytes) << "the engine's stream names every token's bytes";
          bytes += *t->bytes;
        } else {
          // Only the last index satisfies this, so timings can appear at most once and after all
          // tokens. With 12 tokens they sit at index 12 of 13 items.
          EXPECT_EQ(i + 1, items.size()) << "timings come last";
          EXPECT_EQ(std::get<DecodeTimings>(*items[i]).predicted_n, first->size());
        }
      }
      EXPECT_EQ(ids, *first);
      // What a reader makes of the bytes is the engine's own text of the ids.
      auto text = run(a->detokenize(ids));
      ASSERT_TRUE(text);
      // A token may hold only part of a UTF-8 character, so the bytes are joined first and decoded
      // once. Decoding token by token would put replacement characters where the engine's text has
      // whole ones.
      EXPECT_EQ(platform::codec::utf8::lossy(bytes, platform::codec::utf8::Replacement::per_byte),
                *text);
      EXPECT_GT(a->metrics().decode_tokens_per_ms, 0.0);
      EXPECT_GT(a->metrics().prefill_tokens_per_ms, 0.0);
    }
  }
}

TEST_F(AdapterOnEngine, RefusalsBecomeApiErrorsWithTheEnginesCode) {
  auto wrong = adapter(bpe_->port, "not-the-key");
  auto r = run(wrong->load("p"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), RuntimeErrorKind::Api);
  EXPECT_EQ(r.error().cause<ApiReply>()->status, 401);
  EXPECT_EQ(r.error().cause<ApiReply>()->code, "invalid_api_key");

  auto a = adapter(bpe_->port);
  const ModelHandle h{"p", 1};
  // The engine refuses the id 999999, and both the multi-token call and the single step must pass
  // on its code unchanged.
  const std::vector<std::uint32_t> bad{1, 999999};
  auto s = run(a->decode_stream(h, bad, {}, 3, std::chrono::seconds(5)));
  ASSERT_FALSE(s);
  ASSERT_EQ(s.error().kind(), RuntimeErrorKind::Api);
  EXPECT_EQ(s.error().cause<ApiReply>()->status, 400);
  EXPECT_EQ(s.error().cause<ApiReply>()->code, "invalid_token");
  auto d = run(a->decode_step(h, bad, {}));
  ASSERT_FALSE(d);
  ASSERT_EQ(d.error().kind(), RuntimeErrorKind::Api);
  EXPECT_EQ(d.error().cause<ApiReply>()->code, "invalid_token");

  // Empty input gives the adapter's own fixed message with kind MalformedResponse, not an Api
  // error with a status.
  EXPECT_EQ(run(a->decode_step(h, {}, {})).error(),
            RuntimeError::make<RuntimeErrorKind::MalformedResponse>(
                "decode_step with empty prefix; prefill first"));
  EXPECT_EQ(run(a->prefill(h, {})).error(),
            RuntimeError::make<RuntimeErrorKind::MalformedResponse>("prefill of empty token span"));
  // The call hands back a stream, not an expected, so the broken precondition shows up as the
  // stream's single item.
  auto empty = a->decode_stream_events(h, {}, {}, 3, std::chrono::seconds(1));
  auto items = drain(*empty);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().to_string(),
            "malformed runtime response: decode_stream_events with empty prefix; prefill first");
  const std::vector<std::uint32_t> one{5};
  EXPECT_TRUE(drain(*a->decode_stream_events(h, one, {}, 0, std::chrono::seconds(1))).empty());
  EXPECT_TRUE(run(a->propose(h, one, 0))->empty());

  // Cancel: the engine's answer for a task it does not run is success; a refusal is its error;
  // a closed port is a transport failure.
  EXPECT_TRUE(a->cancel(TaskId{12345}));
  auto refused = wrong->cancel(TaskId{12345});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), RuntimeErrorKind::Api);
  EXPECT_EQ(refused.error().cause<ApiReply>()->status, 401);
  EXPECT_EQ(refused.error().cause<ApiReply>()->code, "invalid_api_key");
  // Nothing is expected to listen on a port just reported free, so the connection fails before
  // there is an HTTP status to report; hence kind Http and not Api.
  auto closed = adapter(engine_server::testing::free_port());
  auto c = closed->cancel(TaskId{1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), RuntimeErrorKind::Http);
}

// A one-shot loopback server: it reads one whole request, keeps it, and answers as told.
struct Canned {
  unsigned status = 200;
  std::string body = {};
  std::size_t piece = 4096;  // bytes per write, a short pause after each
  bool chunked = true;       // else Content-Length
  std::string content_type = "text/event-stream";
  bool silent = false;      // answer nothing and keep the connection open
  bool hold_open = false;   // after the body, keep the connection open without ending the answer
};

// One thread serves one connection with blocking calls; ioc_ is needed to construct the sockets
// and is not run. The request is stored before the answer goes out, so request() is complete once
// the client has seen a reply. released_ and request_ are shared between the threads under lock_.
class CannedStream {
 public:
  CannedStream(unsigned status, std::string body, std::size_t piece)
      : CannedStream(Canned{.status = status, .body = std::move(body), .piece = piece}) {}
  explicit CannedStream(Canned canned)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The thread starts in the constructor body, when every member exists, since serve() uses
    // lock_ and wake_, which are declared after thread_. The acceptor is already listening by
    // then, so a client may connect as soon as the object is built.
    thread_ = std::thread([this, c = std::move(canned)] { serve(c); });
  }
  ~CannedStream() {
    {
      std::lock_guard guard(lock_);
      // Set under the lock that the serving thread holds while it checks the flag, so the wake-up
      // cannot fall between its check and its sleep. Without the flag a silent or held connection
      // would keep join() waiting.
      released_ = true;
    }
    wake_.notify_all();
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The request as received: head and body.
  std::string request() const {
    std::lock_guard guard(lock_);
    return request_;
  }

 private:
  void serve(const Canned& c) {
    tcp::socket s(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    std::string in;
    // read_until may take in bytes past the blank line, so the buffer can already hold part or all
    // of the body. head_end counts up to and including the blank line.
    const auto head_end = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) return;
    std::size_t length = 0;
    std::string lower = in.substr(0, head_end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 15));
    }
    // With a head of 200 bytes, a body of 13 and 205 bytes already read, 200 + 13 - 205 = 8 are
    // still to come. The check also keeps the unsigned subtraction from wrapping.
    if (in.size() < head_end + length) {
      asio::read(s, asio::dynamic_buffer(in), asio::transfer_exactly(head_end + length - in.size()),
                 ec);
    }
    {
      std::lock_guard guard(lock_);
      request_ = in;
    }
    if (!c.silent) answer(s, c, ec);
    // The socket is local to this function, so returning closes the connection. Waiting here is
    // what lets a client see silence instead of an end of the stream.
    if (c.silent || c.hold_open) {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return released_; });
    }
  }
  static void answer(tcp::socket& s, const Canned& c, boost::system::error_code& ec) {
    std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Type: " +
                       c.content_type + "\r\nConnection: close\r\n" +
                       (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : "Content-Length: " + std::to_string(c.body.size()) + "\r\n") +
                       "\r\n";
    asio::write(s, asio::buffer(head), ec);
    // Writing stops at the first error, as when a client has reached its token limit and hangs up
    // in the middle of the body.
    for (std::size_t at = 0; at < c.body.size() && !ec; at += c.piece) {
      auto part = c.body.substr(at, c.piece);
      if (c.chunked) {
        char size[16];
        // Chunked encoding wants the size in hexadecimal: a piece of 65536 bytes is announced as
        // 10000.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        part = std::string(size) + part + "\r\n";
      }
      asio::write(s, asio::buffer(part), ec);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // A chunk of size zero ends a chunked body. When it is withheld, the client goes on waiting
    // for more.
    if (c.chunked && !c.hold_open) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool released_ = false;
  std::string request_;
};

std::string tok(std::uint32_t id) {
  return "data: {\"choices\":[{\"text\":\"x\",\"logprobs\":{\"content\":[{\"id\":" +
         std::to_string(id) + "}]}}]}\n\n";
}

// Items as text: T<id>, timings:<predicted_n>, or the error's display.
std::vector<std::string> show(const std::vector<DecodeItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (!i) {
      out.push_back(i.error().to_string());
    } else if (const auto* t = std::get_if<DecodeToken>(&*i)) {
      out.push_back("T" + std::to_string(t->id));
    } else {
      out.push_back("timings:" + std::to_string(std::get<DecodeTimings>(*i).predicted_n));
    }
  }
  return out;
}

TEST(AdapterStream, EventStreamsReadTheSameHoweverTheBodyIsSplit) {
  const std::string timings =
      "data: "
      "{\"timings\":{\"prompt_n\":3,\"prompt_ms\":1.5,\"predicted_n\":2,\"predicted_ms\":4.0}}\n\n";
  struct Case {
    std::string name;
    std::string body;
    std::uint32_t max_tokens;
    std::vector<std::string> expected;
    unsigned status = 200;
  };
  // In the end-of-sequence case token 2 is the eos id: it and token 3 are dropped, yet reading
  // goes on far enough to deliver the timings. Of two complete timings chunks only the later comes
  // out (5, not 2), and a chunk without predicted_ms gives none. An error object ends the stream,
  // so the token sent after it does not appear.
  const std::vector<Case> cases = {
      {"plain", tok(1) + tok(2) + timings + "data: [DONE]\n\n", 10, {"T1", "T2", "timings:2"}},
      {"crlf and comments",
       ": hi\r\n\r\n" +
           std::string("data: {\"choices\":[{\"logprobs\":{\"content\":[{\"id\":4}]}}]}\r\n\r\n") +
           "event: x\nid: 3\ndata:[DONE]\n\n",
       10,
       {"T4"}},
      {"two data lines",
       "data: {\"choices\":\ndata: [{\"logprobs\":{\"content\":[{\"id\":9}]}}]}\n\n",
       10,
       {"T9"}},
      {"max tokens", tok(1) + tok(2) + tok(3) + tok(4) + tok(5), 2, {"T1", "T2"}},
      {"closed without done", tok(1) + tok(2), 10, {"T1", "T2"}},
      {"end of sequence stops tokens", tok(1) + tok(2) + tok(3) + timings, 10, {"T1", "timings:2"}},
      {"error object",
       tok(1) + "data: {\"error\":{\"code\":\"boom\",\"message\":\"bad\"}}\n\n" + tok(2),
       10,
       {"T1", "runtime api error 200 boom: bad"}},
      {"error text",
       "data: {\"error\":\"x\"}\n\n",
       10,
       {"runtime api error 200 generation_error: engine reported a streaming error"}},
      {"null error is none", "data: {\"error\":null}\n\n" + tok(6), 10, {"T6"}},
      {"done with trailing space is json", "data: [DONE] \n\n", 10, {}},
      {"no logprobs yields nothing",
       "data: {\"choices\":[{\"text\":\"a\"}]}\n\n" + tok(8),
       10,
       {"T8"}},
      {"refusal",
       "{\"error\":{\"code\":\"nope\",\"message\":\"m\"}}",
       10,
       {"runtime api error 503 nope: {\"error\":{\"code\":\"nope\",\"message\":\"m\"}}"},
       503},
      {"timings without predicted_ms",
       tok(1) + "data: {\"timings\":{\"prompt_n\":3,\"predicted_n\":1}}\n\n" + tok(2),
       10,
       {"T1", "T2"}},
      {"two timings chunks, the later kept",
       tok(1) + timings + "data: {\"timings\":{\"predicted_n\":5,\"predicted_ms\":9.5}}\n\n",
       10,
       {"T1", "timings:5"}},
      {"error message cut to 300 characters",
       "data: {\"error\":{\"code\":\"long\",\"message\":\"" + std::string(301, 'm') +
           "\"}}\n\n",
       10,
       {"runtime api error 200 long: " + std::string(300, 'm')}},
      {"numeric error code",
       "data: {\"error\":{\"code\":500,\"message\":\"bad\"}}\n\n",
       10,
       {"runtime api error 200 generation_error: bad"}},
  };
  for (const auto& c : cases) {
    // One byte at a time cuts through line ends, field names and JSON texts, so the reader must
    // keep partial input between reads; 4096 delivers each of these bodies in a single chunk.
    for (std::size_t piece : {1, 4096}) {
      CannedStream server(c.status, c.body, piece);
      auto vocab = std::make_shared<TokenVocab>();
      vocab->eos_token_id = 2;
      auto a =
          adapter(server.port(), kKey, c.name == "end of sequence stops tokens" ? vocab : nullptr);
      const std::vector<std::uint32_t> prefix{1};
      auto items = show(drain(
          *a->decode_stream_events({"p", 1}, prefix, {}, c.max_tokens, std::chrono::seconds(5))));
      // The end marker must match exactly; with a trailing space it is read as JSON and fails.
      // Only the start of the message is compared, since the rest is the JSON reader's own text,
      // and the table's expected list is not used.
      if (c.name == "done with trailing space is json") {
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(
            items[0].starts_with("malformed runtime response: streaming completion chunk: "))
            << items[0];
        continue;
      }
      EXPECT_EQ(items, c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(AdapterWire, RequestsCarryTheKeyTheSamplingAndTheFlagsAsCompactSortedJson) {
  const std::string reply = R"({"choices":[{"text":"x","logprobs":{"content":[{"id":7}]}}]})";
  SamplingParams sampled{0.7F, 0.9F, 20, 5};
  struct Case {
    std::string name;
    SamplingParams sampling;
    bool vocab;
    bool no_cache;
    std::string body;
  };
  // 0.7F widened to double is 0.699999988079071, and that is what goes out, not 0.7. The greedy
  // body has no seed, top_k or top_p, and cache_prompt appears only when caching is turned off.
  const std::vector<Case> cases = {
      {"greedy", {}, true, false,
       R"({"logprobs":true,"max_tokens":1,"prompt":[1,2],"stream":false,"temperature":0.0})"},
      {"sampled, vocabulary, cache off", sampled, true, true,
       R"({"cache_prompt":false,"logprobs":true,"max_tokens":1,"prompt":[1,2],"seed":5,)"
       R"("stream":false,"temperature":0.699999988079071,"top_k":20,"top_p":0.8999999761581421})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedStream server(
        Canned{.body = reply, .chunked = false, .content_type = "application/json"});
    LlamaCppConfig config;
    // Trailing slashes of the base address are dropped.
    config.base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "//";
    config.api_key = kKey;
    config.request_timeout = std::chrono::seconds(20);
    config.disable_cache_prompt = c.no_cache;
    // An empty vocabulary is enough to make the request ask for log probabilities. The id 7 in the
    // reply passes because no entry contradicts it.
    if (c.vocab) config.vocab = std::make_shared<TokenVocab>();
    auto a = LlamaCppAdapter::make(std::move(config)).value();
    const std::vector<std::uint32_t> prefix{1, 2};
    auto t = run(a->decode_step({"p", 1}, prefix, c.sampling));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(*t, 7u);
    const auto request = server.request();
    EXPECT_TRUE(request.starts_with("POST /v1/completions HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer " + kKey + "\r\n"), std::string::npos)
        << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + c.body)) << request;
  }

  // A streamed request asks for the stream; without a vocabulary, for no log probabilities.
  CannedStream server(200, "data: [DONE]\n\n", 4096);
  auto a = adapter(server.port());
  const std::vector<std::uint32_t> prefix{3};
  EXPECT_TRUE(drain(*a->decode_stream_events({"p", 1}, prefix, {}, 4, std::chrono::seconds(5)))
                  .empty());
  EXPECT_TRUE(server.request().ends_with(
      R"({"max_tokens":4,"prompt":[3],"stream":true,"temperature":0.0})"))
      << server.request();
}

TEST(AdapterWire, TimeOutsOfTheClientTheStreamAndCancel) {
  {
    // The client's own time-out: an engine that never answers.
    CannedStream silent(Canned{.silent = true});
    LlamaCppConfig config;
    config.base_url = "http://127.0.0.1:" + std::to_string(silent.port());
    config.api_key = kKey;
    config.request_timeout = std::chrono::milliseconds(300);
    auto a = LlamaCppAdapter::make(std::move(config)).value();
    auto r = run(a->tokenize("hello"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RuntimeErrorKind::Timeout) << r.error().to_string();
  }
  {
    // A stream that stalls after its first token ends with a time-out after that token.
    CannedStream stalled(Canned{.body = tok(1), .hold_open = true});
    auto a = adapter(stalled.port());
    const std::vector<std::uint32_t> prefix{1};
    const auto items = drain(
        *a->decode_stream_events({"p", 1}, prefix, {}, 10, std::chrono::milliseconds(500)));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(show({items[0]}), std::vector<std::string>{"T1"});
    ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().kind(), RuntimeErrorKind::Timeout) << items[1].error().to_string();
  }
  {
    // Cancel waits at most its own 2 s for an engine that takes the request and stays silent.
    CannedStream silent(Canned{.silent = true});
    auto a = adapter(silent.port());
    auto c = a->cancel(TaskId{3});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), RuntimeErrorKind::Timeout) << c.error().to_string();
    // The server records the request before it falls silent, so this shows that cancel did send
    // the task id and timed out waiting for the reply.
    EXPECT_NE(silent.request().find("{\"task_id\":3}"), std::string::npos);
  }
}

TEST(AdapterWire, CancelReportsARefusal) {
  CannedStream refusing(Canned{.status = 404,
                               .body = R"({"error":{"code":"not_found","message":"no"}})",
                               .chunked = false,
                               .content_type = "application/json"});
  auto c = adapter(refusing.port())->cancel(TaskId{9});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(),
            api_error({404, "not_found", R"({"error":{"code":"not_found","message":"no"}})"}));
}

TEST(AdapterWire, AnEventWithoutEndIsBounded) {
  // Bytes that never complete an event are not gathered without end.
  CannedStream endless(Canned{.body = "data: " + std::string(3 << 20, 'x'), .piece = 64 * 1024});
  auto a = adapter(endless.port());
  const std::vector<std::uint32_t> prefix{1};
  const auto items =
      drain(*a->decode_stream_events({"p", 1}, prefix, {}, 10, std::chrono::seconds(20)));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().to_string(),
            "malformed runtime response: an event of the stream runs past 1048576 bytes");
}

TEST(AdapterHelpers, SamplingBodyErrorCodesAndTokenChecks) {
  auto greedy = sampling_body({});
  ASSERT_EQ(greedy.size(), 1u);
  EXPECT_EQ(greedy.at("temperature").as_double(), 0.0);
  SamplingParams seeded;
  // Zero is a real seed, distinct from none: setting it raises the body from one field to four.
  seeded.seed = 0;
  auto b = sampling_body(seeded);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.at("seed").as_uint64(), 0u);
  EXPECT_DOUBLE_EQ(sampling_body({0.7F, 1.0F, 40, {}}).at("temperature").as_double(),
                   static_cast<double>(0.7F));

  // Only a text code counts: the number 500 gives "unknown", whereas an error that is itself a
  // text serves as the code.
  EXPECT_EQ(extract_error_code(R"({"error":{"code":500}})"), "unknown");
  EXPECT_EQ(extract_error_code(R"({"error":"busy"})"), "busy");
  EXPECT_EQ(extract_error_code("plain text"), "unknown");
  EXPECT_EQ(first_chars(std::string(1000, 'x'), 300).size(), 300u);
  // The limit counts characters, not bytes: the one character kept here takes two bytes, and a cut
  // after one byte would leave invalid UTF-8.
  EXPECT_EQ(first_chars("\xc3\xa9\xc3\xa9", 1), "\xc3\xa9");

  TokenVocab v;
  // The vocabulary leads from bytes to id. Known bytes must agree with the server's id (7 against
  // 9 fails), unknown bytes leave the server's id standing, an entry with neither gives no id and
  // no error, and unknown bytes without an id fail.
  v.ids[{104, 105}] = 9;
  EXPECT_EQ(exact_token_id(v, {7, std::vector<std::uint8_t>{104, 105}}).error().detail(),
            "token id disagreement: server says 7, pinned vocab says 9");
  EXPECT_EQ(*exact_token_id(v, {7, std::vector<std::uint8_t>{1}}).value(), 7u);
  EXPECT_FALSE(exact_token_id(v, {}).value());
  EXPECT_EQ(exact_token_id(v, {std::nullopt, std::vector<std::uint8_t>{104, 104}}).error().detail(),
            "generated token (id None, bytes Some([104, 104])) not in the pinned vocabulary");
}

}  // namespace
}  // namespace corvane_runtime
