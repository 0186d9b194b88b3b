// Letter case the DOS way: only a to z and A to Z change, whatever the
// locale; every other byte, those above 127 among them, stays as it is.
#pragma once

namespace platform {

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space as the C locale's isspace reads it: blank, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace platform
