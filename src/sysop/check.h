// The check and the repair of a data set, for a program that watches over a
// BBS (tavrin-admin check and repair, the stress program).
//
// Both work on the data set of MainDirectory after OpenDataSet, while nodes
// run. Every count and read is taken under the locks the changes take: each
// index is read under its index-wide lock, the users and the index tables
// under the user change lock of USERS.DAT (which AddUser and RenameUser
// hold), the node count under the growth lock of WHOSON.DAT (which
// CompleteBbs holds while it makes a node), so that no change half done
// passes for damage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sysop/findings.h"

namespace tavrin {
class USERS_IDX;
}

namespace sysop::check {

// Every finding in the main directory's files, in file order:
// - the tree (the main directory and everything in it) when users outside
//   a file's group may read or write it, or outside a directory's group may
//   write it: one finding that names the first such file (a lock file
//   first), how many more there are, and the command that closes the tree;
// - in USERS.IDX and ALIAS.IDX: entries cut off from their home slot by an
//   empty slot or by the end of a short file, entries doubled (a name
//   matching an earlier one in probe order, with the same user number), a
//   name with two numbers (in one index, or an alias that is another user's
//   name), user numbers 0 or without a USERS.DAT record, names without a
//   terminator, a file longer than its table;
// - users of USERS.DAT that no name of either index leads to, but for free
//   records (IsFreeRecord), and users that only an alias leads to, no entry
//   of USERS.IDX carrying them;
// - record files whose length is not a whole number of records, and
//   USERS.SPM and USERS.SPF shorter than users x conferences;
// - SYSDAT1.DAT: texts without terminator, a SystemDate not of the form
//   01/01/90 (or empty), undefined flags set, a reserved area not zero, and a NodeCount
//   below 0, more than one past the records of WHOSON.DAT (one past is an
//   init stopped halfway, which the next completes), or below the number of
//   a node directory beside or in the main directory that names it (two
//   such directories with one number are a finding too);
// - WHOSON.DAT rings whose indices lie outside 0..1023;
// - header files of conferences 0..ConferenceCount out of order, or longer
//   than the 32767 headers that the searches reach;
// - node directories beside or in the main directory whose SYSDAT2.DAT names
//   a main directory of its name that the drive mapping in use puts
//   elsewhere (NodesNamingTheMainElsewhere).
// Missing files are not findings: the data set creates them empty. Fields
// that the system does not interpret are not looked at.
std::vector<Finding> CheckDataSet();

// Mends what it can prove, in USERS.IDX and ALIAS.IDX: stores a cut-off entry
// again where a search finds it, then removes the cut-off one, and removes
// the later copy of each doubled entry; every entry that a removal would cut
// off is moved back over the emptied slot, as a rename does. Never removes an
// entry without a copy that stays. Each mend leaves one fault fewer and makes
// none, so each fault is mended once, with at most 3 writes and one move of
// each entry behind it. Each index is read in batches and its faults mended
// in one pass, under its index-wide lock held for at most kWritesPerSlice
// writes at a time (a removal stopped there goes on in the next hold);
// between two holds it pauses kPauseBetweenHolds (platform::Pause): a node
// waiting for the lock takes it as it is let go, and an open that met a
// sharing conflict retries within that time. After kRepairWritesPerIndex
// writes to one index it stops, and `refused` gets a line that says so.
// Reports every write as it is made, once. An index that mostly holds no
// entries at all (overwritten, random bytes), or that has fewer than
// kLeastEmptySlotsToMend empty slots, is not touched: `refused` gets a line
// saying why and what to do. The user change lock of USERS.DAT is not
// taken.
void RepairIndexes(const std::function<void(const Change& change)>& report,
                   const std::function<void(const std::string& refusal)>& refused = {});

inline constexpr int kWritesPerSlice = 4096;
inline constexpr std::uint32_t kPauseBetweenHolds = 8;  // milliseconds
// Enough for a whole table moved four times over: the one empty slot of an
// almost full index moves every entry once.
inline constexpr std::int64_t kRepairWritesPerIndex = 4 * 65521;
// An index with fewer empty slots (1/32 of its table) is refused: there a
// removal's moves reach the next empty slot only after most of the table.
inline constexpr std::int64_t kLeastEmptySlotsToMend = 2048;

// The users that an entry of `index` carries, found by a search or cut off
// (carried[u], u up to 65534), read under its index-wide lock. 65535, which
// FindUser gives for a name it does not find, leads nowhere and is left out.
std::vector<bool> UsersCarriedBy(tavrin::USERS_IDX& index);
// The same for USERS.IDX and ALIAS.IDX together.
std::vector<bool> UsersCarried();

// Whether the USERS.DAT record of `user` is a free record: present, all zero
// and carried by no entry (`carried` as UsersCarried gives it). No node can
// reach it and it holds nothing: an add stopped before its name leaves one,
// ClearUser makes one, and the next add takes the lowest. Not a finding.
bool IsFreeRecord(std::uint16_t user, const std::vector<bool>& carried);

}  // namespace sysop::check
