// The node directory's own records: SYSDAT2.DAT, which names the BBS main
// directory, and NODE.DAT, the node's configuration (record 1).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

#pragma pack(push, 1)

struct SYSDAT2DATA {
  char MainPath[81];  // the BBS main directory, at most 80 characters
  std::uint8_t Reserved[175];
};

struct NODEDATA {
  char ModemInit[81];
  char ErrorControlTag[5];
  char ModemReset[16];
  char ModemAnswer[16];
  char ModemHangUp[16];
  char ModemOffHook[16];
  char NodeDate[9];  // "01/01/90"
  std::int16_t NodeNumber;
  std::int16_t NodeWord161;
  std::int16_t NodeWord163;
  std::int16_t NodeWord165;
  std::int16_t SecurityLevel;
  std::int16_t NodeWord169;
  std::int16_t NodeWord171;
  std::int16_t NodeWord173;
  std::int32_t NodeLong175;
  std::uint8_t NodeFlags[10];
  std::uint8_t Reserved[3907];
};

#pragma pack(pop)

static_assert(sizeof(SYSDAT2DATA) == 256);
static_assert(offsetof(SYSDAT2DATA, MainPath) == 0);
static_assert(offsetof(SYSDAT2DATA, Reserved) == 81);

static_assert(sizeof(NODEDATA) == 4096);
static_assert(offsetof(NODEDATA, ModemInit) == 0);
static_assert(offsetof(NODEDATA, ErrorControlTag) == 81);
static_assert(offsetof(NODEDATA, ModemReset) == 86);
static_assert(offsetof(NODEDATA, ModemAnswer) == 102);
static_assert(offsetof(NODEDATA, ModemHangUp) == 118);
static_assert(offsetof(NODEDATA, ModemOffHook) == 134);
static_assert(offsetof(NODEDATA, NodeDate) == 150);
static_assert(offsetof(NODEDATA, NodeNumber) == 159);
static_assert(offsetof(NODEDATA, NodeWord161) == 161);
static_assert(offsetof(NODEDATA, NodeWord163) == 163);
static_assert(offsetof(NODEDATA, NodeWord165) == 165);
static_assert(offsetof(NODEDATA, SecurityLevel) == 167);
static_assert(offsetof(NODEDATA, NodeWord169) == 169);
static_assert(offsetof(NODEDATA, NodeWord171) == 171);
static_assert(offsetof(NODEDATA, NodeWord173) == 173);
static_assert(offsetof(NODEDATA, NodeLong175) == 175);
static_assert(offsetof(NODEDATA, NodeFlags) == 179);
static_assert(offsetof(NODEDATA, Reserved) == 189);

// NodeFlags: flags 0 to 10 are defined.
inline constexpr std::int16_t kNodeFlagsDefined = 11;
inline constexpr std::int16_t kNodeFlagsBytes = 10;

// Clears the undefined flag bits and the reserved area, as before every write.
void CleanNodeRecord(NODEDATA& record);

class SYSDAT2_DAT : public DATAFILE<SYSDAT2DATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // SYSDAT2.DAT in the node directory
  // Writes record 1 naming the node directory, followed by one backslash, as
  // the main directory, when SYSDAT2.DAT does not exist at all; an existing
  // file, even an empty one, and this object are left alone.
  void CreateDefault();
};

class NODE_DAT : public DATAFILE<NODEDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // NODE.DAT in the node directory
  // When NODE.DAT does not exist at all: counts the new node in SYSDAT1.DAT
  // (through SysDat1File, which must hold a record) and writes the default
  // record 1 with that count as its NodeNumber. Once DetectShare has found
  // the file-sharing module, the count's read and write hold the record's
  // lock, so nodes created at the same moment by several processes get
  // distinct numbers. An existing file and this object are left alone.
  void CreateDefault();
  // Counts the new node and writes the default record 1 whether or not the
  // file exists: for a caller that has made sure, under a lock of its own,
  // that the file is empty.
  void WriteDefault();
};

}  // namespace tavrin
