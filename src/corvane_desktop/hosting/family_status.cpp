/*
 * Builds the family status and carriage records and turns them into JSON objects for the status
 * record. Both forms of FamilyStatus::off start from an empty status, so whatever they do not set
 * stays absent, and or_null writes an absent member as null so that the set of keys never varies.
 */
#include <boost/json/value.hpp>

#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/hosting/family_texts.hpp"

namespace corvane_desktop::hosting {

namespace ft = texts::family;

namespace {

template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  // Chosen at compile time: pin and carriage have a to_json of their own, while the plain strings
  // are wrapped directly.
  if constexpr (requires { v->to_json(); }) {
    return v->to_json();
  } else {
    return boost::json::value(*v);
  }
}

}  // namespace

FamilyCarriageStatus FamilyCarriageStatus::of(bool enabled) {
  return {enabled, std::string(enabled ? ft::kCarriageOn : ft::kCarriageOff)};
}

boost::json::object FamilyCarriageStatus::to_json() const {
  boost::json::object o;
  o["disclosure"] = disclosure;
  o["enabled"] = enabled;
  return o;
}

FamilyStatus FamilyStatus::off(std::string reason) {
  FamilyStatus s;
  s.state = std::string(ft::kOff);
  s.reason = std::move(reason);
  return s;
}

FamilyStatus FamilyStatus::off(std::string reason, std::string detail) {
  auto s = off(std::move(reason));
  s.detail = std::move(detail);
  return s;
}

boost::json::object FamilyStatus::to_json() const {
  boost::json::object o;
  o["state"] = state;
  o["reason"] = or_null(reason);
  o["detail"] = or_null(detail);
  o["disclosure"] = disclosure ? *disclosure : boost::json::value(nullptr);
  o["lease_roster_peers"] = lease_roster_peers;
  o["pin"] = or_null(pin);
  o["carriage"] = or_null(carriage);
  o["governor_label"] = or_null(governor_label);
  return o;
}

}  // namespace corvane_desktop::hosting
