// The words of the operations' answers and errors, for the front ends'
// answers too.
//
// A public header: it includes only the standard library, so that it
// compiles installed as <tavrin/wording.h>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sysop {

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

// A count with its noun, singular for 1 and plural otherwise: "1 record",
// "2 records", "0 records". `plural` is the noun with an "s" unless given.
inline std::string Counted(std::int64_t count, std::string_view noun, std::string_view plural = {}) {
  std::string text = std::to_string(count) + " ";
  if (count == 1) return text.append(noun);
  return plural.empty() ? text.append(noun).append("s") : text.append(plural);
}

}  // namespace sysop
