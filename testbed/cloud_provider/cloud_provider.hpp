#pragma once
// Stand-in for a cloud chat provider: POST {prefix}/chat/completions answers with a streamed
// reply of "chat.completion.chunk" events and a usage event, or misbehaves on demand.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbed::cloud_provider {

struct ProviderOptions {
  std::uint16_t status = 200;  // another status is answered with a short JSON error
  std::vector<std::string> tokens = {"Hel", "lo"};
  std::string finish_reason = "stop";
  bool usage = true;  // a last chunk with "usage" before [DONE]
  std::uint32_t prompt_tokens = 7;
  bool crlf = false;                       // lines end in "\r\n" instead of "\n"
  bool send_done = true;                   // end with "data: [DONE]"
  std::optional<std::size_t> stall_after;  // stop after this many events and stay open
  std::optional<std::string> raw_body;     // sent as the whole body instead of the events
  // Sent instead of the events, one write each, with `piece_gap` before every write but the
  // first.
  std::vector<std::string> raw_pieces;
  std::chrono::milliseconds piece_gap{0};
  // One token event after another, `piece_gap` apart, until the client goes away.
  bool endless = false;
};

struct SeenRequest {
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

class CloudProvider {
 public:
  CloudProvider(boost::asio::any_io_executor executor, ProviderOptions options = {},
                std::uint16_t port = 0);
  ~CloudProvider();
  CloudProvider(const CloudProvider&) = delete;
  CloudProvider& operator=(const CloudProvider&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  void set_options(ProviderOptions options);
  std::vector<SeenRequest> requests() const;
  // Streamed replies whose client went away before their end.
  std::size_t replies_cut() const;
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testbed::cloud_provider
