// The engine server's reply records, read strictly from the reply text.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_runtime/llama_cpp.hpp"
#include "platform/json/error.hpp"

namespace corvane_runtime::records {

struct TokenizeResponse {
  std::vector<std::uint32_t> tokens;
};
struct DetokenizeResponse {
  std::string content;
};
struct ModelsResponse {
  std::vector<boost::json::value> data;
};
struct ChoiceLogprobs {
  std::vector<LogprobEntry> content;
};
struct Choice {
  std::string text;
  std::optional<ChoiceLogprobs> logprobs;
};
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
struct CompletionsResponse {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

struct StreamTimings {
  std::uint64_t prompt_n = 0;
  double prompt_ms = 0.0;
  std::uint64_t predicted_n = 0;
  std::optional<double> predicted_ms;
};
struct StreamChoice {
  std::string text;
  std::optional<ChoiceLogprobs> logprobs;
  std::optional<std::string> finish_reason;
};
struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<StreamTimings> timings;
  std::optional<boost::json::value> error;
};

// One JSON text holding the record and nothing but whitespace after it; the error is the
// reader's, with its position.
template <class T>
std::expected<T, platform::json::Error> parse(std::string_view text);

}  // namespace corvane_runtime::records
