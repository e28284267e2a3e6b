// A scripted executor for the gateway's tests: each attempt answers with a start failure or
// with a fixed list of events.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "corvane_gateway/executor.hpp"

namespace corvane_gateway::testing {

using Script = std::variant<ExecutorError, std::vector<ExecutorEvent>>;

// With `ready_together`, every event is there at once (ready() hands them out), as from an
// executor that produced them in one go.
class ScriptedStream final : public EventStream {
 public:
  explicit ScriptedStream(std::vector<ExecutorEvent> events, bool ready_together = false)
      : events_(std::move(events)), ready_together_(ready_together) {}
  boost::asio::awaitable<std::optional<ExecutorEvent>> next() override {
    if (pos_ == events_.size()) co_return std::nullopt;
    co_return events_[pos_++];
  }
  std::optional<ExecutorEvent> ready() override {
    if (!ready_together_ || pos_ == events_.size()) return std::nullopt;
    return events_[pos_++];
  }

 private:
  std::vector<ExecutorEvent> events_;
  bool ready_together_;
  std::size_t pos_ = 0;
};

class ScriptedExecutor final : public InferenceExecutor {
 public:
  explicit ScriptedExecutor(std::vector<Script> attempts, bool ready_together = false)
      : attempts_(attempts.begin(), attempts.end()), ready_together_(ready_together) {}

  boost::asio::awaitable<std::expected<EventStreamPtr, ExecutorError>> execute(
      NormalizedRequest request) override {
    Script next = ExecutorError::make<ExecutorError::Kind::Fatal>("script_exhausted");
    {
      const std::lock_guard g(lock_);
      seen_.push_back(std::move(request));
      if (!attempts_.empty()) {
        next = std::move(attempts_.front());
        attempts_.pop_front();
      }
    }
    if (auto* e = std::get_if<ExecutorError>(&next)) co_return std::unexpected(*e);
    co_return std::make_unique<ScriptedStream>(std::get<1>(std::move(next)), ready_together_);
  }

  std::vector<NormalizedRequest> seen() const {
    const std::lock_guard g(lock_);
    return seen_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<Script> attempts_;
  bool ready_together_;
  std::vector<NormalizedRequest> seen_;
};

// Runs one awaitable to its end on a private io_context.
template <typename T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}
inline void run_sync(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  f.get();
}

inline TokenEvent tok(std::string text, std::uint32_t index = 0) {
  return {std::move(text), index};
}

}  // namespace corvane_gateway::testing
