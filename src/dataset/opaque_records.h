// Data files whose records the system does not interpret: it handles them
// as blocks of their record size.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

#pragma pack(push, 1)
struct MCONFDATA {
  std::uint8_t Bytes[1024];
};
struct NETWORKDATA {
  std::uint8_t Bytes[256];
};
struct FAREADATA {
  std::uint8_t Bytes[4096];
};
struct DOORSTMPDATA {
  std::uint8_t Bytes[42];
};
struct EVENTSDATA {
  std::uint8_t Bytes[256];
};
#pragma pack(pop)
static_assert(sizeof(MCONFDATA) == 1024);
static_assert(sizeof(NETWORKDATA) == 256);
static_assert(sizeof(FAREADATA) == 4096);
static_assert(sizeof(DOORSTMPDATA) == 42);
static_assert(sizeof(EVENTSDATA) == 256);

class MCONF_DAT : public DATAFILE<MCONFDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\MCONF.DAT in the main directory
};

class NETWORK_DAT : public DATAFILE<NETWORKDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\NETWORK.DAT in the main directory
};

class FAREA_DAT : public DATAFILE<FAREADATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\FAREA.DAT in the main directory
};

class DOORS_TMP : public DATAFILE<DOORSTMPDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // NWORK\DOORS.TMP in the node directory
};

class EVENTS_DAT : public DATAFILE<EVENTSDATA> {
 public:
  // NWORK\ followed by `name`, in the node directory. Hides the template's
  // Open(path); the reopen inside Read and Write still uses it.
  std::int16_t Open(const char* name);
};

}  // namespace tavrin
