#pragma once
// The executor that answers a chat request through a cloud provider's OpenAI-style streamed
// chat-completions API with the user's key.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_gateway/executor.hpp"
#include "corvane_types/manifest.hpp"
#include "platform/http/error.hpp"

namespace platform::http {
class Client;
}

namespace corvane_node::cloud_executor {

using corvane_types::manifest::CloudProviderId;

struct CloudApiConfig {
  CloudProviderId provider = CloudProviderId::deepseek;
  std::string model;
  std::string api_key;  // only ever sent in the Authorization header
  std::optional<std::string> base_url;
  std::chrono::milliseconds timeout{120'000};
};

// The provider's own API base address (HTTPS, path included).
std::string_view default_base_url(CloudProviderId provider);
// "{base without trailing /}/chat/completions".
std::string chat_completions_url(const CloudApiConfig& config);
// The compact request body, members in bytewise key order.
std::string request_body(const CloudApiConfig& config,
                         const corvane_gateway::NormalizedRequest& request);

class CloudApiExecutor final : public corvane_gateway::InferenceExecutor {
 public:
  // Fails when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<CloudApiExecutor>, platform::http::HttpError> create(
      CloudApiConfig config);

  boost::asio::awaitable<
      std::expected<corvane_gateway::EventStreamPtr, corvane_gateway::ExecutorError>>
  execute(corvane_gateway::NormalizedRequest request) override;

  CloudApiExecutor(CloudApiConfig config, std::shared_ptr<platform::http::Client> client);

 private:
  CloudApiConfig config_;
  std::shared_ptr<platform::http::Client> client_;
};

}  // namespace corvane_node::cloud_executor
