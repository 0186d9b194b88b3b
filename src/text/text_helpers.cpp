/*
 * Edits NUL-terminated text inside the caller's own buffer, which must be writable but needs no
 * spare room, since no function here makes the text longer.
 */
#include "text/text_helpers.h"

#include <cstring>

#include "platform/ascii.h"

namespace tavrin {

namespace {

constexpr char kSpace = ' ';
constexpr char kLineFeed = '\n';

}  // namespace

char* StripNewline(char* text) {
  const std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == kLineFeed) text[length - 1] = '\0';
  return text;
}

char* TrimSpaces(char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == kSpace) text[--length] = '\0';
  std::size_t leading = 0;
  while (text[leading] == kSpace) ++leading;
  // Source and target overlap, hence memmove, and the extra byte is the NUL: "  ab" moves 3 bytes.
  std::memmove(text, text + leading, length - leading + 1);
  return text;
}

char* CapitalizeWords(char* text) {
  bool inside_word = false;
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == kSpace) {
      inside_word = false;
    } else {
      *c = inside_word ? platform::AsciiLower(*c) : platform::AsciiUpper(*c);
      inside_word = true;
    }
  }
  return text;
}

}  // namespace tavrin
