/*
 * Prints the message with an explicit length, since a string_view need not end in a null, then
 * aborts.
 */
#include "platform/codec/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform::codec {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::codec
