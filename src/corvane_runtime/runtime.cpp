/*
 * Builds and checks the engine interface's values. KvCommitment::make serialises a token range to
 * bytes and hashes it, api_error turns an engine reply into an error that carries the reply, and
 * RuntimeDescriptor::make returns either a descriptor or the first rule its input breaks.
 */
#include "corvane_runtime/runtime.hpp"

#include <cmath>
#include <ostream>

#include "corvane_runtime/digest.hpp"
#include "corvane_runtime/texts.hpp"
#include "platform/json/quote.hpp"

namespace corvane_runtime {

std::string TaskId::to_string() const {
  return fmt::format(texts::kTaskId, value);
}

bool SamplingParams::is_default() const {
  return temperature == 1.0F && top_p == 1.0F && top_k == 40 && !seed.has_value();
}

KvCommitment KvCommitment::make(std::uint32_t start, std::span<const std::uint32_t> tokens) {
  const auto end = static_cast<std::uint32_t>(start + static_cast<std::uint32_t>(tokens.size()));
  std::vector<std::uint8_t> input;
  input.reserve(8 + 4 * tokens.size());
  auto put = [&input](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
      // The lowest byte goes first whatever the host's byte order, so equal ranges hash alike on
      // every machine: 42 becomes 2a 00 00 00.
      input.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  put(start);
  put(end);
  for (auto t : tokens) {
    put(t);
  }
  return KvCommitment{digest::sha256_hex(input), start, end};
}

RuntimeError api_error(ApiReply reply) {
  // The make call is evaluated before the argument of with_cause, so the reply's fields are read
  // before the reply is moved from.
  return RuntimeError::make<RuntimeError::Kind::Api>(reply.status, reply.code, reply.message)
      .with_cause(std::move(reply));
}

std::expected<RuntimeDescriptor, RuntimeError> RuntimeDescriptor::make(std::string engine,
                                                                       std::string version,
                                                                       std::string build_hash) {
  if (version.empty()) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::InvalidDescriptor>(
        std::string(texts::kVersionEmpty)));
  }
  bool ok = build_hash.size() == 64;
  // Uppercase digits fail too, so one hash has only one accepted spelling.
  for (char c : build_hash) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) {
    return std::unexpected(RuntimeError::make<RuntimeError::Kind::InvalidDescriptor>(
        fmt::format(texts::kBuildHashShape, platform::json::debug_quote(build_hash))));
  }
  return RuntimeDescriptor{std::move(engine), std::move(version), std::move(build_hash)};
}

}  // namespace corvane_runtime
