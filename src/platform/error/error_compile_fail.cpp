// Declarations and constructions the error template must refuse at compile time. Each CTest
// `platform_error_refuses_<case>` compiles this file with one ERROR_CASE and expects the named
// diagnostic; ERROR_CASE 0 must compile, so that the refusals are the cases' own.

#include <cstdint>
#include <string>

#include "platform/error/error.hpp"

namespace {

namespace pe = platform::error;

struct Spec {
  enum class Kind : std::uint8_t { Plain, Number, Named };
#if ERROR_CASE == 4  // a kind missing from the table
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Plain, "plain"},
      {Kind::Number, "number {}"},
  };
#elif ERROR_CASE == 8  // a kind keeping its detail whose text takes no argument
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Plain, "plain"},
      {Kind::Number, "number {:d}"},
      {Kind::Named, "named {}"},
  };
  static constexpr Kind detail_kinds[] = {Kind::Plain};
#elif ERROR_CASE == 5  // a kind named twice
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Plain, "plain"},
      {Kind::Number, "number {}"},
      {Kind::Number, "number {}"},
  };
#else
  static constexpr pe::Text<Kind> table[] = {
      {Kind::Plain, "plain"},
      {Kind::Number, "number {:d}"},
      {Kind::Named, "named {}"},
  };
#endif
};
using E = pe::Error<Spec>;

}  // namespace

int main() {
#if ERROR_CASE == 1  // a missing argument
  auto e = E::make<E::Kind::Number>();
#elif ERROR_CASE == 2  // an extra argument
  auto e = E::make<E::Kind::Named>("a", "b");
#elif ERROR_CASE == 3  // an argument its field cannot format
  auto e = E::make<E::Kind::Number>(std::string("seven"));
#elif ERROR_CASE == 6  // a kind chosen at run time whose texts differ in their arguments
  auto e = E::make(E::Kind::Plain, 1);
#elif ERROR_CASE == 7  // a cause the declaration does not name
  auto e = E::make<E::Kind::Plain>().with_cause(std::string("why"));
#else
  auto e = E::make<E::Kind::Number>(7);
#endif
  return e.to_string().empty() ? 1 : 0;
}
