// Fields of the data files read and written byte by byte, little-endian as
// the layouts store them, so that a test checks the bytes on disk apart from
// the layouts of the code under test. Header-only and free of GoogleTest, for
// tests, bench and fuzz alike. Offsets past the end throw (std::out_of_range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test {

inline std::uint16_t FieldU16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}
inline std::int16_t FieldI16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::int16_t>(FieldU16(bytes, at));
}
inline void SetFieldU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<std::uint8_t>(value & 0xFF);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace test
