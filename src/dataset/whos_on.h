// MWORK\WHOSON.DAT: one 4096-byte record per node.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

#pragma pack(push, 1)
struct WHOSONDATA {
  std::uint8_t Bytes[4096];
};
#pragma pack(pop)
static_assert(sizeof(WHOSONDATA) == 4096);

class WHOSON_DAT : public DATAFILE<WHOSONDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\WHOSON.DAT in the main directory
};
