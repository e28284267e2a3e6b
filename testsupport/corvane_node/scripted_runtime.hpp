// A runtime for the node's tests whose answers are scripted.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "corvane_runtime/inference.hpp"

namespace corvane_node::testsupport {

namespace rt = corvane_runtime;

// A runtime whose decode stream is a fixed list of items. Each id detokenizes to its own text
// "<id>", except ids >= 1000, which stand for single bytes of one multi-byte character: a run
// of them is whole only when it holds three (they spell "€"). With `name_bytes`, tokens() also
// gives each id the bytes of that text, as a stream that names them would.
class ScriptedRuntime final : public rt::InferenceRuntime {
 public:
  // The script that every stream of this runtime reads by index. Reading never removes an item,
  // and no lock covers the vector, so fill it before decoding starts.
  std::vector<rt::DecodeItem> items;
  bool fail_tokenize = false, fail_load = false, fail_propose = false;
  // Zero-based index of the detokenize call that fails: 0 fails the first call, and unset fails
  // none.
  std::optional<std::size_t> fail_detokenize_call;
  // The ids of each detokenize call in order, the failing call included. Written under `lock_`.
  std::vector<std::vector<std::uint32_t>> detokenized;
  std::vector<std::string> calls;
  std::chrono::milliseconds budget{};
  // Turns true when a stream is destroyed and is not reset here, so a test can see that the reader
  // let go of its stream.
  std::atomic<bool> stream_dropped{false};
  // Counts reads, not items: draining a script of two items leaves 3, because the read that finds
  // the end counts too. It belongs to the runtime, so a second stream goes on where the first
  // stopped.
  std::atomic<std::size_t> items_read{0};
  bool slow = false;
  bool name_bytes = false;

  rt::RuntimeDescriptor id() const override { return {"scripted", "0", "0"}; }
  boost::asio::awaitable<rt::RuntimeResult<rt::ModelHandle>> load(std::string_view p) override {
    // Noted before the failure check, so `calls` also shows attempts that failed.
    note("load");
    if (fail_load)
      co_return std::unexpected(rt::RuntimeError::make<rt::RuntimeError::Kind::Http>("down"));
    co_return rt::ModelHandle{std::string(p), 1};
  }
  boost::asio::awaitable<rt::RuntimeResult<std::vector<std::uint32_t>>> tokenize(
      std::string_view text) override {
    note("tokenize");
    if (fail_tokenize)
      co_return std::unexpected(rt::RuntimeError::make<rt::RuntimeError::Kind::Http>("down"));
    // One id per byte of the text, each of them 5: "hello" becomes five tokens, which makes prompt
    // lengths easy to predict.
    co_return std::vector<std::uint32_t>(text.size(), 5);
  }
  boost::asio::awaitable<rt::RuntimeResult<std::string>> detokenize(
      std::span<const std::uint32_t> ids) override {
    std::size_t call;
    {
      const std::lock_guard g(lock_);
      detokenized.emplace_back(ids.begin(), ids.end());
      // The index is taken under the same lock as the append, so concurrent calls each get their
      // own number.
      call = detokenized.size() - 1;
    }
    if (fail_detokenize_call == call)
      co_return std::unexpected(rt::RuntimeError::make<rt::RuntimeError::Kind::Http>("x"));
    std::string out;
    // Length of the current run of ids >= 1000. Only the count matters, not which ids they are:
    // {1000, 1001, 1002} gives "€", while {1000, 1001, 7} gives one replacement character and then
    // "<7>".
    std::size_t bytes = 0;
    for (auto id : ids) {
      if (id >= 1000) {
        ++bytes;
        if (bytes == 3) out += "\xE2\x82\xAC", bytes = 0;
        continue;
      }
      if (bytes) out += "\xEF\xBF\xBD", bytes = 0;
      out += fmt::format("<{}>", id);
    }
    // A run still open at the end also becomes a single replacement character, whether it holds
    // one byte or two. A caller that detokenizes too early therefore sees text that changes once
    // the third byte arrives.
    if (bytes) out += "\xEF\xBF\xBD";
    co_return out;
  }
  boost::asio::awaitable<rt::RuntimeResult<rt::KvCommitment>> prefill(
      const rt::ModelHandle&, std::span<const std::uint32_t>) override {
    // The one-shot calls are refused and leave no trace in `calls`; generation goes through
    // decode_stream_events.
    co_return std::unexpected(
        rt::RuntimeError::make<rt::RuntimeError::Kind::Unsupported>("prefill"));
  }
  boost::asio::awaitable<rt::RuntimeResult<std::uint32_t>> decode_step(
      const rt::ModelHandle&, std::span<const std::uint32_t>, const rt::SamplingParams&) override {
    co_return std::unexpected(rt::RuntimeError::make<rt::RuntimeError::Kind::Unsupported>("step"));
  }
  boost::asio::awaitable<rt::RuntimeResult<std::vector<std::uint32_t>>> decode_stream(
      const rt::ModelHandle&, std::span<const std::uint32_t>, const rt::SamplingParams&,
      std::uint32_t, std::chrono::milliseconds) override {
    co_return std::unexpected(
        rt::RuntimeError::make<rt::RuntimeError::Kind::Unsupported>("stream"));
  }
  class Stream final : public rt::DecodeStream {
   public:
    // Keeps a reference to the runtime, which must outlive the stream.
    explicit Stream(ScriptedRuntime& o) : o_(o) {}
    ~Stream() override { o_.stream_dropped = true; }
    boost::asio::awaitable<std::optional<rt::DecodeItem>> next() override {
      // Without this wait next() finishes without giving the executor a turn; the timer lets other
      // work, such as a cancellation, run between items.
      if (o_.slow) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(1));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      const auto i = o_.items_read++;
      if (i >= o_.items.size()) co_return std::nullopt;
      co_return o_.items[i];
    }

   private:
    ScriptedRuntime& o_;
  };
  rt::DecodeStreamPtr decode_stream_events(const rt::ModelHandle&, std::span<const std::uint32_t>,
                                           const rt::SamplingParams&, std::uint32_t,
                                           std::chrono::milliseconds timeout) override {
    note("decode");
    budget = timeout;
    return std::make_unique<Stream>(*this);
  }
  rt::RuntimeMetrics metrics() const override { return {}; }
  rt::RuntimeResult<void> cancel(rt::TaskId) override {
    // Fails the running test without stopping it, and the caller still gets a success.
    ADD_FAILURE() << "cancel is never called";
    return {};
  }
  boost::asio::awaitable<rt::RuntimeResult<std::vector<std::uint32_t>>> propose(
      const rt::ModelHandle&, std::span<const std::uint32_t> prefix, std::uint32_t n) override {
    note("propose");
    if (fail_propose)
      co_return std::unexpected(rt::RuntimeError::make<rt::RuntimeError::Kind::Timeout>(7));
    // The proposal is the start of the prefix itself, cut to what exists: with n = 4 and a prefix
    // of two ids, it is those two.
    co_return std::vector<std::uint32_t>(prefix.begin(),
                                         prefix.begin() + std::min<std::size_t>(n, prefix.size()));
  }

  // Appends `count` tokens with consecutive ids to the script. Set `name_bytes` first, since it is
  // read here and not while streaming.
  void tokens(std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t id = from + i;
      rt::DecodeToken token{id, std::nullopt};
      if (name_bytes) {
        // The id picks the byte of "€": 1000 gives the first, 1001 the second, 1002 the third, and
        // 1003 the first again. A run spells the character only if it starts at a multiple of
        // three above 1000.
        token.bytes =
            id >= 1000 ? std::string(1, "\xE2\x82\xAC"[(id - 1000) % 3]) : fmt::format("<{}>", id);
      }
      items.emplace_back(std::move(token));
    }
  }

 public:
  void note(std::string what) {
    const std::lock_guard g(lock_);
    calls.push_back(std::move(what));
  }
  // Guards `calls` and `detokenized`; the other plain fields are not covered by it.
  std::mutex lock_;
};

}  // namespace corvane_node::testsupport
