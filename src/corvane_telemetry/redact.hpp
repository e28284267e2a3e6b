#pragma once
// The redactor: decides what of a value may leave the process in a log line or in a request of
// the setup assistant. Immutable once built; share it between threads freely.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane_telemetry::redact {

class Redactor {
 public:
  // The standard redactor: the 25 sensitive key names and a value limit of 256 characters.
  Redactor();
  static Redactor make_default() { return Redactor(); }

  // The text to write in place of `value` under `key`; the first rule that applies wins:
  // sensitive key -> length marker, token-id array -> marker, otherwise scrubbed and cut.
  std::string redact_field(std::string_view key, std::string_view value) const;
  // The same without copying what needs no change: `value` itself when no rule rewrites it,
  // else a marker or a view of `scratch`, which holds the rewritten text.
  std::string_view redact(std::string_view key, std::string_view value, std::string& scratch) const;

  // `text` with every recognised credential form replaced by its marker.
  static std::string scrub_content(std::string_view text);
  // Writes the scrubbed text to `out` (replacing its contents) and gives true when anything
  // was replaced; false, with `out` untouched, when `text` holds no credential form.
  static bool scrub_into(std::string_view text, std::string& out);

  std::size_t value_limit() const noexcept { return value_limit_; }
  bool is_sensitive_key(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> sensitive_keys_;
  std::size_t value_limit_ = 256;
};

}  // namespace corvane_telemetry::redact
