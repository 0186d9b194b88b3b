// Numbers in the words of a companion program's command line.
#pragma once

#include <tavrin/wording.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// True when the whole of `text` is a decimal number, with an optional minus
// sign, within [min, max]; it is then stored in `value`. Anything else ("",
// "x", "12x", "+1", " 1", a number too large for 64 bits) is refused.
inline bool ParseNumber(std::string_view text, long long min, long long max, long long* value) {
  long long number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc{} || stop != end || number < min || number > max) return false;
  *value = number;
  return true;
}

using sysop::Counted;  // "1 record", "2 records"

}  // namespace tools
