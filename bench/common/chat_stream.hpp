/*
 * Sends one streamed chat request and turns the server-sent events of the reply into a StreamRun.
 * gateway_chat_request builds the request, and through_gateway starts the clock, sends it and
 * reads events until the stream ends. The first non-empty text sets the time to first token, and
 * the usage object supplies the token count. A run without both is returned as failed, so callers
 * must check ok before using the numbers.
 */
#pragma once
// One streamed chat completion through a loopback gateway, timed as a stock client sees it: the
// first event with text and the rate over the whole reply, with the usage's token count.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/stats.hpp"
#include "platform/http/client.hpp"
#include "platform/http/sse.hpp"

namespace bench {

// The numbers stay zero unless ok is true, so a failed run must be left out of a median.
struct StreamRun {
  bool ok = false;
  double ttft_ms = 0.0;
  double tokens_per_s = 0.0;
  std::uint32_t tokens = 0;
};

// Keeps the fraction: 1,500 microseconds give 1.5, where a cast to whole milliseconds would give
// 1.
inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A streamed greedy chat request of one user message to the gateway on `port`.
inline platform::http::Request gateway_chat_request(std::uint16_t port, const std::string& profile,
                                                    const std::string& content,
                                                    std::uint32_t max_tokens) {
  namespace json = boost::json;
  auto r =
      platform::http::Request::post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", port));
  r.json(
      json::object{{"model", profile},
                   {"messages", json::array{json::object{{"role", "user"}, {"content", content}}}},
                   {"max_tokens", max_tokens},
                   {"temperature", 0.0},
                   {"stream", true}});
  return r;
}

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions.
inline boost::asio::awaitable<StreamRun> through_gateway(platform::http::Client client,
                                                         std::uint16_t port, std::string profile,
                                                         std::string content,
                                                         std::uint32_t max_tokens) {
  namespace json = boost::json;
  using Clock = std::chrono::steady_clock;
  auto r = gateway_chat_request(port, profile, content, max_tokens);
  // Started after the request is built, so the times cover sending and waiting but not making the
  // JSON.
  const auto t0 = Clock::now();
  auto response = co_await client.send(std::move(r));
  if (!response || response->status() != 200) co_return StreamRun{};
  platform::http::SseReader reader(std::move(*response));
  std::optional<Clock::time_point> first;
  std::uint32_t tokens = 0;
  for (;;) {
    auto event = co_await reader.next_event();
    // A read error, the end of the stream and [DONE] all leave the loop; the check after it
    // decides whether the run counts.
    if (!event || !*event || (*event)->data == "[DONE]") break;
    boost::system::error_code ec;
    auto v = json::parse((*event)->data, ec);
    if (ec || !v.is_object()) co_return StreamRun{};
    const auto& o = v.get_object();
    // The list may be empty, for example in a chunk that carries only usage, and front() needs an
    // element.
    if (const auto* choices = o.if_contains("choices"); choices && !choices->as_array().empty()) {
      const auto& delta = choices->as_array().front().as_object().at("delta").as_object();
      // Deltas with only a role or with empty text do not count as the first token.
      if (const auto* text = delta.if_contains("content");
          !first && text && text->is_string() && !text->get_string().empty())
        first = Clock::now();
    }
    if (const auto* usage = o.if_contains("usage"); usage && usage->is_object())
      tokens = static_cast<std::uint32_t>(
          usage->as_object().at("completion_tokens").to_number<std::int64_t>());
  }
  const auto end = Clock::now();
  if (!first || tokens == 0) co_return StreamRun{};
  // The rate includes the wait for the first token: 100 tokens in 2 s give 50 per second, even if
  // the first came after 0.5 s.
  co_return StreamRun{true, ms(*first - t0),
                      tokens / std::chrono::duration<double>(end - t0).count(), tokens};
}

}  // namespace bench
