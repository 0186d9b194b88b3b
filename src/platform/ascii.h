// Letter case the DOS way: only a to z and A to Z change, whatever the
// locale; every other byte, those above 127 among them, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space as the C locale's isspace reads it: blank, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` with each control byte (0x00 to 0x1F, 0x7F) written as \xNN, so
// that a byte from a damaged data file cannot steer the terminal that shows
// it; every other byte stays as it is, and so do the line ends of a text of
// several lines when `lines` says so.
inline std::string WithoutControlBytes(std::string_view text, bool lines = false) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7F) || (lines && c == '\n')) {
      shown += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  }
  return shown;
}

}  // namespace platform
