// DOS packed dates and times (DOS function 57h) against the host's local
// broken-down time, the same on every host. Internal to src/platform/.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform::internal {

// The packed words of a local time; a time before 1980 becomes the first one
// DOS can show, a time after 2107 the last one. `local` is null when the
// host could not convert the time: `after_range` then says which end it lies
// beyond.
void PackDosDateTime(const std::tm* local, bool after_range, std::uint16_t* date, std::uint16_t* time);

// The local time the words name, with tm_isdst -1 for the host to decide.
// False for words that name no date and time (month 0, minute 63...).
bool UnpackDosDateTime(std::uint16_t date, std::uint16_t time, std::tm* local);

}  // namespace platform::internal
