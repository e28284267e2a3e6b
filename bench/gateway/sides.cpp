#include "bench/gateway/sides.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <variant>

#include "bench/common/chat_stream.hpp"
#include "corvane_node/executor.hpp"
#include "platform/http/sse.hpp"

namespace bench::gateway {

namespace asio = boost::asio;
namespace json = boost::json;

// Streams one request; the first token is the first event carrying text, the count comes from
// the closing usage. `batch_events` is how many text events carry the first 16 ids; the
// engine server sends one per id (empty while a character is incomplete), the gateway's opening
// event carries the role and an empty text, so there only non-empty texts count.
asio::awaitable<Run> stream(platform::http::Client client, platform::http::Request request,
                            int batch_events) {
  const auto t0 = Clock::now();
  auto response = co_await client.send(std::move(request));
  if (!response || response->status() != 200) co_return Run{};
  platform::http::SseReader reader(std::move(*response));
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> batch;
  Clock::time_point last_text{};
  int text_events = 0;
  std::int64_t tokens = -1;
  double engine_token_us = 0.0;
  bool done = false;
  while (true) {
    auto event = co_await reader.next_event();
    if (!event || !*event) break;
    if ((*event)->data == "[DONE]") {
      done = true;
      continue;
    }
    boost::system::error_code ec;
    auto value = json::parse((*event)->data, ec);
    if (ec || !value.is_object()) co_return Run{};
    const auto& o = value.get_object();
    if (const auto* choices = o.if_contains("choices");
        choices != nullptr && choices->is_array() && !choices->get_array().empty()) {
      const auto& choice = choices->get_array().front().as_object();
      const json::value* text = choice.if_contains("text");
      if (const auto* delta = choice.if_contains("delta"); delta != nullptr && delta->is_object()) {
        text = delta->get_object().if_contains("content");
      }
      if (text != nullptr && text->is_string()) {
        const auto now = Clock::now();
        if (!first && !text->get_string().empty()) first = now;
        last_text = now;
        if ((batch_events > 1 || !text->get_string().empty()) && ++text_events == batch_events) {
          batch = now;
        }
      }
    }
    if (const auto* usage = o.if_contains("usage"); usage != nullptr && usage->is_object()) {
      tokens = usage->get_object().at("completion_tokens").to_number<std::int64_t>();
    }
    if (const auto* t = o.if_contains("timings"); t != nullptr && t->is_object()) {
      const auto& timings = t->get_object();
      const auto* n = timings.if_contains("predicted_n");
      const auto* ms = timings.if_contains("predicted_ms");
      if (n != nullptr && ms != nullptr && n->is_number() && ms->is_number()) {
        const double count = n->to_number<double>();
        if (count > 0) engine_token_us = 1000.0 * ms->to_number<double>() / count;
      }
    }
  }
  const auto end = Clock::now();
  if (!done || !first || tokens <= 0) co_return Run{};
  Run run{true, ms_since(t0, *first),
          static_cast<double>(tokens) / std::chrono::duration<double>(end - t0).count(), tokens,
          ms_since(t0, batch.value_or(last_text))};
  run.engine_token_us = engine_token_us;
  run.elapsed_ms = ms_since(t0, end);
  co_return run;
}

// The adapter's event stream alone, on the prompt's ids tokenized once ahead.
asio::awaitable<Run> adapter_stream(std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter,
                                    corvane_runtime::ModelHandle handle,
                                    std::vector<std::uint32_t> prompt) {
  corvane_runtime::SamplingParams greedy;
  greedy.temperature = 0.0F;
  const auto t0 = Clock::now();
  auto events =
      adapter->decode_stream_events(handle, prompt, greedy, kTokens, std::chrono::seconds(60));
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> batch;
  std::int64_t tokens = 0;
  while (auto item = co_await events->next()) {
    if (!*item) co_return Run{};
    if (std::holds_alternative<corvane_runtime::DecodeToken>(**item)) {
      const auto now = Clock::now();
      if (!first) first = now;
      if (++tokens == static_cast<std::int64_t>(corvane_node::executor::kBatchIds)) batch = now;
    }
  }
  const auto end = Clock::now();
  if (!first) co_return Run{};
  Run run{true, ms_since(t0, *first),
          static_cast<double>(tokens) / std::chrono::duration<double>(end - t0).count(), tokens,
          ms_since(t0, batch.value_or(end))};
  run.elapsed_ms = ms_since(t0, end);
  co_return run;
}

// The round trips to the engine the local executor makes before its stream and the direct stream
// does not (the prompt's tokenize and the load check), asked through the adapter on the run
// time, as the executor asks them; then, timed apart, the one it makes after the stream's last
// id (the last batch's detokenize, whose text ends the reply).
asio::awaitable<Run> executor_round_trips(std::shared_ptr<corvane_runtime::LlamaCppAdapter> adapter,
                                          std::string prompt, std::vector<std::uint32_t> batch) {
  const auto t0 = Clock::now();
  auto ids = co_await adapter->tokenize(prompt);
  if (!ids) co_return Run{};
  auto handle = co_await adapter->load(kProfile);
  if (!handle) co_return Run{};
  Run run;
  run.elapsed_ms = ms_since(t0, Clock::now());
  const auto t1 = Clock::now();
  auto text = co_await adapter->detokenize(batch);
  if (!text) co_return Run{};
  run.detokenize_ms = ms_since(t1, Clock::now());
  run.ok = true;
  co_return run;
}

// The executor's events alone: what the gateway reads, before any HTTP of its own.
asio::awaitable<Run> executor_stream(std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
                                     std::string profile) {
  corvane_gateway::NormalizedRequest request;
  request.request_id = "bench";
  request.model = std::move(profile);
  request.messages = {{"user", kContent}};
  request.temperature = 0.0F;
  request.max_tokens = kTokens;
  request.stream = true;
  const auto t0 = Clock::now();
  auto events = co_await executor->execute(std::move(request));
  if (!events) co_return Run{};
  std::optional<Clock::time_point> first;
  std::int64_t tokens = 0;
  bool done = false;
  while (auto event = co_await (*events)->next()) {
    if (const auto* t = std::get_if<corvane_gateway::TokenEvent>(&*event)) {
      if (!first && !t->text.empty()) first = Clock::now();
    } else if (const auto* u = std::get_if<corvane_gateway::UsageEvent>(&*event)) {
      tokens = u->completion_tokens;
    } else if (std::holds_alternative<corvane_gateway::DoneEvent>(*event)) {
      done = true;
    } else if (std::holds_alternative<corvane_gateway::ErrorEvent>(*event)) {
      co_return Run{};
    }
  }
  const auto end = Clock::now();
  if (!done || !first || tokens <= 0) co_return Run{};
  Run run{true, ms_since(t0, *first),
          static_cast<double>(tokens) / std::chrono::duration<double>(end - t0).count(), tokens,
          ms_since(t0, *first)};
  run.elapsed_ms = ms_since(t0, end);
  co_return run;
}

platform::http::Request direct_request(std::uint16_t port, const std::string& prompt) {
  auto r = platform::http::Request::post(fmt::format("http://127.0.0.1:{}/v1/completions", port));
  r.bearer(kKey);
  r.json(json::object{
      {"prompt", prompt}, {"max_tokens", kTokens}, {"temperature", 0.0}, {"stream", true}});
  return r;
}

platform::http::Request gateway_request(std::uint16_t port) {
  return bench::gateway_chat_request(port, kProfile, kContent, kTokens);
}

}  // namespace bench::gateway
