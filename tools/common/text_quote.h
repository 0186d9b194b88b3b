// Texts of the data files shown on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tools {

// Quoted for a terminal: the quote escaped, unprintable bytes as \xNN, and
// backslashes kept as they are, since DOS paths are full of them.
inline std::string TextQuote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      quoted += "\\\"";
    } else if (byte < 0x20 || byte > 0x7E) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace tools
