/*
 * Binds each negotiation enumeration to its table of wire words, which makes the enumeration
 * readable and writable as a record member. Both directions go by position: an enumerator's
 * numeric value is its index in the table, so the two must keep the same order.
 */
#pragma once
// The wire words of the negotiation enumerations, for the record readers and writers.

#include "corvane_session/detail/record.hpp"
#include "corvane_session/negotiation.hpp"
#include "corvane_session/texts.hpp"

namespace corvane_session::detail {

template <>
struct EnumWords<negotiation::Preset> {
  static constexpr const auto& words = texts::kPresetWords;
};
template <>
struct EnumWords<negotiation::Backend> {
  static constexpr const auto& words = texts::kBackendWords;
};
template <>
struct EnumWords<negotiation::SessionRejectReason> {
  static constexpr const auto& words = texts::kSessionRejectWords;
};
template <>
struct EnumWords<negotiation::CancelRoundReason> {
  static constexpr const auto& words = texts::kCancelRoundWords;
};
template <>
struct EnumWords<negotiation::FrameRejectReason> {
  static constexpr const auto& words = texts::kFrameRejectWords;
};

}  // namespace corvane_session::detail
