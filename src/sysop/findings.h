// What a check and a repair of a BBS report (sysop::Bbs::Check and Repair):
// the findings and the changes, each with one line for the sysop.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/findings.h>.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace sysop::check {

enum class Kind : std::uint8_t {
  kCutOff,        // an index entry that no search finds
  kDoubled,       // a later copy of an index entry
  kTwoNumbers,    // one name with two user numbers
  kNoTerminator,  // an index name that fills its field
  kUserZero,      // an index entry of user 0
  kNoUserRecord,  // an index entry of a user past the end of USERS.DAT
  kPastTable,     // an index file longer than its 65521 slots
  kUnnamedUser,   // a user of USERS.DAT that no name leads to
  kLength,        // a record file that ends inside a record
  kShortFile,     // USERS.SPM or USERS.SPF shorter than users x conferences
  kSystemField,   // a field of SYSDAT1.DAT outside its allowed values
  kNodeCount,     // NodeCount against WHOSON.DAT and the node directories
  kRingIndex,     // a ring index outside 0..1023
  kHeaderOrder,   // a header numbered below the one before it
  kHeaderLimit,   // a header file past the 32767 headers the searches reach
  kOpenToOthers,  // files that users outside their group may open, directories they may write
  kTooLong,       // a file or a count past what the system can address or count
  kFullIndex,     // an index without an empty slot
  kLongFile,      // USERS.SPM or USERS.SPF longer than users x conferences
  kControlName,   // an index name that holds control bytes
  kNodeFile,      // a node directory's SYSDAT2.DAT or NODE.DAT that tavrin fails on
  kDriveMapping,  // a node directory naming the main directory where the drives put another
  kAliasOnly,     // a user that only an alias leads to: no entry of USERS.IDX carries it
};

struct Finding {
  Kind kind;
  std::string file;     // the upper-cased DOS path
  std::int32_t record;  // the record or slot concerned; 0 for the whole file
  std::string text;     // what is wrong, one line
  std::string remedy;   // what the sysop can do, when repair cannot mend it
};

// One line for a finding: "PATH record N: TEXT" ("PATH slot N: TEXT" in an
// index, "PATH: TEXT" for a file).
TAVRIN_API std::string Describe(const Finding& finding);

// One write of a repair.
struct Change {
  enum class Action : std::uint8_t { kStored, kMoved, kRemoved };
  Action action;
  std::string file;    // the index, upper-cased DOS path
  std::int32_t slot;   // the slot written
  std::int32_t from;   // kMoved: the slot the entry came from; otherwise 0
  std::string name;    // the entry's name
  std::uint16_t user;  // and its user number
  std::string text;    // the whole change, one line
};

}  // namespace sysop::check
