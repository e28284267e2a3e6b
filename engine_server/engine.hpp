// The inference core of the engine server: one model, one context, one sequence, on the engine
// libraries of the bundle directory loaded at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_runtime/capi/ffi.hpp"
#include "corvane_runtime/runtime.hpp"
#include "engine_server/error.hpp"

namespace engine_server {

using Token = std::int32_t;

struct EngineOptions {
  std::filesystem::path bundle_dir;
  std::filesystem::path model;
  std::uint32_t n_ctx = 4096;
  std::int32_t threads = 4;
};

// A refusal with its HTTP status and string code.
struct Failure {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
};

struct GenerateRequest {
  std::vector<Token> prompt;
  // Absent: until the context is full.
  std::optional<std::uint32_t> max_tokens;
  bool cache_prompt = true;
  bool greedy = true;
  corvane_runtime::SamplingParams sampling;
  bool logprobs = false;
};

struct GeneratedToken {
  Token id = 0;
  std::string text;   // the piece as printed (control tokens print nothing)
  std::string bytes;  // the piece with control tokens spelled out
  double logprob = 0.0;
};

enum class StopReason { EndOfGeneration, Length, Cancelled, ClientGone };

struct GenerateResult {
  StopReason stop = StopReason::Length;
  std::uint64_t prompt_tokens = 0;  // the whole prompt
  std::uint64_t prompt_n = 0;       // prompt tokens evaluated (the rest came from the cache)
  double prompt_ms = 0.0;
  std::uint64_t predicted_n = 0;
  double predicted_ms = 0.0;
};

class Engine {
 public:
  // Loads the libraries, checks the record layouts this program was written against, loads the
  // model and creates the context. A failed load carries the library's own error lines.
  static std::expected<std::unique_ptr<Engine>, StartError> open(const EngineOptions& options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Special tokens are parsed; no start token is added unless asked for.
  std::vector<Token> tokenize(std::string_view text, bool add_special) const;
  // Raw bytes of the pieces, control tokens spelled out; may hold partial UTF-8.
  std::string detokenize(std::span<const Token> tokens) const;
  [[nodiscard]] bool valid(Token t) const { return t >= 0 && t < n_vocab_; }
  [[nodiscard]] std::int32_t n_vocab() const { return n_vocab_; }
  [[nodiscard]] std::uint32_t n_ctx() const { return n_ctx_; }
  [[nodiscard]] const std::string& model_name() const { return model_name_; }

  // Runs one generation; completions are served one at a time. `on_token` returns false when the
  // token could not be delivered; `stop_requested` is asked before each token.
  std::expected<GenerateResult, Failure> generate(
      const GenerateRequest& request, const std::function<bool(const GeneratedToken&)>& on_token,
      const std::function<std::optional<StopReason>()>& stop_requested);

 private:
  Engine() = default;
  std::string piece(Token t, bool special) const;
  void piece_into(std::string& out, Token t, bool special) const;
  // log P(t) under the softmax of `logits`; `top` is their largest element when already known.
  double log_softmax_at(const float* logits, const float* top, Token t) const;
  bool decode(std::span<const Token> tokens, std::size_t first_pos, bool want_last_logits);

  std::shared_ptr<corvane_runtime::capi::ffi::LlamaLib> lib_;
  std::optional<corvane_runtime::capi::ffi::ModelPtr> model_;
  std::optional<corvane_runtime::capi::ffi::ContextPtr> ctx_;
  std::optional<corvane_runtime::capi::ffi::PooledBatch> batch_;
  const corvane_runtime::capi::ffi::LlamaVocab* vocab_ = nullptr;
  std::int32_t n_vocab_ = 0;
  std::uint32_t n_ctx_ = 0;
  std::uint32_t n_batch_ = 0;
  std::string model_name_;

  std::mutex run_mutex_;       // one generation at a time
  std::vector<Token> cached_;  // tokens whose keys and values the context holds, from position 0
};

}  // namespace engine_server
