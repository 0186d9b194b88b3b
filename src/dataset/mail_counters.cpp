#include "dataset/mail_counters.h"

#include <algorithm>

#include "dataset/data_set.h"
#include "platform/low16.h"

namespace tavrin {

namespace {

bool ConferenceInRange(std::int16_t conference) { return conference >= 1 && conference <= ConferenceCount; }

std::int16_t ChangedWaiting(std::int16_t waiting, std::int16_t delta) {
  const std::int32_t sum = std::int32_t{waiting} + delta;
  return sum < 0 ? 0 : platform::Low16(sum);
}

// Changes record n of `file` with its lock held from the read to the write.
// A record that is not in the file is left alone: the held read finds it
// missing and lets its lock go.
template <typename T, typename Change>
void UpdateRecord(DATAFILE<T>& file, std::int32_t n, Change change) {
  HoldLock = 1;
  if (!file.ReadIfPresent(n)) return;
  change(file.Record);
  file.Write(n);
}

template <typename Change>
void UpdateUserConf(std::uint16_t user_number, std::int16_t conference, Change change) {
  if (user_number == 0) return;
  UpdateRecord(UsersSpmFile, SpmRecordNumber(user_number, conference), [&change](USERSSUPMESSAGES& record) {
    change(record);
    CleanUserConfRecord(record);
  });
}

void AdjustUser(std::uint16_t user_number, std::int16_t conference, std::int16_t delta) {
  UpdateUserConf(user_number, conference, [delta](USERSSUPMESSAGES& record) {
    record.MessagesWaiting = ChangedWaiting(record.MessagesWaiting, delta);
  });
}

}  // namespace

std::int32_t SpmRecordNumber(std::uint16_t user_number, std::int16_t conference) {
  const std::uint16_t preceding_users = static_cast<std::uint16_t>(user_number - 1u);
  // At most 65535 * 32767 + 32767 and at least -32768 * 65535 - 32768: within 32 bits.
  return std::int32_t{preceding_users} * ConferenceCount + conference;
}

// The sender's total does not depend on the conference; only the recipient's
// count in it does.
void CountMessage(const char* from_name, const char* to_name, std::int16_t conference) {
  const std::uint16_t sender = FindUser(from_name);
  if (sender != kUserNotFound) {
    UpdateRecord(UsersFile, sender, [](USERSDATA& record) {
      record.MessagesSent = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.MessagesSent) + 1u);
      CleanUserRecord(record);
    });
  }
  if (!ConferenceInRange(conference)) return;
  const std::uint16_t recipient = FindUser(to_name);
  if (recipient == kUserNotFound) return;
  UpdateUserConf(recipient, conference, [](USERSSUPMESSAGES& record) {
    record.MessagesWaiting = platform::Low16(std::int32_t{record.MessagesWaiting} + 1);
  });
}

void AdjustWaiting(const char* name, std::int16_t conference, std::int16_t delta) {
  if (!ConferenceInRange(conference)) return;
  const std::uint16_t user_number = FindUser(name);
  if (user_number != kUserNotFound) AdjustUser(user_number, conference, delta);
}

void AdjustWaitingAll(std::int16_t conference, std::int16_t delta) {
  if (!ConferenceInRange(conference)) return;
  const std::int32_t users = std::min<std::int32_t>(UsersFile.Count(), kLastUserNumber);
  for (std::int32_t u = 1; u <= users; ++u) AdjustUser(static_cast<std::uint16_t>(u), conference, delta);
}

}  // namespace tavrin
