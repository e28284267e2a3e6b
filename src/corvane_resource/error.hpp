#pragma once
// The error of a sampling source: a kind and its payload.

#include <cstdint>
#include <string>

namespace corvane_resource {

class ResourceError {
 public:
  enum class Kind : std::uint8_t {
    Io,            // a file or directory could not be read; the system's text
    MeminfoParse,  // "/proc/meminfo" lacks a figure the sample needs
  };

  static ResourceError io(std::string text);
  static ResourceError meminfo_parse();

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;

 private:
  ResourceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace corvane_resource
