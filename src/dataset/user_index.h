// MWORK\USERS.IDX and MWORK\ALIAS.IDX: on-disk hash tables of user names and
// aliases, one 65-byte slot per record.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

#pragma pack(push, 1)
struct USERSINDEX {
  std::uint8_t Bytes[65];
};
#pragma pack(pop)
static_assert(sizeof(USERSINDEX) == 65);

// The selectors of USERS_IDX::Open.
inline constexpr std::int16_t kUserNameIndex = 0;  // MWORK\USERS.IDX
inline constexpr std::int16_t kAliasIndex = 1;     // MWORK\ALIAS.IDX

class USERS_IDX : public DATAFILE<USERSINDEX> {
 public:
  using DATAFILE::Open;
  // 0 opens MWORK\USERS.IDX, 1 MWORK\ALIAS.IDX; any other value does nothing.
  std::int16_t Open(std::int16_t which);
};
