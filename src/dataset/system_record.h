// SYSDAT1.DAT in the main directory: the BBS-wide system record, record 1.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

#pragma pack(push, 1)

// One archiver's pair of command texts; %F stands for the archive's name and
// is stored as written.
struct ARCHIVERCOMMANDS {
  char AddCommand[81];
  char ExtractCommand[81];
};

struct SYSDAT1DATA {
  std::uint8_t SysArea0[81];  // not interpreted
  char BbsName[41];
  char SysopName[61];
  char DefaultArchiveType[4];
  char SysText187[16];
  char ScanCommand[81];
  ARCHIVERCOMMANDS Archivers[7];
  char SystemDate[9];      // "01/01/90"
  std::int16_t NodeCount;  // nodes created by NODE_DAT::CreateDefault
  std::int16_t SysWord1429;
  std::int16_t SysWord1431;
  std::int16_t SysWord1433;
  std::int16_t SysWord1435;
  std::int16_t SysWord1437;
  std::int16_t SysWord1439;
  std::int16_t SysWord1441;
  std::int16_t SysWord1443;
  std::int16_t SysWord1445;
  std::int16_t SysWord1447;
  std::int16_t SysWord1449;
  std::int16_t SysWord1451;
  std::int16_t SysWord1453;
  std::int16_t SysWord1455;
  std::int32_t SysLong1457;
  std::uint8_t SystemFlags[10];
  std::uint8_t Reserved[2625];
};

#pragma pack(pop)

static_assert(sizeof(ARCHIVERCOMMANDS) == 162);
static_assert(offsetof(ARCHIVERCOMMANDS, AddCommand) == 0);
static_assert(offsetof(ARCHIVERCOMMANDS, ExtractCommand) == 81);

static_assert(sizeof(SYSDAT1DATA) == 4096);
static_assert(offsetof(SYSDAT1DATA, SysArea0) == 0);
static_assert(offsetof(SYSDAT1DATA, BbsName) == 81);
static_assert(offsetof(SYSDAT1DATA, SysopName) == 122);
static_assert(offsetof(SYSDAT1DATA, DefaultArchiveType) == 183);
static_assert(offsetof(SYSDAT1DATA, SysText187) == 187);
static_assert(offsetof(SYSDAT1DATA, ScanCommand) == 203);
static_assert(offsetof(SYSDAT1DATA, Archivers) == 284);
static_assert(offsetof(SYSDAT1DATA, SystemDate) == 1418);
static_assert(offsetof(SYSDAT1DATA, NodeCount) == 1427);
static_assert(offsetof(SYSDAT1DATA, SysWord1429) == 1429);
static_assert(offsetof(SYSDAT1DATA, SysWord1431) == 1431);
static_assert(offsetof(SYSDAT1DATA, SysWord1433) == 1433);
static_assert(offsetof(SYSDAT1DATA, SysWord1435) == 1435);
static_assert(offsetof(SYSDAT1DATA, SysWord1437) == 1437);
static_assert(offsetof(SYSDAT1DATA, SysWord1439) == 1439);
static_assert(offsetof(SYSDAT1DATA, SysWord1441) == 1441);
static_assert(offsetof(SYSDAT1DATA, SysWord1443) == 1443);
static_assert(offsetof(SYSDAT1DATA, SysWord1445) == 1445);
static_assert(offsetof(SYSDAT1DATA, SysWord1447) == 1447);
static_assert(offsetof(SYSDAT1DATA, SysWord1449) == 1449);
static_assert(offsetof(SYSDAT1DATA, SysWord1451) == 1451);
static_assert(offsetof(SYSDAT1DATA, SysWord1453) == 1453);
static_assert(offsetof(SYSDAT1DATA, SysWord1455) == 1455);
static_assert(offsetof(SYSDAT1DATA, SysLong1457) == 1457);
static_assert(offsetof(SYSDAT1DATA, SystemFlags) == 1461);
static_assert(offsetof(SYSDAT1DATA, Reserved) == 1471);

// SystemFlags: flags 0 to 18 are defined.
inline constexpr std::int16_t kSystemFlagsDefined = 19;
inline constexpr std::int16_t kSystemFlagsBytes = 10;

// Copies a default text into a fixed-width text field of a record; the
// defaults fit, and the copy is bounded all the same.
template <std::size_t N>
void SetDefaultText(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// Clears the undefined flag bits and the reserved area, as before every write.
void CleanSystemRecord(SYSDAT1DATA& record);

class SYSDAT1_DAT : public DATAFILE<SYSDAT1DATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // SYSDAT1.DAT in the main directory
  // Writes the default record 1 when SYSDAT1.DAT does not exist at all; an
  // existing file, even an empty one, and this object are left alone.
  void CreateDefault();
  // Writes the default record 1 whether or not the file exists: for a caller
  // that has made sure, under a lock of its own, that the file is empty.
  void WriteDefault();
};

}  // namespace tavrin
