// MWORK\USERS.DAT (one record per user), MWORK\USERS.SPM (one record per user
// and conference) and MWORK\USERS.SPF.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

#pragma pack(push, 1)
struct USERSDATA {
  std::uint8_t Bytes[1024];
};
struct USERSSUPMESSAGES {
  std::uint8_t Bytes[13];
};
struct USERSSUPFILES {
  std::uint8_t Bytes[1];
};
#pragma pack(pop)
static_assert(sizeof(USERSDATA) == 1024);
static_assert(sizeof(USERSSUPMESSAGES) == 13);
static_assert(sizeof(USERSSUPFILES) == 1);

class USERS_DAT : public DATAFILE<USERSDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\USERS.DAT in the main directory
};

class USERS_SPM : public DATAFILE<USERSSUPMESSAGES> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\USERS.SPM in the main directory
};

class USERS_SPF : public DATAFILE<USERSSUPFILES> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\USERS.SPF in the main directory
};
