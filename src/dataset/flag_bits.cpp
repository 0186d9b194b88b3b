/*
 * Clears the tail of a flag bitmap bit by bit.
 */
#include "dataset/flag_bits.h"

namespace tavrin {

void ClearFlagBits(std::uint8_t* bitmap, std::int16_t first_bit, std::int16_t bytes) {
  const std::int32_t end = 8 * static_cast<std::int32_t>(bytes);
  // A negative first_bit starts at 0; 11 with 10 bytes clears bits 11 to 79.
  for (std::int32_t k = first_bit < 0 ? 0 : first_bit; k < end; ++k) SetFlag(bitmap, k, false);
}

}  // namespace tavrin
