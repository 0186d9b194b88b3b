/*
 * Runs ParseNumber over a table of texts and ranges, checking both its answer and what it leaves
 * in the output value.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ToolNumbers, OnlyAWholeDecimalNumberInRangeIsTaken) {
  const struct {
    const char* text;
    long long min, max;
    bool taken;
    long long value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"-32768", INT16_MIN, INT16_MAX, true, INT16_MIN},
      {"007", 0, 10, true, 7},
      {"11", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"", 0, 10, false, 0},
      {"-", 0, 10, false, 0},
      {"x", 0, 10, false, 0},
      {"5x", 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"+5", 0, 10, false, 0},
      {"99999999999999999999", LLONG_MIN, LLONG_MAX, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // No row expects -12345, so a refused text that still stored something, such as the 5 of "5x",
    // would show.
    long long value = -12345;
    EXPECT_EQ(tools::ParseNumber(c.text, c.min, c.max, &value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : -12345) << "a refused text leaves the value alone";
  }
}

}  // namespace
