/*
 * Turns chat replies and engage labels into JSON whose member order does not depend on the order
 * of assignment. Both serialisers fill an object freely and pass it through sorted_members as the
 * last step. That sort reaches one level only, so a nested label is sorted by its own to_json
 * before the reply takes it in.
 */
#include "corvane_desktop/chat/chat_reply.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane_desktop/chat/chat_texts.hpp"

namespace corvane_desktop::chat {

namespace json = boost::json;

json::object sorted_members(const json::object& members) {
  std::vector<const json::key_value_pair*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  // A Boost.JSON object holds no key twice, so the sort meets no ties and gives one fixed order.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(order.size());
  for (const auto* member : order) out.emplace(member->key(), member->value());
  return out;
}

json::value EngageLabel::to_json() const {
  json::object members = extra;
  // Set after extra is copied, so an extra member named engaged or reason is overwritten.
  members["engaged"] = engaged;
  members["reason"] = reason;
  return sorted_members(members);
}

EngageLabel not_engaged(std::string_view reason) { return EngageLabel{false, std::string(reason), {}}; }

EngageLabel spec_engage_fallback_label() { return not_engaged(texts::kComposedFailed); }

EngageLabel measurement_unlocked_label(std::uint32_t rounds) {
  return EngageLabel{true, std::string(texts::kMeasurementUnlocked), json::object{{"rounds", rounds}}};
}

EngageLabel turn_not_local_label() { return not_engaged(texts::kTurnNotLocal); }

json::value ChatReply::to_json() const { return to_object(); }

json::object ChatReply::to_object() const {
  json::object members;
  members["content"] = content;
  members["mode"] = mode;
  members["completion_tokens"] = completion_tokens;
  members["elapsed_ms"] = elapsed_ms;
  // JSON has no form for NaN or infinity.
  if (std::isfinite(tokens_per_second)) {
    members["tokens_per_second"] = tokens_per_second;
  } else {
    members["tokens_per_second"] = nullptr;
  }
  if (served_by) members["served_by"] = *served_by;
  if (served_profile) members["served_profile"] = *served_profile;
  if (spec_engage) members["spec_engage"] = spec_engage->to_json();
  if (family_engage) members["family_engage"] = family_engage->to_json();
  if (family_verified) members["family_verified"] = *family_verified;
  if (cross_check) members["cross_check"] = cross_check->to_json();
  // The sort below does not reach inside this object, so code must stay before message here.
  if (error) members["error"] = json::object{{"code", error->code}, {"message", error->message}};
  return sorted_members(members);
}

double tokens_per_second(std::uint64_t tokens, std::uint64_t elapsed_ms) {
  if (tokens == 0 || elapsed_ms == 0) return 0.0;
  // Converting first avoids integer overflow and truncation: 50 tokens in 2000 ms give 50000 /
  // 2000 = 25.0.
  return static_cast<double>(tokens) * 1000.0 / static_cast<double>(elapsed_ms);
}

}  // namespace corvane_desktop::chat
