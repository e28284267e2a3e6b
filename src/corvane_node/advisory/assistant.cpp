/*
 * Stands between the assistant plane and the page that shows its answers. Plane::spawn turns a
 * gateway's address text into an endpoint and wraps the plane; Plane::run turns the node's facts
 * into typed context fields, runs one turn and reduces the result to a PanelOutcome, which
 * panel_answer writes as JSON. static_answer builds the help-only answer and needs no plane. run
 * and reset take the same lock, so a reset never falls inside a turn. Failures travel as the words
 * of gap_word.
 */
#include "corvane_node/advisory/assistant.hpp"

#include <fmt/core.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <limits>

#include "corvane_node/advisory/help.hpp"
#include "corvane_node/advisory/texts.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_node::advisory {

namespace json = boost::json;

namespace {

// Later model rows are left out of the context, so the order of model_rows decides which ones the
// assistant sees.
constexpr std::size_t kMaxRows = 8;
constexpr std::size_t kReplyChars = 4000;

// "127.0.0.1:11435" or "[::1]:11435".
std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(std::string_view text) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:11435" gives "[::1]" and "11435",
  // and the brackets are then removed because make_address takes the bare address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view digits = text.substr(colon + 1);
  // Five digits reach at most 99999, so the sum below cannot overflow, and "70000" is left for the
  // range check to refuse. Port 0 is accepted.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Null both when `row` is not an object and when the key is absent, so callers need one check. The
// pointer refers into `row` and lives no longer than it.
const json::value* member(const json::value& row, std::string_view key) {
  const auto* o = row.if_object();
  return o ? o->if_contains(key) : nullptr;
}
std::string text_or_empty(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> int64_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Boost.JSON can hold an integer as unsigned; one up to 9223372036854775807 still converts, and
  // a larger one gives no value rather than a negative number.
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// A missing or wrongly typed member never rejects the row: texts become empty and sizes 0, while
// `fit` and `recommended` keep the defaults of ContextPickerRow. The peer count stays optional, so
// "not reported" remains distinct from 0.
ContextPickerRow picker_row(const json::value& row) {
  ContextPickerRow r;
  r.display_name = text_or_empty(member(row, "display_name"));
  r.quant_method = text_or_empty(member(row, "quant_method"));
  r.quant_bits = int64_of(member(row, "quant_bits")).value_or(0);
  if (const json::value* hw = member(row, "hw")) {
    r.download_mb = int64_of(member(*hw, "download_mb")).value_or(0);
    r.ram_mb_est = int64_of(member(*hw, "ram_mb_est")).value_or(0);
  }
  if (const json::value* fit = member(row, "fit"); fit && fit->is_string())
    r.fit = std::string(fit->get_string());
  if (const json::value* rec = member(row, "recommended"); rec && rec->is_bool())
    r.recommended = rec->get_bool();
  r.census_peers = int64_of(member(row, "peers"));
  return r;
}

// Values above the signed maximum are held at it, where a plain cast would turn them negative.
std::int64_t clamp_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Fields come out in a fixed order. A fact that is not known leaves its field out instead of
// sending a blank, but picker.rows is pushed even when there are no rows.
std::vector<ContextField> build_context(const PlaneFacts& f) {
  std::vector<ContextField> out;
  auto push = [&](std::string_view key, ContextValue value) {
    out.push_back({std::string(key), std::move(value)});
  };
  auto word = [&](std::string_view key, std::string_view vocabulary,
                  const std::optional<std::string>& w) {
    if (w) push(key, ContextValue::enumerated(std::string(vocabulary), *w));
  };
  push("hw.logical_cpus", ContextValue::integer(f.hardware.cpu_cores));
  push("hw.total_ram_mb", ContextValue::integer(clamp_i64(f.hardware.ram_mb)));
  if (f.hardware.gpu) {
    push("hw.gpu.name", ContextValue::gpu_name(f.hardware.gpu->name));
    push("hw.gpu.vram_mb", ContextValue::integer(clamp_i64(f.hardware.gpu->vram_mb)));
  }
  std::vector<ContextPickerRow> rows;
  for (std::size_t i = 0; i < f.model_rows.size() && i < kMaxRows; ++i)
    rows.push_back(picker_row(f.model_rows[i]));
  push("picker.rows", ContextValue::picker_rows(std::move(rows)));
  if (f.family) {
    push("family.state", ContextValue::enumerated("family_state", f.family->state));
    word("family.off_reason", "family_off_reason", f.family->reason);
  }
  word("family.engage_last", "family_engage_label", f.engage_last);
  word("family.governor_verdict", "governor_verdict", f.governor_verdict);
  word("family.probe_verdict", "family_probe_verdict", f.probe_verdict);
  push("hosting.on", ContextValue::boolean(f.hosting_on));
  push("hosting.listener",
       ContextValue::enumerated("hosting_listener_state", f.listener_bound ? "bound" : "none"));
  word("serving.backend", "engine_backend", f.serving_backend);
  word("capacity.class", "capacity_class", f.capacity_class);
  push("app.version", ContextValue::version(f.app_version));
  push("app.os", ContextValue::enumerated("os_platform", std::string(texts::kOsWord)));
  return out;
}

// The limit counts characters, not bytes, so the cut falls between characters even in multi-byte
// text. The kReplyCut mark is added after the cut, which makes a shortened reply longer than
// kReplyChars by that mark.
std::string shorten_reply(std::string reply) {
  if (platform::codec::utf8::count_chars(reply) <= kReplyChars) return reply;
  reply.resize(platform::codec::utf8::prefix_bytes(reply, kReplyChars));
  reply += texts::kReplyCut;
  return reply;
}

// Gives either a plane with an empty word, or a null plane with the word for the gap. Having no
// gateway is not refused here: the inner spawn then receives an empty target.
Spawned Plane::spawn(const std::filesystem::path& data_dir, std::optional<LocalGateway> gateway) {
  std::optional<GatewayTarget> target;
  const bool cloud = gateway && gateway->cloud;
  if (gateway) {
    const auto address = endpoint_of(gateway->address);
    // An address that cannot be read is refused like a non-loopback one.
    if (!address) return {nullptr, std::string(gap_word(AdvisoryGap::NoConfig))};
    target = GatewayTarget{std::move(gateway->model), *address, cloud};
  }
  auto plane = AssistantPlane::spawn(data_dir, std::move(target));
  if (!plane) return {nullptr, std::string(gap_word(plane.error()))};
  return {std::make_shared<Plane>(std::move(*plane), cloud), {}};
}

boost::asio::awaitable<PanelOutcome> Plane::run(const corvane_telemetry::Telemetry& telemetry,
                                                std::string message,
                                                const PlaneFacts& facts) const {
  // Built before waiting for the lock, so the context shows the facts as they were when this call
  // began, not when its turn comes.
  auto context = build_context(facts);
  // Held until the coroutine returns, so a second message waits for the first to finish.
  auto turn = co_await turns_.lock();
  std::shared_ptr<AssistantPlane> inner = inner_;
  auto outcome = co_await inner->run_turn(telemetry, std::move(message), std::move(context));
  // No outcome at all is reported as EmptyAfterRedaction; other gaps arrive as a value with their
  // own reason.
  if (!outcome)
    co_return PanelOutcome{
        PanelOutcome::Gap{std::string(gap_word(AdvisoryGap::EmptyAfterRedaction))}};
  if (auto* gap = std::get_if<TurnOutcome::Gap>(&outcome->value)) {
    co_return PanelOutcome{PanelOutcome::Gap{std::string(gap_word(gap->reason))}};
  }
  auto& reply = std::get<TurnOutcome::Reply>(outcome->value);
  std::vector<std::string> hints;
  for (const auto& h : reply.hints) hints.push_back(h.to_string());
  co_return PanelOutcome{PanelOutcome::Reply{shorten_reply(std::move(reply.reply)),
                                             std::move(reply.conversation_id), std::move(hints),
                                             reply.hints_discarded, reply.turn}};
}

boost::asio::awaitable<void> Plane::reset() const {
  // Waits for a running turn to end, so its conversation is not cleared beneath it.
  auto turn = co_await turns_.lock();
  inner_->reset();
}

// `entries` is an empty array when the lookup finds nothing for the message; the line with the
// reason is written either way.
json::object static_answer(std::string_view message, std::string_view reason) {
  json::array entries;
  for (const auto* e : static_help_lookup(message)) {
    entries.push_back(json::object{{"label", e->label}, {"text", e->text}});
  }
  // Members in ascending name order, as the page is told to expect none.
  json::object o;
  o["entries"] = std::move(entries);
  o["kind"] = "static";
  o["line"] = fmt::format(texts::kStaticLine, reason);
  return o;
}

// Both forms carry the chip, and `kind` tells them apart. Members are added in ascending name
// order, which the object keeps, so a new one belongs at its sorted place.
json::object panel_answer(PanelOutcome outcome) {
  json::object o;
  o["chip"] = texts::kChip;
  if (auto* gap = std::get_if<PanelOutcome::Gap>(&outcome.value)) {
    o["gap"] = gap->gap;
    o["kind"] = "gap";
    return o;
  }
  auto& r = std::get<PanelOutcome::Reply>(outcome.value);
  json::array hints;
  for (auto& h : r.hints) hints.emplace_back(std::move(h));
  o["conversation_id"] = std::move(r.conversation_id);
  o["hints"] = std::move(hints);
  o["hints_discarded"] = r.hints_discarded;
  o["kind"] = "reply";
  o["reply"] = std::move(r.reply);
  o["turn"] = r.turn;
  return o;
}

}  // namespace corvane_node::advisory
