#pragma once
// Enforcers of a commit cap on the process tree. This platform has none that can arm a cap.

#include <any>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <variant>

namespace corvane_resource {

struct ArmedCap {
  std::string via;  // the mechanism
  std::uint64_t cap_bytes = 0;
  friend bool operator==(const ArmedCap&, const ArmedCap&) = default;
};
struct NotEnforced {
  std::string reason;  // a "not_enforced_..." code
  friend bool operator==(const NotEnforced&, const NotEnforced&) = default;
};

struct EnforcementOutcome {
  using Armed = ArmedCap;
  using NotEnforced = corvane_resource::NotEnforced;
  std::variant<NotEnforced, Armed> value;

  static EnforcementOutcome not_enforced(std::string_view reason) {
    return {NotEnforced{std::string(reason)}};
  }
  friend bool operator==(const EnforcementOutcome&, const EnforcementOutcome&) = default;
};

class CeilingEnforcer {
 public:
  virtual ~CeilingEnforcer() = default;
  virtual const std::type_info& type_id() const = 0;
  virtual EnforcementOutcome arm_tree_commit_cap(std::uint64_t cap_bytes) = 0;
  // A pointer to the concrete enforcer, for a caller that knows which one it holds.
  virtual std::any as_any() = 0;
};

class UnsupportedEnforcer final : public CeilingEnforcer {
 public:
  const std::type_info& type_id() const override { return typeid(UnsupportedEnforcer); }
  EnforcementOutcome arm_tree_commit_cap(std::uint64_t cap_bytes) override;
  std::any as_any() override { return this; }
};

}  // namespace corvane_resource
