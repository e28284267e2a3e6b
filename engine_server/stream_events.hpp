// The events of a streamed completion, written as text: this runs once per token, between two
// steps of the model, so no JSON value is built for it.
#pragma once

#include <string>
#include <string_view>

#include "engine_server/engine.hpp"

namespace engine_server {

// One streamed token as its event, framed as one chunk of the chunked body.
class TokenEvents {
 public:
  // `tail` is the rest of the envelope after "choices", serialized, without its leading "{".
  explicit TokenEvents(std::string tail) : tail_(std::move(tail)) {}

  // The chunk for one token whose ready text is `text`; valid until the next call.
  std::string_view chunk(const GeneratedToken& t, std::string_view text, bool logprobs);
  // Any event text as one chunk; valid until the next call.
  std::string_view frame(std::string_view data);

 private:
  std::string tail_;
  std::string data_;
  std::string framed_;
};

}  // namespace engine_server
