/*
 * Writes an error's text to a stream, adding no newline.
 */
#include "platform/error/error.hpp"

#include <ostream>

namespace platform::error::impl {

void print(std::string_view text, std::ostream* os) {
  *os << text;
}

}  // namespace platform::error::impl
