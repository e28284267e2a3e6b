/*
 * Builds errors from three small specs and checks what the template promises about them: display
 * text, typed causes, details and equality. StoreError is a lower error that NodeError wraps as a
 * cause, and CodecError has kinds that all take one argument, so its kind can also be passed at
 * run time. The static_asserts near the end test the compile-time helpers, so a break there stops
 * the build instead of failing a test.
 */
#include "platform/error/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

namespace pe = platform::error;

// A lower error, kept typed by the one above it.
struct StoreSpec {
  enum class Kind : std::uint8_t { Sqlite, Busy };
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Sqlite, "sqlite error: {}"},
      {Kind::Busy, "database is busy"},
  };
};
using StoreError = pe::Error<StoreSpec>;

// A cause that is a plain struct and not another error; its equality lets errors that hold it be
// compared.
struct Status {
  std::uint16_t code = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

// Declares no Detail type, so the detail is text and stays empty until with_detail sets it. The
// texts cover no argument, one, two, a width and escaped braces.
struct NodeSpec {
  enum class Kind : std::uint8_t { Stopped, Expired, NoPage, Store, Http, Quoted };
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Stopped, "the node stopped"},
      {Kind::Expired, "lease expired {} seconds ago"},
      {Kind::NoPage, "window {} names page {}, which is not an asset"},
      {Kind::Store, "store: {}"},
      {Kind::Http, "http {:>5}"},
      {Kind::Quoted, "invalid revision: \"{}\" {{kept}}"},
  };
  using Causes = pe::Causes<StoreError, Status>;
};
using NodeError = pe::Error<NodeSpec>;
using K = NodeError::Kind;

// Every kind of the same arity, for the kind chosen at run time; two of them keep their offset
// as the detail, a number.
struct CodecSpec {
  enum class Kind : std::uint8_t { InvalidByte, InvalidPadding, NotCounted };
  static constexpr pe::Text<Kind> table[] = {
      {Kind::InvalidByte, "invalid character at offset {}"},
      {Kind::InvalidPadding, "invalid padding at offset {}"},
      {Kind::NotCounted, "{} is not counted"},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidByte, Kind::InvalidPadding};
  using Detail = std::size_t;
};
using CodecError = pe::Error<CodecSpec>;

TEST(ErrorTemplate, DisplaysTheKindsTextWithItsArguments) {
  // With {:>5}, 404 gains two spaces after the one already in the text, so three stand before it.
  // Doubled braces in a text come out single.
  const struct {
    NodeError error;
    K kind;
    const char* text;
  } cases[] = {
      {NodeError::make<K::Stopped>(), K::Stopped, "the node stopped"},
      {NodeError::make<K::Expired>(std::int64_t{-3}), K::Expired, "lease expired -3 seconds ago"},
      {NodeError::make<K::NoPage>("main", std::string("index.html")), K::NoPage,
       "window main names page index.html, which is not an asset"},
      {NodeError::make<K::Store>(StoreError::make<StoreSpec::Kind::Sqlite>("disk I/O error")),
       K::Store, "store: sqlite error: disk I/O error"},
      {NodeError::make<K::Http>(404), K::Http, "http   404"},
      {NodeError::make<K::Quoted>(std::string_view("abc")), K::Quoted,
       "invalid revision: \"abc\" {kept}"},
  };
  // to_string(), fmt and PrintTo, which GoogleTest calls to show a value in a failure message,
  // must all give the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    std::ostringstream printed;
    PrintTo(c.error, &printed);
    EXPECT_EQ(printed.str(), c.text);
  }
  // The text has 16 characters, so right alignment to 18 puts two spaces before it.
  EXPECT_EQ(fmt::format("[{:>18}]", NodeError::make<K::Stopped>()), "[  the node stopped]");
}

TEST(ErrorTemplate, KeepsCausesAndDetails) {
  const auto lower = StoreError::make<StoreSpec::Kind::Busy>();
  const auto wrapped = NodeError::make<K::Store>(lower);
  // A lower error passed as a format argument is also kept as the typed cause, without with_cause.
  // Asking for a cause type that is not held gives null.
  ASSERT_NE(wrapped.cause<StoreError>(), nullptr);
  EXPECT_EQ(*wrapped.cause<StoreError>(), lower);
  EXPECT_EQ(wrapped.cause<Status>(), nullptr);
  EXPECT_EQ(wrapped.detail(), "");

  const auto http = NodeError::make<K::Http>(503).with_cause(Status{503});
  ASSERT_NE(http.cause<Status>(), nullptr);
  EXPECT_EQ(http.cause<Status>()->code, 503);
  EXPECT_EQ(http.cause<StoreError>(), nullptr);
  // The held Status wins over the fallback; wrapped holds a StoreError instead, so it gets the
  // fallback code 1.
  EXPECT_EQ(http.cause_or(Status{1}).code, 503);
  EXPECT_EQ(wrapped.cause_or(Status{1}).code, 1);

  const auto quoted = NodeError::make<K::Quoted>("a\"b").with_detail("a\"b");
  EXPECT_EQ(quoted.detail(), "a\"b");
  const auto copied = quoted.with_detail("other");  // from a const value: a changed copy
  EXPECT_EQ(quoted.detail(), "a\"b");
  EXPECT_EQ(copied.detail(), "other");

  // A kind named as keeping its detail keeps its first argument; the others keep none.
  const auto offset = CodecError::make<CodecSpec::Kind::InvalidByte>(std::size_t{7});
  EXPECT_EQ(offset.detail(), 7u);
  EXPECT_EQ(offset.to_string(), "invalid character at offset 7");
  // A kind outside detail_kinds leaves the detail at zero although it takes the same argument, and
  // the run-time form below follows the same rule.
  EXPECT_EQ(CodecError::make<CodecSpec::Kind::NotCounted>(std::size_t{7}).detail(), 0u);
  EXPECT_EQ(CodecError::make(CodecSpec::Kind::InvalidPadding, std::size_t{8}).detail(), 8u);
  EXPECT_EQ(CodecError::make(CodecSpec::Kind::NotCounted, std::size_t{8}).detail(), 0u);
}

TEST(ErrorTemplate, EqualWhenKindTextDetailAndCauseAre) {
  // The reference has no detail and no cause. The unequal rows change the argument, the detail,
  // the cause and lastly the kind, so equality that skipped the detail or the cause would fail
  // here.
  const auto a = NodeError::make<K::Expired>(5);
  const struct {
    NodeError other;
    bool equal;
  } cases[] = {
      {NodeError::make<K::Expired>(5), true},
      {NodeError::make<K::Expired>(6), false},
      {NodeError::make<K::Expired>(5).with_detail("x"), false},
      {NodeError::make<K::Expired>(5).with_cause(Status{5}), false},
      {NodeError::make<K::Store>(StoreError::make<StoreSpec::Kind::Busy>()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a == c.other, c.equal) << c.other.to_string();
  EXPECT_NE(NodeError::make<K::Store>(StoreError::make<StoreSpec::Kind::Sqlite>("x")),
            NodeError::make<K::Store>(StoreError::make<StoreSpec::Kind::Sqlite>("y")));
}

TEST(ErrorTemplate, AKindChosenAtRunTimeUsesItsOwnText) {
  using CK = CodecError::Kind;
  const CodecError made_at_compile_time[] = {CodecError::make<CK::InvalidByte>(std::size_t{4}),
                                             CodecError::make<CK::InvalidPadding>(std::size_t{4}),
                                             CodecError::make<CK::NotCounted>(std::size_t{4})};
  // Full equality, not just equal text, shows that the run-time form also picks the same detail
  // for each kind.
  for (const auto& expected : made_at_compile_time) {
    const auto error = CodecError::make(expected.kind(), std::size_t{4});
    EXPECT_EQ(error.kind(), expected.kind());
    EXPECT_EQ(error, expected);
  }
  // A plain int is accepted here although Detail is std::size_t.
  EXPECT_EQ(CodecError::make(CK::InvalidPadding, 9).to_string(), "invalid padding at offset 9");
}

// What the build-time checks count and see; the refusals themselves are the compile-failure
// tests (error_compile_fail.cpp).
static_assert(pe::impl::argument_count("") == 0);
static_assert(pe::impl::argument_count("plain {{braces}}") == 0);
static_assert(pe::impl::argument_count("{} and {:>8}") == 2);
// The value takes one argument and the nested width and precision one each, which makes three.
static_assert(pe::impl::argument_count("{:{}.{}}") == 3);
// A repeated index counts once: three fields, but two arguments.
static_assert(pe::impl::argument_count("{1} then {0} and {1}") == 2);
// A named field has no position to count, so the result is -1 and not a number of arguments.
static_assert(pe::impl::argument_count("{name}") == -1);
static_assert(pe::impl::names_enumerator<K::Quoted>());
// Quoted has the value 5, so 6 is the first value past the enumerators. The cast is valid because
// the underlying type is fixed.
static_assert(!pe::impl::names_enumerator<static_cast<K>(6)>());
static_assert(pe::impl::keeps_detail<CodecSpec>(CodecSpec::Kind::InvalidPadding));
static_assert(!pe::impl::keeps_detail<CodecSpec>(CodecSpec::Kind::NotCounted));
// NodeSpec has no detail_kinds at all, and the answer is then false.
static_assert(!pe::impl::keeps_detail<NodeSpec>(K::Expired));
static_assert(pe::impl::names_enumerator<CodecSpec::Kind::InvalidPadding>());

}  // namespace
