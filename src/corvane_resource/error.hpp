#pragma once
// The error of a sampling source.

#include <cstdint>

#include "corvane_resource/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_resource {

struct ResourceErrorSpec {
  enum class Kind : std::uint8_t {
    Io,            // a file or directory could not be read; the system's text, kept as the detail
    MeminfoParse,  // "/proc/meminfo" lacks a figure the sample needs
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Io, texts::kSystemText},
      {Kind::MeminfoParse, texts::kMeminfoParseFailed},
  };
  static constexpr Kind detail_kinds[] = {Kind::Io};
};
using ResourceError = platform::error::Error<ResourceErrorSpec>;

}  // namespace corvane_resource
