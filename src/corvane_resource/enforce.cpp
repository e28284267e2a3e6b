/*
 * Refuses each request to arm a cap with one fixed reason, whatever size is asked.
 */
#include "corvane_resource/enforce.hpp"

#include "corvane_resource/texts.hpp"

namespace corvane_resource {

EnforcementOutcome UnsupportedEnforcer::arm_tree_commit_cap(std::uint64_t /*cap_bytes*/) {
  return EnforcementOutcome::not_enforced(texts::kNotEnforcedUnsupported);
}

}  // namespace corvane_resource
