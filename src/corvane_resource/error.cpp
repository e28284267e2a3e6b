/*
 * Builds sampling errors and turns them into text: an I/O error gives back the text stored at
 * creation, a parse error a fixed one.
 */
#include "corvane_resource/error.hpp"

#include "corvane_resource/texts.hpp"

namespace corvane_resource {

ResourceError ResourceError::io(std::string text) {
  return {Kind::Io, std::move(text)};
}
ResourceError ResourceError::meminfo_parse() {
  return {Kind::MeminfoParse, {}};
}

std::string ResourceError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return text_;
    case Kind::MeminfoParse:
      return std::string(texts::kMeminfoParseFailed);
  }
  return text_;
}

}  // namespace corvane_resource
