// One record of a data file, field by field, as `tavrin-admin show` prints it
// (sysop::Bbs::ShowRecord), and the record files whose layouts are known.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/record_fields.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace sysop {

// One field of a record, named as in the record's layout, in layout order.
struct RecordField {
  enum class Type : std::uint8_t {
    kNumber,    // `number`
    kText,      // `text`: up to its terminator, or its whole width when that is missing
    kFlags,     // `set`, and `undefined`: the set bits past the flags the system defines
    kReserved,  // bytes that should be zero: `nonzero`, each with its offset in the record
    kObject,    // `members`, each named
    kList,      // `members`, unnamed
  };
  Type type = Type::kNumber;
  std::string name;  // empty for an element of a list
  std::int64_t number = 0;
  std::string text;
  std::vector<int> set;
  std::vector<int> undefined;
  struct Byte {
    std::size_t offset;
    std::uint8_t value;
  };
  std::vector<Byte> nonzero;
  std::vector<RecordField> members;
};

// A record as read.
struct ShownRecord {
  std::string file;  // the DOS path, as given
  std::int32_t record = 0;
  std::vector<RecordField> fields;
};

// A record file whose layout is known: its name, where a run of '#' stands
// for that many or more decimal digits ("M####.HDR" is M0007.HDR and
// M12345.HDR), and the size of its records.
struct RecordLayout {
  const char* file_name;
  std::size_t record_size;
};

// The known layouts, in file-name order.
TAVRIN_API std::span<const RecordLayout> RecordLayouts();
// The layout of the file that the path (host or DOS form) names by its last
// component, matched without case; null when none is known.
TAVRIN_API const RecordLayout* FindRecordLayout(const std::string& path);
// The record size of a data file of the BBS by its name: those whose layout
// is known, and the others of the data set (the indexes, USERS.SPF,
// MCONF.DAT, NETWORK.DAT, FAREA.DAT, DOORS.TMP); 0 for any other file.
TAVRIN_API std::size_t RecordSizeOf(const std::string& path);
// Whether the file name matches the pattern of a RecordLayout, without case.
TAVRIN_API bool FileNameMatches(const char* pattern, const std::string& name);

}  // namespace sysop
