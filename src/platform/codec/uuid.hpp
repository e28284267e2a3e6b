// Random version-4 UUIDs in their text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform::codec {

// A random version-4 UUID as 36 lowercase characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// The text form of 16 bytes with the version and variant bits set as version 4 requires.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace platform::codec
