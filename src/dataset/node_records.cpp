#include "dataset/node_records.h"

#include <cstring>

#include "dataset/data_set.h"
#include "dataset/directories.h"
#include "dataset/flag_bits.h"
#include "platform/low16.h"

namespace tavrin {

namespace {

// Raises NodeCount of SYSDAT1.DAT record 1 and returns the new count. The
// record stays locked from its read to its write (no Close in between), so
// two nodes created at once never get the same number.
std::int16_t CountNewNode() {
  SysDat1File.Open();
  SysDat1File.Verify(1);
  HoldLock = 1;
  SysDat1File.Read(1);
  SYSDAT1DATA& system = SysDat1File.Record;
  system.NodeCount = platform::Low16(static_cast<std::uint16_t>(system.NodeCount) + 1u);
  CleanSystemRecord(system);
  SysDat1File.Write(1);
  SysDat1File.Close();
  return system.NodeCount;
}

void FillDefaults(NODEDATA& record) {
  std::memset(&record, 0, sizeof record);
  SetDefaultText(record.ModemInit, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  SetDefaultText(record.ErrorControlTag, "ARQ");
  SetDefaultText(record.ModemReset, "ATZ^M");
  SetDefaultText(record.ModemAnswer, "ATA^M");
  SetDefaultText(record.ModemHangUp, "ATH0^M");
  SetDefaultText(record.ModemOffHook, "ATH1^M");
}

void FillNodeSettings(NODEDATA& record) {
  record.NodeWord161 = 1;
  record.NodeWord163 = 5;
  record.NodeWord165 = 1;
  record.SecurityLevel = 0;
  record.NodeWord169 = 3;
  record.NodeWord171 = 0;
  record.NodeLong175 = 2400;
  SetDefaultText(record.NodeDate, "01/01/90");
  SetFlag(record.NodeFlags, 5, true);
}

}  // namespace

void CleanNodeRecord(NODEDATA& record) {
  ClearFlagBits(record.NodeFlags, kNodeFlagsDefined, kNodeFlagsBytes);
  std::memset(record.Reserved, 0, sizeof record.Reserved);
}

std::int16_t SYSDAT2_DAT::Open() { return OpenInDirectory(*this, NodeDirectory, "SYSDAT2.DAT"); }

void SYSDAT2_DAT::CreateDefault() {
  if (ExistsInDirectory(NodeDirectory, "SYSDAT2.DAT")) return;
  std::memset(&Record, 0, sizeof Record);
  // A node directory too long for MainPath (over 79 characters) has already
  // made the path above too long, which is fatal in MakePath; the copy is
  // bounded all the same.
  const std::size_t length = strnlen(NodeDirectory, sizeof Record.MainPath - 2);
  std::memcpy(Record.MainPath, NodeDirectory, length);
  Record.MainPath[length] = '\\';
  WriteFirstRecord(*this,
                   [](SYSDAT2DATA& record) { std::memset(record.Reserved, 0, sizeof record.Reserved); });
}

std::int16_t NODE_DAT::Open() { return OpenInDirectory(*this, NodeDirectory, "NODE.DAT"); }

void NODE_DAT::CreateDefault() {
  if (ExistsInDirectory(NodeDirectory, "NODE.DAT")) return;
  WriteDefault();
}

void NODE_DAT::WriteDefault() {
  FillDefaults(Record);
  Record.NodeNumber = CountNewNode();
  FillNodeSettings(Record);
  WriteFirstRecord(*this, CleanNodeRecord);
}

}  // namespace tavrin
