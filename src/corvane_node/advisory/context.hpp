#pragma once
// The context gate: every value describing this machine to the assistant's model passes here. A
// field is admitted only when its key is in the egress vocabulary's field table and its value has
// exactly the declared type; everything else is dropped and counted.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane_node::advisory {

// One row of the model picker as the assistant may see it.
struct ContextPickerRow {
  std::string display_name;
  std::string quant_method;
  std::int64_t quant_bits = 0;
  std::int64_t download_mb = 0;
  std::int64_t ram_mb_est = 0;
  std::optional<std::string> fit;
  bool recommended = false;
  std::optional<std::int64_t> census_peers;

  friend bool operator==(const ContextPickerRow&, const ContextPickerRow&) = default;
};

// One typed value of the context block. The variant chosen must be the one the key's declared
// type names; an enum or count map also carries the vocabulary it claims to be drawn from.
struct ContextValue {
  struct Integer {
    std::int64_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Boolean {
    bool value = false;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Enum {
    std::string vocabulary;
    std::string word;
    friend bool operator==(const Enum&, const Enum&) = default;
  };
  struct DisplayName {
    std::string text;
    friend bool operator==(const DisplayName&, const DisplayName&) = default;
  };
  struct GpuName {
    std::string text;
    friend bool operator==(const GpuName&, const GpuName&) = default;
  };
  struct Version {
    std::string text;
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct VocabCounts {
    std::string vocabulary;
    std::map<std::string, std::int64_t, std::less<>> counts;
    friend bool operator==(const VocabCounts&, const VocabCounts&) = default;
  };
  struct PickerRows {
    std::vector<ContextPickerRow> rows;
    friend bool operator==(const PickerRows&, const PickerRows&) = default;
  };
  using Variant =
      std::variant<Integer, Boolean, Enum, DisplayName, GpuName, Version, VocabCounts, PickerRows>;

  Variant value;

  static ContextValue integer(std::int64_t v) { return {Integer{v}}; }
  static ContextValue boolean(bool v) { return {Boolean{v}}; }
  static ContextValue enumerated(std::string vocabulary, std::string word) {
    return {Enum{std::move(vocabulary), std::move(word)}};
  }
  static ContextValue display_name(std::string text) { return {DisplayName{std::move(text)}}; }
  static ContextValue gpu_name(std::string text) { return {GpuName{std::move(text)}}; }
  static ContextValue version(std::string text) { return {Version{std::move(text)}}; }
  static ContextValue vocab_counts(std::string vocabulary,
                                   std::map<std::string, std::int64_t, std::less<>> counts) {
    return {VocabCounts{std::move(vocabulary), std::move(counts)}};
  }
  static ContextValue picker_rows(std::vector<ContextPickerRow> rows) {
    return {PickerRows{std::move(rows)}};
  }

  friend bool operator==(const ContextValue&, const ContextValue&) = default;
};

struct ContextField {
  std::string key;
  ContextValue value;
  friend bool operator==(const ContextField&, const ContextField&) = default;
};

// What passed the gate: key -> JSON value in bytewise key order, and how many input fields (and
// picker rows of a field that passed) did not pass.
struct AdmittedContext {
  std::map<std::string, boost::json::value, std::less<>> admitted;
  std::size_t dropped = 0;

  // The admitted map as a JSON object whose members are in key order.
  boost::json::object to_object() const;
};

AdmittedContext admit_context(std::vector<ContextField> fields);

// A JSON string holding `text` when it is bounded display text (1 to 128 characters, no control
// character); none otherwise.
std::optional<boost::json::value> admit_bound(std::string_view text);
// Bounded display text, as a test alone.
bool is_bounded_display_text(std::string_view text);
// 1 to 32 characters, each an ASCII letter or digit, ".", "+" or "-".
bool is_version_string(std::string_view text);
// Exactly 16 bytes of 0-9 and a-f.
bool is_16_lower_hex(std::string_view text);

}  // namespace corvane_node::advisory
