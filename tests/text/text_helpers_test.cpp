/*
 * Checks three helpers that edit a C string in place: one removes a trailing line feed, one trims
 * spaces and one capitalizes words. Each test is a table of texts before and after, which
 * ExpectInPlace runs through the helper, so a new case is one more row.
 */
#include "text/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

struct Case {
  std::string before;
  std::string after;
};

// Runs `helper` on a heap copy of each text of exactly its size, so that a
// write past the terminator is caught, and checks the result in place.
void ExpectInPlace(char* (*helper)(char*), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.before + "\"");
    // The buffer has no spare byte: "line\n" gets its 5 characters and the terminator, 6 bytes in
    // all.
    std::vector<char> text(c.before.begin(), c.before.end());
    text.push_back('\0');
    // The helper must return the start of the buffer it was given, so TrimSpaces has to move "two
    // words" down over the leading spaces instead of returning a pointer past them.
    EXPECT_EQ(helper(text.data()), text.data());
    EXPECT_EQ(std::string(text.data()), c.after);
  }
}

TEST(TextHelpersTest, StripNewlineRemovesOneTrailingLineFeedOnly) {
  ExpectInPlace(StripNewline, {
                                  {"", ""},
                                  {"\n", ""},
                                  {"line", "line"},
                                  {"line\n", "line"},
                                  {"line\n\n", "line\n"},
                                  {"line\r\n", "line\r"},
                                  {"line\r", "line\r"},
                                  {"a\nb", "a\nb"},
                              });
}

TEST(TextHelpersTest, TrimSpacesRemovesOnlySpacesAtBothEnds) {
  ExpectInPlace(TrimSpaces, {
                                {"", ""},
                                {"   ", ""},
                                {"word", "word"},
                                {"  two words  ", "two words"},
                                {"a   b", "a   b"},
                                {"\tword ", "\tword"},
                                {" word\t", "word\t"},
                                {" \n", "\n"},
                            });
}

// A word starts at the beginning or after a space, so letters after a tab, hyphen or apostrophe
// become lower case. The byte 0xE9 stands first in its word and stays as it is, and the "L" after
// it is lowered.
TEST(TextHelpersTest, CapitalizeWordsSplitsAtSpacesOnly) {
  ExpectInPlace(CapitalizeWords, {
                                     {"", ""},
                                     {"hELLO wORLD", "Hello World"},
                                     {"  two   SPACES ", "  Two   Spaces "},
                                     {"1st PLACE", "1st Place"},
                                     {"o'NEIL-SMITH", "O'neil-smith"},
                                     {"tab\tSEPARATED", "Tab\tseparated"},
                                     {"\xe9LAN x", "\xe9lan X"},
                                     {"a", "A"},
                                 });
}

}  // namespace
