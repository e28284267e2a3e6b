/*
 * Renders a JSON tree as text appended to a string. write starts the recursive write_at at level
 * 0, which calls itself for elements and members, one level deeper each time, so stack use grows
 * with the nesting of the tree. An error is passed up through the levels at once. String values
 * and member names share append_string, which copies unescaped stretches whole.
 */
#include "platform/json/write.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <vector>

#include "platform/json/texts.hpp"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void newline(std::string& out, const WriteOptions& o, int level) {
  // Does nothing in compact mode, so callers need no test of their own. With indent 2, level 3
  // gives a line break and six spaces.
  if (o.indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(o.indent * level), ' ');
}

Result<void> write_at(const boost::json::value& v, std::string& out, const WriteOptions& o,
                      int level) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      // The policy is tested before the value, so under refuse even NaN gives float_refused, not
      // non_finite.
      if (o.floats == FloatPolicy::refuse)
        return std::unexpected(
            message_error(Error::Kind::float_refused, std::string(texts::kFloatRefused)));
      // A false result is taken as non-finite. It must leave out unchanged, or null would follow
      // stray bytes.
      if (!append_double(out, v.get_double(), o.exponent)) {
        if (o.floats == FloatPolicy::write_non_finite_as_null) {
          out += "null";
          return {};
        }
        return std::unexpected(
            message_error(Error::Kind::non_finite, std::string(texts::kNonFinite)));
      }
      return {};
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      append_string(out, std::string_view(s.data(), s.size()));
      return {};
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      out.push_back('[');
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i) out.push_back(',');
        newline(out, o, level + 1);
        if (auto r = write_at(arr[i], out, o, level + 1); !r) return r;
      }
      // The closing bracket goes back to the outer level. An empty array skips this and stays []
      // even when indented.
      if (!arr.empty()) newline(out, o, level);
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Sorting touches the pointers alone; otherwise they keep the object's own order.
      if (o.order == KeyOrder::sorted)
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        newline(out, o, level + 1);
        const auto key = members[i]->key();
        append_string(out, std::string_view(key.data(), key.size()));
        out += o.indent > 0 ? ": " : ":";
        if (auto r = write_at(members[i]->value(), out, o, level + 1); !r) return r;
      }
      if (!members.empty()) newline(out, o, level);
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// Bytes written escaped: controls, the quote and the backslash.
constexpr auto kEscaped = [] {
  // One entry for each value of an unsigned char, so a lookup by byte needs no bounds check.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Room for the text and two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Start of the stretch not yet copied. For a"b the quote at index 1 flushes a, sets run to 2 and
  // adds its escape; b is copied after the loop.
  std::size_t run = 0;
  // Read as unsigned, since a byte such as 0xC3 could be a negative index as plain char.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (!kEscaped[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

Result<void> write(const boost::json::value& v, std::string& out, const WriteOptions& options) {
  return write_at(v, out, options, 0);
}

Result<std::string> to_text(const boost::json::value& v, const WriteOptions& options) {
  // A local string, so text written before a failure is dropped with it.
  std::string out;
  if (auto r = write(v, out, options); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace platform::json
