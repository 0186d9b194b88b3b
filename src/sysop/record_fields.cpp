/*
 * Shows one record of a data file as a tree of named fields. ReadRecordFields picks a layout by
 * the file's name, reads the raw bytes under the record's lock and hands them to the describer at
 * the same index as the layout. The describer copies the bytes into the record's struct and calls
 * FieldList in layout order, which builds the tree in the caller's vector. RecordSizeOf uses the
 * same name matching but also knows files that have a size and no describer.
 */
#include "sysop/record_fields.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/flag_bits.h"
#include "platform/ascii.h"
#include "sysop/inspect.h"
#include "sysop/tree.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {
namespace {

// A record's fields as they are described, in layout order, with objects and
// lists nested.
class FieldList {
 public:
  // The caller's vector is the bottom of the stack and must outlive this object; fields outside
  // any object or list go straight into it.
  explicit FieldList(std::vector<RecordField>* fields) : open_{fields} {}

  void Number(const char* name, std::int64_t value) {
    RecordField& field = Put(name, RecordField::Type::kNumber);
    field.number = value;
  }
  // A text field of `width` bytes, up to its terminator.
  void Text(const char* name, const char* bytes, std::size_t width) {
    RecordField& field = Put(name, RecordField::Type::kText);
    // A text that fills its field has no terminator, so strnlen stops at `width` and does not run
    // into the next field.
    field.text.assign(bytes, strnlen(bytes, width));
  }
  // The set bits of a bitmap; those at or past `defined` are undefined.
  void Flags(const char* name, const std::uint8_t* bitmap, std::size_t bytes, int defined) {
    RecordField& field = Put(name, RecordField::Type::kFlags);
    // Two bytes with `defined` 10 give bits 0 to 15: a set bit 3 goes to `set`, a set bit 12 to
    // `undefined`, and clear bits are not listed.
    for (int k = 0; k < static_cast<int>(8 * bytes); ++k)
      if (FlagIsSet(bitmap, k)) (k < defined ? field.set : field.undefined).push_back(k);
  }
  // Bytes that should be zero, at `record_offset` in the record.
  void Reserved(const char* name, const std::uint8_t* bytes, std::size_t count, std::size_t record_offset) {
    RecordField& field = Put(name, RecordField::Type::kReserved);
    // Positions are counted from the start of the record: byte 3 of an area at offset 100 is
    // listed as 103. An area that is all zero keeps its field, with an empty list.
    for (std::size_t i = 0; i < count; ++i)
      if (bytes[i] != 0) field.nonzero.push_back({record_offset + i, bytes[i]});
  }
  // Fields added from here on become members of the new object, until EndObject. A null name is
  // for an object inside a list, where its position tells it apart.
  void BeginObject(const char* name = nullptr) {
    open_.push_back(&Put(name, RecordField::Type::kObject).members);
  }
  // Each Begin needs its End, in nested order; one End too many would pop the caller's vector, and
  // the next field would have nowhere to go.
  void EndObject() { open_.pop_back(); }
  void BeginList(const char* name) { open_.push_back(&Put(name, RecordField::Type::kList).members); }
  void EndList() { open_.pop_back(); }

 private:
  // Appends to the innermost open level. The reference holds only until the next append there,
  // which may move the elements, so the callers fill the field at once.
  RecordField& Put(const char* name, RecordField::Type type) {
    RecordField& field = open_.back()->emplace_back();
    field.type = type;
    if (name != nullptr) field.name = name;
    return field;
  }

  // Innermost level last. Each pointer past the first leads into an element of the level below it,
  // and stays valid because only the last level is appended to while deeper ones are open.
  std::vector<std::vector<RecordField>*> open_;
};

// A record's layout, from raw bytes that need not be aligned for it.
template <typename Record>
Record RecordFrom(const std::uint8_t* bytes) {
  // The buffer must hold at least sizeof(Record) bytes; ReadRecordFields sizes it from the layout,
  // whose entry must therefore stand beside the describer of the same struct.
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

// The member's own name becomes the shown name, so renaming a struct member changes the output.
// The field must be a true array, since sizeof of a pointer would give the wrong width.
#define TEXT(out, record, field) (out).Text(#field, (record).field, sizeof(record).field)
#define NUMBER(out, record, field) (out).Number(#field, (record).field)

// The areas around the two numbers are reported by their nonzero bytes alone, so a header as
// AddMessageHeader fills it shows its two numbers and three empty areas.
void DescribeHeader(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<MHDRDATA>(bytes);
  out.Reserved("HdrArea0", r.HdrArea0, sizeof r.HdrArea0, offsetof(MHDRDATA, HdrArea0));
  out.Number("MessageNumber", r.MessageNumber);
  out.Reserved("HdrArea307", r.HdrArea307, sizeof r.HdrArea307, offsetof(MHDRDATA, HdrArea307));
  out.Number("HdrLong315", r.HdrLong315);
  out.Reserved("HdrArea319", r.HdrArea319, sizeof r.HdrArea319, offsetof(MHDRDATA, HdrArea319));
}

void DescribeNode(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<NODEDATA>(bytes);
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
  // Bits from kNodeFlagsDefined up still appear, as undefined ones, so stray bits in the record
  // are not hidden.
  out.Flags("NodeFlags", r.NodeFlags, sizeof r.NodeFlags, kNodeFlagsDefined);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(NODEDATA, Reserved));
}

void DescribeSystem(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<SYSDAT1DATA>(bytes);
  out.Reserved("SysArea0", r.SysArea0, sizeof r.SysArea0, offsetof(SYSDAT1DATA, SysArea0));
  TEXT(out, r, BbsName);
  TEXT(out, r, SysopName);
  TEXT(out, r, DefaultArchiveType);
  TEXT(out, r, SysText187);
  TEXT(out, r, ScanCommand);
  out.BeginList("Archivers");
  // Each pair becomes an unnamed object, in array order; the calls between BeginObject and
  // EndObject land in that object and not beside it.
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

// The same MainPath field that NodesNamingTheMainElsewhere compares, here with the rest of its
// record.
void DescribeMainPath(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<SYSDAT2DATA>(bytes);
  TEXT(out, r, MainPath);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(SYSDAT2DATA, Reserved));
}

void DescribeUser(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<USERSDATA>(bytes);
  out.Reserved("UserArea0", r.UserArea0, sizeof r.UserArea0, offsetof(USERSDATA, UserArea0));
  out.Number("MessagesSent", r.MessagesSent);
  out.Reserved("UserArea452", r.UserArea452, sizeof r.UserArea452, offsetof(USERSDATA, UserArea452));
  out.Flags("UserFlags", r.UserFlags, sizeof r.UserFlags, kUserFlagsDefined);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(USERSDATA, Reserved));
}

void DescribeUserConference(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<USERSSUPMESSAGES>(bytes);
  out.Reserved("SpmArea0", r.SpmArea0, sizeof r.SpmArea0, offsetof(USERSSUPMESSAGES, SpmArea0));
  out.Number("MessagesWaiting", r.MessagesWaiting);
  out.Reserved("SpmArea10", r.SpmArea10, sizeof r.SpmArea10, offsetof(USERSSUPMESSAGES, SpmArea10));
  // A single byte and not an array, hence the address; its size of 1 gives bits 0 to 7.
  out.Flags("UserConfFlags", &r.UserConfFlags, sizeof r.UserConfFlags, kUserConfFlagsDefined);
}

void DescribeWhosOn(const std::uint8_t* bytes, FieldList& out) {
  const auto r = RecordFrom<WHOSONDATA>(bytes);
  out.Reserved("WhoArea0", r.WhoArea0, sizeof r.WhoArea0, offsetof(WHOSONDATA, WhoArea0));
  // The unread bytes in the order a take gives them, as hexadecimal text,
  // since they may be any byte value, NUL included.
  const std::uint16_t get = RingSlot(r.RingGet);
  const std::uint16_t count = RingUnread(r);
  std::string unread;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Room for a space, two digits and the terminator. The first byte goes without the space, so
    // 41, 00 and 0D come out as "41 00 0D".
    char hex[4];
    // The index wraps at the ring's end: with `get` on the last slot, the second unread byte comes
    // from slot 0.
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", r.Ring[(get + i) % kRingSize]);
    unread += hex;
  }
  out.Number("UnreadCount", count);
  out.Text("Unread", unread.c_str(), unread.size());
  out.Reserved("WhoArea1085", r.WhoArea1085, sizeof r.WhoArea1085, offsetof(WHOSONDATA, WhoArea1085));
  // Both positions are shown as stored, while the unread text above starts from what RingSlot
  // makes of RingGet.
  out.Number("RingPut", r.RingPut);
  out.Number("RingGet", r.RingGet);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(WHOSONDATA, Reserved));
}

#undef TEXT
#undef NUMBER

// A # run in a name stands for digits, as FileNameMatches reads it. The position of an entry is
// also its index into kDescribers, so a new layout goes into both tables at the same place.
constexpr RecordLayout kLayouts[] = {
    {"M####.HDR", sizeof(MHDRDATA)},      {"NODE.DAT", sizeof(NODEDATA)},
    {"SYSDAT1.DAT", sizeof(SYSDAT1DATA)}, {"SYSDAT2.DAT", sizeof(SYSDAT2DATA)},
    {"USERS.DAT", sizeof(USERSDATA)},     {"USERS.SPM", sizeof(USERSSUPMESSAGES)},
    {"WHOSON.DAT", sizeof(WHOSONDATA)},
};
// Beside kLayouts, one for one.
constexpr void (*kDescribers[])(const std::uint8_t* record, FieldList& out) = {
    DescribeHeader, DescribeNode,           DescribeSystem, DescribeMainPath,
    DescribeUser,   DescribeUserConference, DescribeWhosOn,
};
// Compares the lengths only; two entries swapped in one table would still compile and describe a
// record by the wrong struct.
static_assert(std::size(kLayouts) == std::size(kDescribers));

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts both separators, since callers pass host paths as well as DOS paths. A path that ends in
// a separator gives an empty name, which matches no layout.
std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads record n under the record's lock, as the nodes do.
Result<Done> ReadRecord(const char* path, std::size_t size, std::int32_t n,
                        std::vector<std::uint8_t>* record) {
  platform::Stream* stream = SharedOpen(path, "rb", static_cast<std::uint8_t>(platform::Sharing::kDenyNone));
  if (stream == nullptr) {
    // The open says only that it failed; examining the path afterwards gives the reason, which
    // chooses between not found, permission denied and a plain I/O failure.
    const platform::PathTrouble trouble = platform::ExaminePath(path, platform::OpenMode::kRead);
    const bool missing = trouble.status == platform::Status::kFileNotFound ||
                         trouble.status == platform::Status::kPathNotFound;
    const std::string message = (missing ? "no " : "cannot open ") + std::string(path) +
                                (trouble.reason.empty() ? "" : ": " + trouble.reason);
    if (missing) return NotFound(message);
    return trouble.status == platform::Status::kAccessDenied ? PermissionDenied(message) : IoFailure(message);
  }
  // Whole records only: 250 bytes of 100-byte records count as 2, so record 3 is reported as not
  // held, not as a failed read.
  const std::int64_t records = FileLength(stream) / static_cast<std::int64_t>(size);
  Result<Done> read = Done{};
  if (n > records) {
    read = NotFound(std::string(path) + " holds " + Counted(records, "record") + ", so no record " +
                    std::to_string(n));
  } else if (platform::Seek(stream, (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(size),
                            platform::Origin::kStart) != platform::Status::kOk ||
             LockedRead(record->data(), static_cast<std::uint16_t>(size), 1, stream) != 1) {
    read = IoFailure(std::string("cannot read record ") + std::to_string(n) + " of " + path);
  }
  // Reached on success and on both failures above, which is why they set `read` and do not return.
  platform::Close(stream);
  return read;
}

}  // namespace

std::span<const RecordLayout> RecordLayouts() { return kLayouts; }

// Matches the whole name without regard to ASCII case. Each # run needs at least its own number of
// digits and takes as many as follow: M####.HDR matches m0001.hdr and M12345.HDR, but not
// M123.HDR. Because a run is greedy, a literal digit right after it in a pattern could never
// match.
bool FileNameMatches(const char* pattern, const std::string& name) {
  std::size_t at = 0;
  for (const char* p = pattern; *p != '\0';) {
    if (*p == '#') {
      std::size_t run = 0;
      for (; *p == '#'; ++p) ++run;
      std::size_t digits = 0;
      while (at < name.size() && IsDigit(name[at])) ++at, ++digits;
      if (digits < run) return false;
      continue;
    }
    if (at >= name.size() || platform::AsciiUpper(*p) != platform::AsciiUpper(name[at])) return false;
    ++p;
    ++at;
  }
  // Text left over after the pattern is a mismatch, so NODE.DAT.BAK is not taken for NODE.DAT.
  return at == name.size();
}

const RecordLayout* FindRecordLayout(const std::string& path) {
  const std::string name = LastComponent(path);
  for (const RecordLayout& layout : kLayouts)
    if (FileNameMatches(layout.file_name, name)) return &layout;
  return nullptr;
}

// Goes by the name alone and opens nothing, so it also answers for a file that does not exist.
std::size_t RecordSizeOf(const std::string& path) {
  if (const RecordLayout* layout = FindRecordLayout(path)) return layout->record_size;
  // Kept apart from kLayouts because these files have no describer: their locks can be counted in
  // records, while ReadRecordFields refuses them.
  constexpr RecordLayout kWithoutLayout[] = {
      {"USERS.IDX", sizeof(USERSINDEX)},    {"ALIAS.IDX", sizeof(USERSINDEX)},
      {"USERS.SPF", sizeof(USERSSUPFILES)}, {"MCONF.DAT", sizeof(MCONFDATA)},
      {"NETWORK.DAT", sizeof(NETWORKDATA)}, {"FAREA.DAT", sizeof(FAREADATA)},
      {"DOORS.TMP", sizeof(DOORSTMPDATA)},
  };
  const std::string name = LastComponent(path);
  for (const RecordLayout& file : kWithoutLayout)
    if (FileNameMatches(file.file_name, name)) return file.record_size;
  return 0;
}

Result<ShownRecord> ReadRecordFields(const std::string& file, std::int32_t record) {
  const RecordLayout* layout = FindRecordLayout(file);
  // Settled before the path is converted or opened, so an unknown name costs no file access; the
  // message lists the names that would work.
  if (layout == nullptr) {
    std::string known;
    for (const RecordLayout& each : kLayouts) known += std::string(" ") + each.file_name;
    return InvalidArgument("no record layout known for " + file + "; known:" + known);
  }
  char path[kPathSize];
  const Result<Done> converted = ToDosPath(path, file);
  if (!converted.ok()) return converted.error();
  DetectShare(path);
  std::vector<std::uint8_t> bytes(layout->record_size);
  const Result<Done> read = ReadRecord(path, layout->record_size, record, &bytes);
  if (!read.ok()) return read.error();
  ShownRecord shown{path, record, {}};
  FieldList out(&shown.fields);
  // The pointer's distance from the start of kLayouts is the describer's index; it holds because
  // FindRecordLayout returns only null or an element of that array.
  kDescribers[layout - kLayouts](bytes.data(), out);
  return shown;
}

}  // namespace sysop
