#pragma once
// One reader and one writer for every verify-drafts record, driven by a small description of
// the record (`RecordTraits<R>`): its field names in declared order, the members they fill, and
// whether unknown keys are refused. Written objects hold every key, null for an absent value, in
// ascending byte order of the names.

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane_session/texts.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value_reader.hpp"

namespace corvane_session::detail {

namespace pj = platform::json;
using boost::json::value;

// Specialised per record: `Texts` (field names, type and short-array texts), `deny_unknown`,
// `optional_mask` (fields that may be left out of an object) and `members(r)` (a tuple of
// references to the members, in field order).
template <class R>
struct RecordTraits;

// Specialised per enumeration: `words`, the wire words in declaration order.
template <class E>
struct EnumWords;

template <class T>
concept Record = requires {
  RecordTraits<T>::deny_unknown;
};
template <class T>
concept WordEnum = std::is_enum_v<T> && requires {
  EnumWords<T>::words;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- reading one member

inline pj::Result<void> read_slot(const value& v, std::string& out) {
  auto s = pj::string_from(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}
inline pj::Result<void> read_slot(const value& v, bool& out) {
  auto b = pj::bool_from(v);
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}
inline pj::Result<void> read_slot(const value& v, std::uint64_t& out) {
  auto n = pj::unsigned_from(v, std::numeric_limits<std::uint64_t>::max(), texts::kU64);
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}
inline pj::Result<void> read_slot(const value& v, std::uint32_t& out) {
  auto n = pj::unsigned_from(v, std::numeric_limits<std::uint32_t>::max(), texts::kU32);
  if (!n) return std::unexpected(std::move(n.error()));
  out = static_cast<std::uint32_t>(*n);
  return {};
}
inline pj::Result<void> read_slot(const value& v, std::vector<std::uint32_t>& out) {
  out.clear();
  if (v.is_array()) out.reserve(v.get_array().size());
  return pj::sequence_from(v, [&](const value& e) -> pj::Result<void> {
    std::uint32_t id = 0;
    if (auto r = read_slot(e, id); !r) return r;
    out.push_back(id);
    return {};
  });
}
template <WordEnum E>
pj::Result<void> read_slot(const value& v, E& out) {
  auto index = pj::variant_from(v, EnumWords<E>::words);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}
template <Record R>
pj::Result<void> read_slot(const value& v, R& out);
template <class T>
pj::Result<void> read_slot(const value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_slot(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

// ---- writing one member

inline value write_slot(const std::string& x) {
  return value(boost::json::string(x));
}
inline value write_slot(bool x) {
  return value(x);
}
inline value write_slot(std::uint64_t x) {
  return value(x);
}
inline value write_slot(std::uint32_t x) {
  return value(static_cast<std::uint64_t>(x));
}
inline value write_slot(const std::vector<std::uint32_t>& ids) {
  boost::json::array a;
  a.reserve(ids.size());
  for (const std::uint32_t id : ids) a.emplace_back(static_cast<std::uint64_t>(id));
  return a;
}
template <WordEnum E>
value write_slot(E x) {
  return value(boost::json::string(EnumWords<E>::words[static_cast<std::size_t>(x)]));
}
template <Record R>
value write_slot(const R& r);
template <class T>
value write_slot(const std::optional<T>& x) {
  if (!x) return nullptr;
  return write_slot(*x);
}

// ---- whole records

template <class Tuple, class F, std::size_t... I>
pj::Result<void> with_member(Tuple&& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  pj::Result<void> r;
  ((i == I ? (r = f(std::get<I>(t)), true) : false) || ...);
  return r;
}

template <Record R>
constexpr pj::RecordShape shape_of() {
  using T = typename RecordTraits<R>::Texts;
  return pj::RecordShape{T::type_text, T::short_text,
                         T::fields,    RecordTraits<R>::optional_mask,
                         std::nullopt, RecordTraits<R>::deny_unknown};
}

// Object form (keys in any order) or array form (by position, exactly one element per field).
template <Record R>
pj::Result<R> read_record(const value& v) {
  R out{};
  auto members = RecordTraits<R>::members(out);
  constexpr std::size_t n = std::tuple_size_v<decltype(members)>;
  auto seen = pj::record_from(v, shape_of<R>(), [&](std::size_t i, const value& field) {
    return with_member(
        members, i, [&](auto& slot) { return read_slot(field, slot); },
        std::make_index_sequence<n>{});
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return out;
}

// Field indexes in ascending byte order of the names.
template <std::size_t N>
constexpr std::array<std::size_t, N> sorted_order(const std::array<std::string_view, N>& names) {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

template <std::size_t N>
constexpr std::array<std::size_t, N> declared_order() {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  return order;
}

// The record as a JSON object, keys in ascending byte order (the written form) or, when asked,
// in declared order.
template <Record R, bool Declared = false>
boost::json::object write_record(const R& r) {
  using T = typename RecordTraits<R>::Texts;
  static constexpr auto order =
      Declared ? declared_order<T::fields.size()>() : sorted_order(T::fields);
  const auto members = RecordTraits<R>::members(r);
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
  std::array<value, n> values;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((values[I] = write_slot(std::get<I>(members))), ...);
  }
  (std::make_index_sequence<n>{});
  boost::json::object o;
  o.reserve(n);
  for (const std::size_t i : order) o.emplace(T::fields[i], std::move(values[i]));
  return o;
}

template <Record R>
pj::Result<void> read_slot(const value& v, R& out) {
  auto r = read_record<R>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}
template <Record R>
value write_slot(const R& r) {
  return write_record(r);
}

}  // namespace corvane_session::detail

// Describes record R to the reader and writer: whether unknown keys are refused, which fields may
// be left out of an object, and its members in declared order (written against `r`).
#define CORVANE_SESSION_RECORD(R, DenyUnknown, OptionalMask, ...)  \
  template <>                                                      \
  struct corvane_session::detail::RecordTraits<R> {                \
    using Texts = corvane_session::texts::R;                       \
    static constexpr bool deny_unknown = DenyUnknown;              \
    static constexpr std::uint64_t optional_mask = OptionalMask;   \
    static auto members(auto& r) { return std::tie(__VA_ARGS__); } \
  };

// The record's `to_json` and `from_json` members, by the description above.
#define CORVANE_SESSION_RECORD_IO(R)                                    \
  boost::json::object R::to_json() const {                              \
    return detail::write_record(*this);                                 \
  }                                                                     \
  platform::json::Result<R> R::from_json(const boost::json::value& v) { \
    return detail::read_record<R>(v);                                   \
  }
