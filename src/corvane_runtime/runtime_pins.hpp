// The pin document compiled into the program (generated from engine/ at build time).
#pragma once

#include <string_view>

namespace corvane_runtime::pins {

std::string_view embedded_runtime_pins() noexcept;

}  // namespace corvane_runtime::pins
