// SYSDAT1.DAT in the main directory: the BBS-wide system record, record 1.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

#pragma pack(push, 1)
struct SYSDAT1DATA {
  std::uint8_t Bytes[4096];
};
#pragma pack(pop)
static_assert(sizeof(SYSDAT1DATA) == 4096);

class SYSDAT1_DAT : public DATAFILE<SYSDAT1DATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // SYSDAT1.DAT in the main directory
};
