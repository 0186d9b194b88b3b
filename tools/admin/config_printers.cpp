// show's printers of the configuration records: SYSDAT1.DAT, SYSDAT2.DAT and
// NODE.DAT.
#include <cstddef>

#include "admin/admin.h"
#include "admin/commands.h"
#include "dataset/node_records.h"
#include "dataset/system_record.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

// A macro because it needs the member's name as text and the size of the array itself; a function
// taking a pointer would lose that size. sizeof covers the whole (record).field, so the field must
// be an array and not a pointer. Renaming a member in the record also renames it in the output.
#define TEXT(out, record, field) (out).Text(#field, (record).field, sizeof(record).field)
#define NUMBER(out, record, field) (out).Number(#field, (record).field)

void admin::PrintSystemRecord(const std::uint8_t* bytes, admin::FieldWriter& out) {
  // `r` is a value of the record type, so the fields below are read by name and not by offsets
  // into `bytes`.
  const auto r = admin::RecordFrom<SYSDAT1DATA>(bytes);
  out.Reserved("SysArea0", r.SysArea0, sizeof r.SysArea0, offsetof(SYSDAT1DATA, SysArea0));
  TEXT(out, r, BbsName);
  TEXT(out, r, SysopName);
  TEXT(out, r, DefaultArchiveType);
  TEXT(out, r, SysText187);
  TEXT(out, r, ScanCommand);
  // Each Begin call needs its End call: one object per archiver pair, all inside the one list.
  out.BeginList("Archivers");
  // A reference to the element, so sizeof in TEXT still sees the arrays of ARCHIVERCOMMANDS.
  for (const ARCHIVERCOMMANDS& pair : r.Archivers) {
    out.BeginObject();
    TEXT(out, pair, AddCommand);
    TEXT(out, pair, ExtractCommand);
    out.EndObject();
  }
  out.EndList();
  TEXT(out, r, SystemDate);
  NUMBER(out, r, NodeCount);
  NUMBER(out, r, SysWord1429);
  NUMBER(out, r, SysWord1431);
  NUMBER(out, r, SysWord1433);
  NUMBER(out, r, SysWord1435);
  NUMBER(out, r, SysWord1437);
  NUMBER(out, r, SysWord1439);
  NUMBER(out, r, SysWord1441);
  NUMBER(out, r, SysWord1443);
  NUMBER(out, r, SysWord1445);
  NUMBER(out, r, SysWord1447);
  NUMBER(out, r, SysWord1449);
  NUMBER(out, r, SysWord1451);
  NUMBER(out, r, SysWord1453);
  NUMBER(out, r, SysWord1455);
  NUMBER(out, r, SysLong1457);
  out.Flags("SystemFlags", r.SystemFlags, sizeof r.SystemFlags, kSystemFlagsDefined);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(SYSDAT1DATA, Reserved));
}

void admin::PrintMainPathRecord(const std::uint8_t* bytes, admin::FieldWriter& out) {
  const auto r = admin::RecordFrom<SYSDAT2DATA>(bytes);
  TEXT(out, r, MainPath);
  // The type in offsetof has to be the one read above. All three records have a member named
  // Reserved, so another record's name would still compile and give that record's offset.
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(SYSDAT2DATA, Reserved));
}

void admin::PrintNodeRecord(const std::uint8_t* bytes, admin::FieldWriter& out) {
  const auto r = admin::RecordFrom<NODEDATA>(bytes);
  TEXT(out, r, ModemInit);
  TEXT(out, r, ErrorControlTag);
  TEXT(out, r, ModemReset);
  TEXT(out, r, ModemAnswer);
  TEXT(out, r, ModemHangUp);
  TEXT(out, r, ModemOffHook);
  TEXT(out, r, NodeDate);
  NUMBER(out, r, NodeNumber);
  NUMBER(out, r, NodeWord161);
  NUMBER(out, r, NodeWord163);
  NUMBER(out, r, NodeWord165);
  NUMBER(out, r, SecurityLevel);
  NUMBER(out, r, NodeWord169);
  NUMBER(out, r, NodeWord171);
  NUMBER(out, r, NodeWord173);
  NUMBER(out, r, NodeLong175);
  // Each record type passes its own constant with its flags: kNodeFlagsDefined here,
  // kSystemFlagsDefined in PrintSystemRecord.
  out.Flags("NodeFlags", r.NodeFlags, sizeof r.NodeFlags, kNodeFlagsDefined);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(NODEDATA, Reserved));
}
