/*
 * Formats the current system clock time as the store's RFC 3339 text.
 */
#include <chrono>

#include "corvane_store/store.hpp"
#include "platform/codec/rfc3339.hpp"

namespace corvane_store {

std::string now_rfc3339() {
  return platform::codec::format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace corvane_store
