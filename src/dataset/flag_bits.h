// Flag bitmaps of the records: bit k is bit k mod 8 (bit 0 the least
// significant) of byte k div 8.
#pragma once

#include <cstdint>

namespace tavrin {

// Clears every bit k with first_bit <= k < 8 * bytes; all other bits keep their
// values, and nothing changes when first_bit >= 8 * bytes.
void ClearFlagBits(std::uint8_t* bitmap, std::int16_t first_bit, std::int16_t bytes);

// Bit k of the bitmap.
inline bool FlagIsSet(const std::uint8_t* bitmap, int k) { return (bitmap[k / 8] >> (k % 8)) & 1; }
inline void SetFlag(std::uint8_t* bitmap, int k, bool on) {
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << (k % 8));
  bitmap[k / 8] = static_cast<std::uint8_t>(on ? (bitmap[k / 8] | mask) : (bitmap[k / 8] & ~mask));
}

}  // namespace tavrin
