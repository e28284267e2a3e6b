/*
 * Turns the JSON text of a chat-completions request into a normalized request, or into a refusal
 * with status 400. normalize drives it: read_body parses the text into a plain struct, then the
 * messages are checked, then out-of-range numbers are pulled into range instead of being refused.
 * Each such change is noted in a list, in check order, and that one list feeds both the audit line
 * and the clamped header value. Parse errors travel up as Result values, and normalize turns them
 * into the refusal message.
 */
#include "corvane_gateway/request.hpp"

#include <fmt/format.h>

#include <array>

#include "corvane_gateway/audit.hpp"
#include "corvane_gateway/texts.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_gateway::http {
namespace {

namespace pj = platform::json;
using pj::Result;

// Holds the body as parsed, before defaults and clamps. An empty optional means the key was absent
// or null; normalize then applies a default and notes no clamp.
struct ChatCompletionsBody {
  std::string model;
  std::vector<NormalizedMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> deadline_ms;
};

// The position of a name here is the index that read_record hands to the switch in read_body, so
// both must change together, as must the bit mask in kBodyShape.
constexpr std::array<std::string_view, 9> kBodyFields = {"model",  "messages", "temperature",
                                                         "top_p",  "top_k",    "max_tokens",
                                                         "stream", "seed",     "deadline_ms"};
constexpr std::array<std::string_view, 2> kMessageFields = {"role", "content"};

// Bit i of the mask marks field i as one that may be missing. Bits 2 to 8 are set and bits 0 and 1
// are clear, so only `model` and `messages` are required.
const pj::RecordShape kBodyShape{texts::kShapeBody, texts::kShapeBodyArray, kBodyFields,
                                 0b1'1111'1100,     std::nullopt,           false};
const pj::RecordShape kMessageShape{
    texts::kShapeMessage, texts::kShapeMessageArray, kMessageFields, 0, std::nullopt, false};

// Null has to be tried first, because the typed readers expect a value. The cast narrows what
// `read` returns: the u32 reader is already bounded by UINT32_MAX, while doubles lose precision on
// becoming float.
template <typename T, typename Read>
Result<void> optional_into(pj::TextReader& r, std::optional<T>& out, Read read) {
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  auto v = read();
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

template <typename T>
Result<void> store(T& out, Result<T> v) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Index 0 is the role and index 1 the content, as in kMessageFields. The mask of 0 makes both
// required.
Result<NormalizedMessage> read_message(pj::TextReader& r) {
  NormalizedMessage m;
  auto seen = r.read_record(kMessageShape, [&](std::size_t i) -> Result<void> {
    return i == 0 ? store(m.role, r.read_string()) : store(m.content, r.read_string());
  });
  if (!seen) return std::unexpected(seen.error());
  return m;
}

Result<ChatCompletionsBody> read_body(std::string_view text) {
  pj::TextReader r(text);
  ChatCompletionsBody b;
  const auto u32 = [&] { return r.read_unsigned(UINT32_MAX, "u32"); };
  const auto f32 = [&] { return r.read_double(); };
  auto seen = r.read_record(kBodyShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store(b.model, r.read_string());
      case 1:
        return r.read_sequence([&]() -> Result<void> {
          auto m = read_message(r);
          if (!m) return std::unexpected(m.error());
          b.messages.push_back(std::move(*m));
          return {};
        });
      case 2:
        return optional_into(r, b.temperature, f32);
      case 3:
        return optional_into(r, b.top_p, f32);
      case 4:
        return optional_into(r, b.top_k, u32);
      case 5:
        return optional_into(r, b.max_tokens, u32);
      case 6:
        return optional_into(r, b.stream, [&] { return r.read_bool(); });
      case 7:
        return optional_into(r, b.seed, [&] { return r.read_unsigned(UINT64_MAX, "u64"); });
      default:
        return optional_into(r, b.deadline_ms, u32);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // The record can be complete while text still follows it; finish turns a body such as `{...} {}`
  // into an error, though trailing whitespace passes.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return b;
}

// `pair` formats one clamp's field and value.
std::string join_clamps(const std::vector<AppliedClamp>& clamps,
                        fmt::format_string<const std::string&, const std::string&> pair,
                        std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < clamps.size(); ++i) {
    if (i > 0) out += sep;
    out += fmt::format(pair, clamps[i].field, clamps[i].value);
  }
  return out;
}

// A role goes into the chat template verbatim: anything that could end its line or open a turn
// of its own is refused.
bool plain_role(std::string_view role) {
  // The limit is inclusive and counts bytes: 32 pass, 33 do not. An empty role passes too.
  if (role.size() > texts::kRoleLimit) return false;
  for (const char c : role) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast keeps non-ASCII roles from being refused as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return role.find("<|") == std::string_view::npos && role.find("|>") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> clamped_header_value(const std::vector<AppliedClamp>& clamps) {
  if (clamps.empty()) return std::nullopt;
  auto value = join_clamps(clamps, texts::kClampPair, texts::kClampSeparator);
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the one control byte let through. A single bad byte drops the whole value, so a
    // header is never built from part of the list.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return std::nullopt;
  }
  return value;
}

std::expected<Normalized, Refusal> normalize(std::string_view body, const ProfileProvider& profiles,
                                             std::string request_id) {
  // The checks below run from here in a fixed order, and the first failure decides the refusal.
  // They come before the request id is drawn, so a refused body gets none.
  auto read = read_body(body);
  if (!read) {
    return std::unexpected(
        Refusal{400, std::string(texts::kInvalidBody),
                fmt::format(texts::kInvalidBodyMessage, read.error().to_string())});
  }
  auto& b = *read;
  if (b.messages.empty()) {
    return std::unexpected(
        Refusal{400, std::string(texts::kInvalidBody), std::string(texts::kEmptyMessages)});
  }
  for (std::size_t i = 0; i < b.messages.size(); ++i) {
    if (!plain_role(b.messages[i].role)) {
      return std::unexpected(
          Refusal{400, std::string(texts::kInvalidBody), fmt::format(texts::kBadRole, i)});
    }
  }
  // Sums the content bytes of all messages, leaving roles out. A total of exactly 32768 passes.
  std::size_t prompt_bytes = 0;
  for (const auto& m : b.messages) prompt_bytes += m.content.size();
  if (prompt_bytes > texts::kPromptLimit) {
    audit::record(fmt::format(texts::kAuditPromptTooLarge, prompt_bytes));
    return std::unexpected(Refusal{400, std::string(texts::kPayloadTooLarge),
                                   fmt::format(texts::kPromptTooLarge, prompt_bytes)});
  }

  std::vector<AppliedClamp> clamps;
  std::uint32_t deadline_ms = b.deadline_ms.value_or(120000);
  if (deadline_ms < 1000) {
    deadline_ms = 1000;
    clamps.push_back(AppliedClamp::make("deadline_ms", deadline_ms));
  } else if (deadline_ms > 120000) {
    deadline_ms = 120000;
    clamps.push_back(AppliedClamp::make("deadline_ms", deadline_ms));
  }

  // A model that is not listed is not refused here; it keeps the default cap of 2048.
  std::uint32_t cap = texts::kDefaultCap;
  for (const auto& info : profiles.list()) {
    if (info.id == b.model) {
      cap = info.max_tokens;
      break;
    }
  }
  std::uint32_t max_tokens = b.max_tokens.value_or(cap);
  // Only a value the client asked for can be clamped. With a cap of 64, leaving the key out gives
  // 64 and no clamp, while asking for 5000 gives 64 and a clamp.
  if (b.max_tokens) {
    if (max_tokens == 0) {
      max_tokens = 1;
      clamps.push_back(AppliedClamp::make("max_tokens", std::int32_t{1}));
    } else if (max_tokens > cap) {
      max_tokens = cap;
      clamps.push_back(AppliedClamp::make("max_tokens", cap));
    }
  }

  float temperature = b.temperature.value_or(1.0F);
  if (temperature < 0.0F) {
    temperature = 0.0F;
    clamps.push_back(AppliedClamp::make("temperature", std::int32_t{0}));
  } else if (temperature > 2.0F) {
    temperature = 2.0F;
    clamps.push_back(AppliedClamp::make("temperature", temperature));
  }

  float top_p = b.top_p.value_or(1.0F);
  // Zero is outside the range and becomes 1, not a small positive number. The negated form also
  // catches NaN, which fails both comparisons.
  if (!(top_p > 0.0F && top_p <= 1.0F)) {
    top_p = 1.0F;
    clamps.push_back(AppliedClamp::make("top_p", std::int32_t{1}));
  }

  std::uint32_t top_k = b.top_k.value_or(40);
  if (top_k == 0) {
    top_k = 1;
    clamps.push_back(AppliedClamp::make("top_k", top_k));
  } else if (top_k > 200) {
    top_k = 200;
    clamps.push_back(AppliedClamp::make("top_k", top_k));
  }

  if (request_id.empty()) request_id = platform::codec::uuid_v4();
  Normalized out;
  out.prompt_bytes = prompt_bytes;
  auto& req = out.request;
  req.request_id = std::move(request_id);
  req.model = std::move(b.model);
  req.messages = std::move(b.messages);
  req.temperature = temperature;
  req.top_p = top_p;
  req.top_k = top_k;
  req.max_tokens = max_tokens;
  req.deadline_ms = deadline_ms;
  req.seed = b.seed;
  req.stream = b.stream.value_or(false);

  // Reads the id and model from `req`, since the originals have been moved from. `clamps` must
  // stay in place until both audit lines are written.
  audit::record(fmt::format(texts::kAuditNormalized, req.request_id, audit::value(req.model),
                            req.messages.size(), prompt_bytes, max_tokens, deadline_ms,
                            clamps.size()));
  if (!clamps.empty()) {
    audit::record(
        fmt::format(texts::kAuditClamped, req.request_id,
                    join_clamps(clamps, texts::kAuditClampPair, texts::kAuditClampSeparator)));
  }
  out.clamps = std::move(clamps);
  return out;
}

}  // namespace corvane_gateway::http
