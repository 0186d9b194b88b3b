// ParseLevel against two models: the level taken modulo 65536 digit by digit
// (the low 16 bits of a 32-bit wrap-around are the value modulo 65536), and
// the C library's conversion wherever that cannot overflow.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/command.h"
#include "drive.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::int16_t ModelLevel(const std::string& text, std::size_t* digits) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint32_t modulo = 0;
  *digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++*digits)
    modulo = (modulo * 10 + static_cast<std::uint32_t>(text[i] - '0')) % 65536;
  if (negative) modulo = (65536 - modulo) % 65536;
  return static_cast<std::int16_t>(modulo >= 32768 ? static_cast<std::int32_t>(modulo) - 65536 : modulo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string argument = text.substr(0, text.find('\0'));
  std::size_t digits = 0;
  const std::int16_t level = ParseLevel(argument.c_str());
  if (level != ModelLevel(argument, &digits)) fuzz::Disagree("ParseLevel and the modulo model");
  if (digits <= 9 && level != static_cast<std::int16_t>(std::strtol(argument.c_str(), nullptr, 10)))
    fuzz::Disagree("ParseLevel and strtol");
  return 0;
}
