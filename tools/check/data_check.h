// The check and the repair of a data set: what `tavrin-admin check` and
// `repair` print, and what the stress program and the tests ask after a run.
//
// Both work on the data set of MainDirectory after OpenDataSet, while nodes
// run: every record is read under its record lock, and each index under its
// index-wide lock, so that no change half done passes for damage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace check {

enum class Kind : std::uint8_t {
  kCutOff,        // an index entry that no search finds
  kDoubled,       // a later copy of an index entry
  kNoTerminator,  // an index name that fills its field
  kUserZero,      // an index entry of user 0
  kNoUserRecord,  // an index entry of a user past the end of USERS.DAT
  kLength,        // a record file that ends inside a record
  kRingIndex,     // a ring index outside 0..1023
  kHeaderOrder,   // a header numbered below the one before it
};

struct Finding {
  Kind kind;
  std::string file;     // the upper-cased DOS path
  std::int32_t record;  // the record or slot concerned; 0 for the whole file
  std::string text;     // what is wrong, one line
};

// Every finding in the main directory's files, in file order:
// - in USERS.IDX and ALIAS.IDX: entries cut off from their home slot by an
//   empty slot, entries doubled (a name matching an earlier one in probe
//   order, with the same user number), user numbers 0 or without a USERS.DAT
//   record, names without a terminator;
// - record files whose length is not a whole number of records;
// - WHOSON.DAT rings whose indices lie outside 0..1023;
// - header files of conferences 0..ConferenceCount out of order.
// Missing files are not findings: the data set creates them empty.
std::vector<Finding> CheckDataSet();

// One line for a finding: "PATH record N: TEXT" ("PATH: TEXT" for a file).
std::string Describe(const Finding& finding);

// Mends what it can prove, in USERS.IDX and ALIAS.IDX, under each one's
// index-wide lock: stores a cut-off entry again where a search finds it, and
// removes the later copy of each doubled entry (the gap closed as a removal
// by a rename closes it). Never removes an entry without a copy that stays.
// Reports each change as it is made, one line each.
void RepairIndexes(const std::function<void(const std::string& change)>& report);

}  // namespace check
