/*
 * Turns the engine's JSON reply text into typed records and hands malformed input back as an error
 * value. The parse template opens one reader over the text, picks the read overload for the target
 * type, and accepts the result only if finish succeeds too. Each overload describes its fields in
 * a shape and gives read_record a callback that receives a field index and fills the matching
 * member. Nested records use further read calls on the same reader, whose position is the shared
 * state, so a callback must consume exactly its own value. Inner records are defined before the
 * outer ones that call them.
 */
#include "corvane_runtime/llama_cpp_records.hpp"

#include <array>
#include <limits>

#include "platform/json/text_reader.hpp"

namespace corvane_runtime::records {

namespace {

namespace pj = platform::json;
using R = pj::Result<void>;

// Moves a read value into its slot, or passes the error on and leaves the slot as it was. It lets
// a callback finish a one-value field in a single return.
template <class T>
R assign(pj::Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

R read_u32(pj::TextReader& r, std::uint32_t& out) {
  // The limit passed here is 4294967295, so a value that comes back fits the narrower type and the
  // cast below loses nothing.
  auto v = r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  out = static_cast<std::uint32_t>(*v);
  return {};
}
R read_u64(pj::TextReader& r, std::uint64_t& out) {
  return assign(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"), out);
}

// Runs element once per array item. The callback takes no argument, so it must both make room for
// the item and read it from the captured reader.
template <class F>
R read_vec(pj::TextReader& r, F element) {
  return r.read_sequence([&]() -> R { return element(); });
}

// A member where null counts as absent.
template <class T, class F>
R read_nullable(pj::TextReader& r, std::optional<T>& out, F inner) {
  // This has three outcomes: a read error, a null, or some other value that is still waiting to be
  // read by inner.
  auto is_null = r.read_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  // The value is built in a local first, so if inner fails, out keeps its earlier content instead
  // of a half-read one.
  T value{};
  if (auto e = inner(value); !e) return e;
  out = std::move(value);
  return {};
}

// Field i of a shape is bit i of its mask, so bit(0) | bit(1) is 3. The constant is 64 bits wide,
// and i must stay below 64.
constexpr std::uint64_t bit(int i) {
  return std::uint64_t{1} << i;
}

R read(pj::TextReader& r, LogprobEntry& out) {
  // The order matters: the callback's index f is a position in this array, so moving a name means
  // changing the branches below as well.
  static constexpr std::array<std::string_view, 2> kFields = {"id", "bytes"};
  // In each shape here the last number equals the count of fields left out of the mask. This one
  // has two fields and two mask bits, giving 0; keep the two in step when adding a field. Being
  // static, the shape is built once, on the first call.
  static const pj::RecordShape kShape{"struct LogprobEntry", "struct LogprobEntry with 2 elements",
                                      kFields, bit(0) | bit(1), 0};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    if (f == 0) {
      return read_nullable(r, out.id, [&](std::uint32_t& v) { return read_u32(r, v); });
    }
    // A null leaves bytes without a value, while an empty array gives a present but empty vector.
    // An array such as [72, 105] becomes those two bytes.
    return read_nullable(r, out.bytes, [&](std::vector<std::uint8_t>& v) {
      return read_vec(r, [&]() -> R {
        // The limit of 255 keeps each number within one byte, so the cast below cannot cut it
        // short.
        auto b = r.read_unsigned(255, "u8");
        if (!b) return std::unexpected(std::move(b.error()));
        v.push_back(static_cast<std::uint8_t>(*b));
        return {};
      });
    });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, ChoiceLogprobs& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"content"};
  static const pj::RecordShape kShape{"struct ChoiceLogprobs",
                                      "struct ChoiceLogprobs with 1 element", kFields, bit(0), 0};
  auto seen = r.read_record(kShape, [&](std::size_t) -> R {
    // The entry is appended first and then filled in place. If its read fails, the partial entry
    // stays in content, but the error travels up and the whole record is dropped.
    return read_vec(r, [&]() -> R { return read(r, out.content.emplace_back()); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, Choice& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"text", "logprobs"};
  // Only logprobs is in the mask, so one field of the two is left over and the last number is 1.
  static const pj::RecordShape kShape{"struct Choice", "struct Choice with 2 elements", kFields,
                                      bit(1), 1};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    if (f == 0) return assign(r.read_string(), out.text);
    return read_nullable(r, out.logprobs, [&](ChoiceLogprobs& v) { return read(r, v); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, Usage& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"prompt_tokens", "completion_tokens"};
  static const pj::RecordShape kShape{"struct Usage", "struct Usage with 2 elements", kFields,
                                      bit(0) | bit(1), 0};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    // Both counts go straight to read_u64 with no null handling, unlike the usage member that
    // holds this record, which may itself be null.
    return read_u64(r, f == 0 ? out.prompt_tokens : out.completion_tokens);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, TokenizeResponse& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"tokens"};
  static const pj::RecordShape kShape{"struct TokenizeResponse",
                                      "struct TokenizeResponse with 1 element", kFields, 0, 1};
  auto seen = r.read_record(kShape, [&](std::size_t) -> R {
    // Token ids are limited to 32 bits, the same width the adapter's tokenize returns.
    return read_vec(r, [&]() -> R { return read_u32(r, out.tokens.emplace_back()); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, DetokenizeResponse& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"content"};
  static const pj::RecordShape kShape{"struct DetokenizeResponse",
                                      "struct DetokenizeResponse with 1 element", kFields, 0, 1};
  auto seen =
      r.read_record(kShape, [&](std::size_t) -> R { return assign(r.read_string(), out.content); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, ModelsResponse& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"data"};
  static const pj::RecordShape kShape{"struct ModelsResponse",
                                      "struct ModelsResponse with 1 element", kFields, bit(0), 0};
  auto seen = r.read_record(kShape, [&](std::size_t) -> R {
    // Each entry is kept as a generic JSON value, so its inner structure is not checked here and
    // is left to whoever reads data.
    return read_vec(r, [&]() -> R { return assign(r.read_value(), out.data.emplace_back()); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, CompletionsResponse& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"choices", "usage"};
  static const pj::RecordShape kShape{"struct CompletionsResponse",
                                      "struct CompletionsResponse with 2 elements", kFields, bit(1),
                                      1};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    if (f == 0) {
      return read_vec(r, [&]() -> R { return read(r, out.choices.emplace_back()); });
    }
    // A null usage gives an empty optional rather than a Usage with zero counts, so the two cases
    // stay distinct.
    return read_nullable(r, out.usage, [&](Usage& v) { return read(r, v); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, StreamTimings& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"prompt_n", "prompt_ms",
                                                              "predicted_n", "predicted_ms"};
  static const pj::RecordShape kShape{"struct StreamTimings",
                                      "struct StreamTimings with 4 elements", kFields,
                                      bit(0) | bit(1) | bit(2) | bit(3), 0};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    // For a plain, non-optional slot: null returns success without touching it, so the member
    // keeps the value it had when the record was created. The caller cannot tell that apart from
    // the same number sent by the engine.
    auto number = [&](auto& slot, auto read_one) -> R {
      auto is_null = r.read_null();
      if (!is_null) return std::unexpected(std::move(is_null.error()));
      if (*is_null) return {};
      return read_one(slot);
    };
    auto dbl = [&](double& v) { return assign(r.read_double(), v); };
    switch (f) {
      case 0:
        return number(out.prompt_n, [&](std::uint64_t& v) { return read_u64(r, v); });
      case 1:
        return number(out.prompt_ms, dbl);
      case 2:
        return number(out.predicted_n, [&](std::uint64_t& v) { return read_u64(r, v); });
      // Index 3, predicted_ms, is the one timing stored as an optional, so here a null stays
      // visible as no value.
      default:
        return read_nullable(r, out.predicted_ms, dbl);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, StreamChoice& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"text", "logprobs", "finish_reason"};
  static const pj::RecordShape kShape{"struct StreamChoice", "struct StreamChoice with 3 elements",
                                      kFields, bit(0) | bit(1) | bit(2), 0};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    if (f == 0) return assign(r.read_string(), out.text);
    if (f == 1)
      return read_nullable(r, out.logprobs, [&](ChoiceLogprobs& v) { return read(r, v); });
    // The optional separates a null reason from an empty string, which would still count as a
    // value.
    return read_nullable(r, out.finish_reason,
                         [&](std::string& v) { return assign(r.read_string(), v); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

R read(pj::TextReader& r, StreamChunk& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"choices", "timings", "error"};
  static const pj::RecordShape kShape{"struct StreamChunk", "struct StreamChunk with 3 elements",
                                      kFields, bit(0) | bit(1) | bit(2), 0};
  auto seen = r.read_record(kShape, [&](std::size_t f) -> R {
    if (f == 0) {
      return read_vec(r, [&]() -> R { return read(r, out.choices.emplace_back()); });
    }
    if (f == 1) return read_nullable(r, out.timings, [&](StreamTimings& v) { return read(r, v); });
    // The error is kept as a generic JSON value, so a string and an object are both accepted. A
    // null leaves the optional empty instead of holding a JSON null.
    return read_nullable(r, out.error,
                         [&](boost::json::value& v) { return assign(r.read_value(), v); });
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

}  // namespace

// On failure the local record is discarded with anything already filled in, so callers get either
// a complete record or an error.
template <class T>
std::expected<T, platform::json::Error> parse(std::string_view text) {
  pj::TextReader r(text);
  T out{};
  R result = read(r, out);
  // Runs only after a successful read, so an earlier error is not overwritten. It lets the reader
  // object to what remains once the record has ended.
  if (result) result = r.finish();
  if (!result) return std::unexpected(std::move(result.error()));
  return out;
}

// The template body lives in this source file, so other files can link only to the types
// instantiated here. A new reply type needs its own read overload above parse and a line in this
// list; the nested records need no line because parse is not called on them directly.
template std::expected<TokenizeResponse, platform::json::Error> parse(std::string_view);
template std::expected<DetokenizeResponse, platform::json::Error> parse(std::string_view);
template std::expected<ModelsResponse, platform::json::Error> parse(std::string_view);
template std::expected<CompletionsResponse, platform::json::Error> parse(std::string_view);
template std::expected<StreamChunk, platform::json::Error> parse(std::string_view);

}  // namespace corvane_runtime::records
