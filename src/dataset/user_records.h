// MWORK\USERS.DAT (one record per user, user u being record u), MWORK\USERS.SPM
// (one record per user and conference) and MWORK\USERS.SPF (not interpreted).
// The areas this system does not use are written back as they were read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

#pragma pack(push, 1)

struct USERSDATA {
  std::uint8_t UserArea0[448];  // not interpreted
  std::int32_t MessagesSent;
  std::uint8_t UserArea452[6];  // not interpreted
  std::uint8_t UserFlags[10];
  std::uint8_t Reserved[556];
};

struct USERSSUPMESSAGES {
  std::uint8_t SpmArea0[8];  // not interpreted
  std::int16_t MessagesWaiting;
  std::uint8_t SpmArea10[2];  // not interpreted
  std::uint8_t UserConfFlags;
};

struct USERSSUPFILES {
  std::uint8_t SpfArea0[1];  // not interpreted
};

#pragma pack(pop)

static_assert(sizeof(USERSDATA) == 1024);
static_assert(offsetof(USERSDATA, UserArea0) == 0);
static_assert(offsetof(USERSDATA, MessagesSent) == 448);
static_assert(offsetof(USERSDATA, UserArea452) == 452);
static_assert(offsetof(USERSDATA, UserFlags) == 458);
static_assert(offsetof(USERSDATA, Reserved) == 468);

static_assert(sizeof(USERSSUPMESSAGES) == 13);
static_assert(offsetof(USERSSUPMESSAGES, SpmArea0) == 0);
static_assert(offsetof(USERSSUPMESSAGES, MessagesWaiting) == 8);
static_assert(offsetof(USERSSUPMESSAGES, SpmArea10) == 10);
static_assert(offsetof(USERSSUPMESSAGES, UserConfFlags) == 12);

static_assert(sizeof(USERSSUPFILES) == 1);
static_assert(offsetof(USERSSUPFILES, SpfArea0) == 0);

// UserFlags: flags 0 to 9 are defined. UserConfFlags: flags 0 and 1.
inline constexpr std::int16_t kUserFlagsDefined = 10;
inline constexpr std::int16_t kUserFlagsBytes = 10;
inline constexpr std::int16_t kUserConfFlagsDefined = 2;
inline constexpr std::int16_t kUserConfFlagsBytes = 1;

// Clear the undefined flag bits (and for a user record the reserved area), as
// before every write.
void CleanUserRecord(USERSDATA& record);
void CleanUserConfRecord(USERSSUPMESSAGES& record);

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

}  // namespace tavrin
