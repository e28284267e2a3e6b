// What the chat side does for each turn on a remote peer: the lease it earned goes into the
// request's capability token, then the remote executor runs it. Lets a loopback gateway be
// served by a peer in tests, benches and the testbed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_gateway/executor.hpp"
#include "corvane_node/remote.hpp"

namespace corvane_node::testing {

class LeasedRemote : public corvane_gateway::InferenceExecutor {
 public:
  // The current lease, or none while none has been earned.
  using LeaseSource = std::function<std::optional<std::string>()>;

  // `remote` is the remote executor, or one that stands in front of it.
  LeasedRemote(std::shared_ptr<corvane_gateway::InferenceExecutor> remote, LeaseSource lease)
      : remote_(std::move(remote)), lease_(std::move(lease)) {}
  LeasedRemote(std::shared_ptr<corvane_gateway::InferenceExecutor> remote, std::string lease)
      : LeasedRemote(std::move(remote), [lease] { return std::optional<std::string>(lease); }) {}

  boost::asio::awaitable<
      std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest request) override {
    request.capability_token = lease_();
    co_return co_await remote_->execute(std::move(request));
  }

 private:
  std::shared_ptr<corvane_gateway::InferenceExecutor> remote_;
  LeaseSource lease_;
};

}  // namespace corvane_node::testing
