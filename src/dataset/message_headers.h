// A conference's header file MWORK\Mnnnn.HDR: 1024-byte headers in ascending
// order of message number.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

#pragma pack(push, 1)
struct MHDRDATA {
  std::uint8_t Bytes[1024];
};
#pragma pack(pop)
static_assert(sizeof(MHDRDATA) == 1024);

class MNNNN_HDR : public DATAFILE<MHDRDATA> {
 public:
  using DATAFILE::Open;
  // MWORK\M%04d.HDR for the conference, in the main directory.
  std::int16_t Open(std::int16_t conference);
};
