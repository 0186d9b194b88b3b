/*
 * Builds the default system record and writes it as the first record of SYSDAT1.DAT. CreateDefault
 * goes on to WriteDefault only when the file does not exist. WriteDefault fills the object's own
 * Record, replacing what it held, and passes CleanSystemRecord along to WriteFirstRecord.
 */
#include "dataset/system_record.h"

#include <cstring>

#include "dataset/directories.h"
#include "dataset/flag_bits.h"

namespace tavrin {

namespace {

struct DefaultArchiver {
  const char* add;
  const char* extract;
};

constexpr DefaultArchiver kDefaultArchivers[7] = {
    {"PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F"},
    {"ARJ.EXE a %F", "ARJ.EXE e %F"},
    {"LHA.EXE a /m %F", "LHA.EXE e %F"},
    {"PAK.EXE a /c %F", "PAK.EXE e %F"},
    {"PAK.EXE a %F", "PAK.EXE e %F"},
    {"PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F"},
    {"RAR.EXE a %F", "RAR.EXE e %F"},
};

void FillDefaults(SYSDAT1DATA& record) {
  // Fields not set below, such as NodeCount and SysArea0, keep this zero.
  std::memset(&record, 0, sizeof record);
  SetDefaultText(record.BbsName, "Unnamed BBS");
  SetDefaultText(record.SysopName, "Joe Sysop");
  SetDefaultText(record.DefaultArchiveType, "ZIP");
  SetDefaultText(record.ScanCommand, "SCAN.EXE %F /ALL /NOMEM");
  // Table entry k fills Archivers[k], so the table's order is the stored order; 7 is the length of
  // both arrays.
  for (int k = 0; k < 7; ++k) {
    SetDefaultText(record.Archivers[k].AddCommand, kDefaultArchivers[k].add);
    SetDefaultText(record.Archivers[k].ExtractCommand, kDefaultArchivers[k].extract);
  }
  record.SysWord1437 = 60;
  record.SysWord1439 = 5;
  record.SysWord1441 = 60;
  record.SysWord1443 = 100;
  record.SysWord1445 = 10;
  record.SysWord1447 = 60;
  record.SysWord1449 = 1;
  SetDefaultText(record.SystemDate, "01/01/90");
  for (int flag : {0, 3, 4}) SetFlag(record.SystemFlags, flag, true);
}

}  // namespace

void CleanSystemRecord(SYSDAT1DATA& record) {
  // The 10 bytes hold 80 bits: flags 0 to 18 stay, the other 61 bits are cleared.
  ClearFlagBits(record.SystemFlags, kSystemFlagsDefined, kSystemFlagsBytes);
  std::memset(record.Reserved, 0, sizeof record.Reserved);
}

std::int16_t SYSDAT1_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "SYSDAT1.DAT"); }

void SYSDAT1_DAT::CreateDefault() {
  if (ExistsInDirectory(MainDirectory, "SYSDAT1.DAT")) return;
  WriteDefault();
}

void SYSDAT1_DAT::WriteDefault() {
  FillDefaults(Record);
  WriteFirstRecord(*this, CleanSystemRecord);
}

}  // namespace tavrin
