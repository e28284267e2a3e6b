#pragma once
// The one shape of every component's error: a kind, the display text, a detail and an optional
// typed cause, made from a declaration of the kinds and one constexpr table of their texts.
//
//   struct LeaseErrorSpec {
//     enum class Kind : std::uint8_t { Malformed, Expired, Revision };
//     static constexpr platform::error::Text<Kind> table[] = {
//         {Kind::Malformed, texts::kLeaseMalformed},  // "lease malformed: {}"
//         {Kind::Expired, texts::kLeaseExpired},      // "lease expired {} seconds ago"
//         {Kind::Revision, texts::kLeaseRevision},    // "lease revision: {}"
//     };
//     // Optional, each of them:
//     static constexpr Kind detail_kinds[] = {Kind::Malformed};  // first argument kept too
//     using Detail = std::string;                                 // the detail's type
//     using Causes = platform::error::Causes<CoreError>;          // kept typed when passed
//   };
//   using LeaseError = platform::error::Error<LeaseErrorSpec>;
//
//   LeaseError::make<LeaseError::Kind::Expired>(seconds)
//   LeaseError::make<LeaseError::Kind::Revision>(core_error)  // displayed, and kept as the cause
//
// The table lists every kind once, in the enum's order (kinds numbered from 0); anything else
// fails the build. `make<K>(args...)` formats the kind's text with `args`, checked at compile
// time: fmt checks each field against its argument, and an argument more or less than the
// text's fields fails the build too. A kind named in `detail_kinds` keeps its first argument as
// the detail (what callers read back: the refused text, an offset); an argument whose type is
// one of the declared causes is kept as the cause. `with_detail` and `with_cause` keep what the
// display shows in another form (a text it quotes, the reply whose fields it shows).

#include <fmt/core.h>

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/format/to_string.hpp"

namespace platform::error {

// One display text of a kind: an fmt format text whose fields take the arguments of `make`.
template <class Kind>
struct Text {
  Kind kind;
  std::string_view text;
};

// The types an error keeps typed for its callers: lower errors it wraps, or a value the display
// shows that callers branch on.
template <class... Cs>
struct Causes {};

namespace impl {

// The arguments a format text takes: one per replacement field (a nested width or precision
// field is one too); with explicit indices, the highest plus one; -1 when a field is named.
consteval int argument_count(std::string_view text) {
  int automatic = 0;
  int highest = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      int index = 0;
      for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
        index = index * 10 + (text[j] - '0');
      }
      if (index > highest) highest = index;
    } else if (j < text.size() && (text[j] == '_' || (text[j] >= 'a' && text[j] <= 'z') ||
                                   (text[j] >= 'A' && text[j] <= 'Z'))) {
      return -1;
    } else {
      ++automatic;
    }
  }
  return highest >= 0 ? highest + 1 : automatic;
}

// Whether V is a declared enumerator: GCC spells any other value of the enum as a cast,
// "[with auto V = (ns::Kind)3]", and an enumerator by its name.
template <auto V>
consteval bool names_enumerator() {
  constexpr std::string_view marker = "[with auto V = ";
  const std::string_view signature = __PRETTY_FUNCTION__;
  const auto at = signature.find(marker);
  return at != std::string_view::npos && signature[at + marker.size()] != '(';
}

// The first table entry not in the enum's order, or the table's size.
template <class Spec>
consteval std::size_t first_misplaced() {
  constexpr std::size_t size = std::size(Spec::table);
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<std::size_t>(std::to_underlying(Spec::table[i].kind)) != i) return i;
  }
  return size;
}

template <class Spec>
consteval bool lists_every_kind() {
  return !names_enumerator<static_cast<typename Spec::Kind>(std::size(Spec::table))>();
}

template <class Spec>
constexpr std::string_view text_of(typename Spec::Kind kind) {
  return Spec::table[static_cast<std::size_t>(std::to_underlying(kind))].text;
}

template <class Spec>
inline constexpr bool has_detail_kinds = requires {
  std::size(Spec::detail_kinds);
};

template <class Spec>
constexpr bool keeps_detail(typename Spec::Kind kind) {
  if constexpr (has_detail_kinds<Spec>) {
    for (const auto k : Spec::detail_kinds) {
      if (k == kind) return true;
    }
  }
  return false;
}

// Every kind that keeps its first argument as the detail has one.
template <class Spec>
consteval bool detail_kinds_take_an_argument() {
  if constexpr (has_detail_kinds<Spec>) {
    for (const auto k : Spec::detail_kinds) {
      if (argument_count(text_of<Spec>(k)) < 1) return false;
    }
  }
  return true;
}

// Every kind's text takes `Args`: the check of the kind-chosen-at-run-time `make`.
template <class Spec, class... Args>
consteval bool every_text_takes() {
  for (const auto& entry : Spec::table) {
    if (argument_count(entry.text) != static_cast<int>(sizeof...(Args))) return false;
    [[maybe_unused]] const fmt::format_string<Args...> checked(entry.text);
  }
  return true;
}

template <class Spec>
struct detail_of {
  using type = std::string;
};
template <class Spec>
requires requires {
  typename Spec::Detail;
}
struct detail_of<Spec> {
  using type = typename Spec::Detail;
};

template <class List>
struct cause_list;
template <class... Cs>
struct cause_list<Causes<Cs...>> {
  using storage = std::variant<std::monostate, Cs...>;
  template <class C>
  static constexpr bool has = (std::is_same_v<C, Cs> || ...);
};

template <class Spec>
struct causes_of {
  using type = cause_list<Causes<>>;
};
template <class Spec>
requires requires {
  typename Spec::Causes;
}
struct causes_of<Spec> {
  using type = cause_list<typename Spec::Causes>;
};

template <class First, class... Rest>
const First& first_of(const First& first, const Rest&...) {
  return first;
}

// Out of line, so that this header needs no <ostream>.
void print(std::string_view text, std::ostream* os);

}  // namespace impl

template <class Spec>
class Error {
  static_assert(impl::first_misplaced<Spec>() == std::size(Spec::table),
                "the text table must list the kinds in the enum's order, each once");
  static_assert(impl::lists_every_kind<Spec>(), "the text table misses a kind");
  static_assert(impl::detail_kinds_take_an_argument<Spec>(),
                "a kind that keeps its detail must take it as its first argument");

  using CauseList = typename impl::causes_of<Spec>::type;

 public:
  using Kind = typename Spec::Kind;
  using Detail = typename impl::detail_of<Spec>::type;

  // The kind's text formatted with `args`, checked against them at compile time.
  template <Kind K, class... Args>
  [[nodiscard]] static Error make(Args&&... args) {
    constexpr std::string_view text = impl::text_of<Spec>(K);
    static_assert(impl::argument_count(text) == static_cast<int>(sizeof...(Args)),
                  "the kind's text takes another number of arguments");
    [[maybe_unused]] constexpr fmt::format_string<Args...> checked(text);
    Error error = formatted(K, text, args...);
    if constexpr (impl::keeps_detail<Spec>(K)) error.detail_ = Detail(impl::first_of(args...));
    return kept(std::move(error), std::forward<Args>(args)...);
  }

  // The same for a kind chosen at run time: every kind's text must take `args`.
  template <class... Args>
  [[nodiscard]] static Error make(Kind kind, Args&&... args) {
    static_assert(impl::every_text_takes<Spec, Args...>(),
                  "every kind's text must take these arguments");
    Error error = formatted(kind, impl::text_of<Spec>(kind), args...);
    if constexpr (impl::has_detail_kinds<Spec> && sizeof...(Args) > 0) {
      if (impl::keeps_detail<Spec>(kind)) error.detail_ = Detail(impl::first_of(args...));
    }
    return kept(std::move(error), std::forward<Args>(args)...);
  }

  [[nodiscard]] Error with_detail(Detail detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  [[nodiscard]] Error with_detail(Detail detail) const& {
    return Error(*this).with_detail(std::move(detail));
  }

  template <class C>
  [[nodiscard]] Error with_cause(C cause) && {
    static_assert(CauseList::template has<C>, "not one of the error's declared causes");
    cause_ = std::move(cause);
    return std::move(*this);
  }
  template <class C>
  [[nodiscard]] Error with_cause(C cause) const& {
    return Error(*this).with_cause(std::move(cause));
  }

  Kind kind() const noexcept { return kind_; }
  const Detail& detail() const noexcept { return detail_; }
  // The kept cause of type C, or null.
  template <class C>
  const C* cause() const noexcept {
    static_assert(CauseList::template has<C>, "not one of the error's declared causes");
    return std::get_if<C>(&cause_);
  }
  // The kept cause of type C, or `fallback` (for callers that look inside whatever the kind).
  template <class C>
  C cause_or(C fallback) const {
    const C* kept = cause<C>();
    return kept != nullptr ? *kept : fallback;
  }
  const std::string& to_string() const noexcept { return display_; }

  friend bool operator==(const Error&, const Error&) = default;
  // Test output shows the display text.
  friend void PrintTo(const Error& error, std::ostream* os) { impl::print(error.display_, os); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), display_(std::move(text)) {}

  template <class... Args>
  static Error formatted(Kind kind, std::string_view text, const Args&... args) {
    return Error(kind, fmt::vformat(text, fmt::make_format_args(args...)));
  }

  // Moves the argument of a declared cause type into the error.
  template <class... Args>
  static Error kept(Error error, Args&&... args) {
    static_assert(
        (0 + ... + static_cast<int>(CauseList::template has<std::remove_cvref_t<Args>>)) <= 1,
        "at most one argument can be kept as the cause");
    (error.keep(std::forward<Args>(args)), ...);
    return error;
  }

  template <class A>
  void keep(A&& arg) {
    if constexpr (CauseList::template has<std::remove_cvref_t<A>>) cause_ = std::forward<A>(arg);
  }

  Kind kind_;
  std::string display_;
  Detail detail_{};
  typename CauseList::storage cause_;
};

}  // namespace platform::error
