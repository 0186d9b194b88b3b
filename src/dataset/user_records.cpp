#include "dataset/user_records.h"

#include <cstring>

#include "dataset/directories.h"
#include "dataset/flag_bits.h"

namespace tavrin {

void CleanUserRecord(USERSDATA& record) {
  ClearFlagBits(record.UserFlags, kUserFlagsDefined, kUserFlagsBytes);
  std::memset(record.Reserved, 0, sizeof record.Reserved);
}

void CleanUserConfRecord(USERSSUPMESSAGES& record) {
  // UserConfFlags is a single byte, not an array, so its address is passed with a length of 1.
  ClearFlagBits(&record.UserConfFlags, kUserConfFlagsDefined, kUserConfFlagsBytes);
}

std::int16_t USERS_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.DAT"); }

std::int16_t USERS_SPM::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.SPM"); }

std::int16_t USERS_SPF::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.SPF"); }

}  // namespace tavrin
