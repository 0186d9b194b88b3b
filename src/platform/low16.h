// The 16-bit arithmetic of the system: a count or a sum kept in a signed
// 16-bit field is its low 16 bits, as a 16-bit DOS program's register held it.
#pragma once

#include <cstdint>

namespace platform {

constexpr std::int16_t Low16(std::uint32_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

static_assert(Low16(0x18000u) == INT16_MIN && Low16(0xFFFFFFFFu) == -1 && Low16(32767u) == 32767);

}  // namespace platform
