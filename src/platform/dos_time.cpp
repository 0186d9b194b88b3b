/*
 * Converts between a broken-down local time and two 16-bit words: years since 1980, month and day
 * in one; hours, minutes and halved seconds in the other. Halving loses odd seconds, so 59 is
 * stored as 29 and comes back as 58.
 */
#include "platform/dos_time.h"

namespace platform::internal {

namespace {

constexpr int kFirstDosYear = 1980;
constexpr int kLastDosYear = 2107;
constexpr std::uint16_t kFirstDosDate = (1 << 5) | 1;                      // 1980-01-01
constexpr std::uint16_t kLastDosDate = (127 << 9) | (12 << 5) | 31;        // 2107-12-31
constexpr std::uint16_t kLastDosTime = (23 << 11) | (59 << 5) | (58 / 2);  // 23:59:58

}  // namespace

void PackDosDateTime(const std::tm* local, bool after_range, std::uint16_t* date, std::uint16_t* time) {
  // A null time gets a year just outside the range, 1979 or 2108, so a clamp below takes it and
  // the last branch can dereference the pointer.
  const int year =
      local != nullptr ? local->tm_year + 1900 : (after_range ? kLastDosYear + 1 : kFirstDosYear - 1);
  if (year < kFirstDosYear) {
    *date = kFirstDosDate;
    *time = 0;
  } else if (year > kLastDosYear) {
    *date = kLastDosDate;
    *time = kLastDosTime;
  } else {
    *date =
        static_cast<std::uint16_t>((year - kFirstDosYear) << 9 | (local->tm_mon + 1) << 5 | local->tm_mday);
    *time = static_cast<std::uint16_t>(local->tm_hour << 11 | local->tm_min << 5 | local->tm_sec / 2);
  }
}

bool UnpackDosDateTime(std::uint16_t date, std::uint16_t time, std::tm* local) {
  *local = std::tm{};
  local->tm_year = kFirstDosYear + (date >> 9) - 1900;
  local->tm_mon = ((date >> 5) & 15) - 1;
  local->tm_mday = date & 31;
  local->tm_hour = time >> 11;
  local->tm_min = (time >> 5) & 63;
  local->tm_sec = (time & 31) * 2;
  local->tm_isdst = -1;
  // The bit fields can hold more than a clock shows: stored seconds of 30 give 60 and are refused.
  return local->tm_mon >= 0 && local->tm_mon <= 11 && local->tm_mday != 0 && local->tm_hour <= 23 &&
         local->tm_min <= 59 && local->tm_sec <= 59;
}

}  // namespace platform::internal
