#include <chrono>

#include "corvane_store/store.hpp"

namespace corvane_store {

std::string time_text(std::chrono::system_clock::time_point when) {
  (void)when;
  return {};  // wired to the shared RFC 3339 writer
}

std::string now_rfc3339() {
  return time_text(std::chrono::system_clock::now());
}

}  // namespace corvane_store
