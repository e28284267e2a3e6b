// What the requesting side's tests share: the chat request they send, and reading its stream to
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_gateway/executor.hpp"
#include "platform/async/test_support.hpp"

namespace corvane_node::remote::remote_test {

using corvane_gateway::DoneEvent;
using corvane_gateway::ErrorEvent;
using corvane_gateway::ExecutorEvent;
using corvane_gateway::FinishReason;
using corvane_gateway::TokenEvent;
using corvane_gateway::UsageEvent;
using platform::async::testing::run;

// A fixed identifier of 69 characters: the five of the prefix and 64 ones.
inline const std::string kProfile = "cvp1:" + std::string(64, '1');

// Temperature 0 and top_k 1 make the choice of tokens greedy, so equal requests can be expected to
// give equal text. Tests vary the id, the lease and, if needed, the token cap.
inline corvane_gateway::NormalizedRequest chat(std::string id, std::optional<std::string> lease,
                                               std::uint32_t max_tokens = 6) {
  corvane_gateway::NormalizedRequest r;
  r.request_id = std::move(id);
  r.model = kProfile;
  r.messages = {{"user", "hello"}};
  r.temperature = 0;
  r.top_k = 1;
  r.max_tokens = max_tokens;
  r.deadline_ms = 60000;
  r.stream = false;  // the wire request streams whatever the caller asked
  r.capability_token = std::move(lease);
  return r;
}

// Waits for each event in turn and returns at the first empty result. An ErrorEvent is collected
// like any other event and does not end the loop, so a stream that never finishes would block
// here.
inline std::vector<ExecutorEvent> drain(corvane_gateway::EventStream& stream) {
  std::vector<ExecutorEvent> out;
  for (;;) {
    auto e = run(stream.next());
    if (!e) return out;
    out.push_back(std::move(*e));
  }
}

// Counts the events whose variant currently holds T.
template <class T>
std::size_t count_of(const std::vector<ExecutorEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

}  // namespace corvane_node::remote::remote_test
