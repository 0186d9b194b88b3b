// MWORK\USERS.IDX and MWORK\ALIAS.IDX: on-disk hash tables of user names and
// aliases, one 65-byte slot per record, searched by linear probing.
//
// The table has 65521 slots, slot s being record s. The home slot of a name is
// its hash + 1; after slot s comes s + 1, and after 65521 comes slot 1. An
// empty slot (first Name byte 0) ends every search. Names match with the case
// of the ASCII letters ignored; every other byte must be equal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataset/operation_lock.h"
#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

#pragma pack(push, 1)
struct USERSINDEX {
  char Name[61];             // at most 60 characters; empty marks an empty slot
  std::uint32_t UserNumber;  // only the low 16 bits are read; stored with the high 16 bits zero
};
#pragma pack(pop)
static_assert(sizeof(USERSINDEX) == 65);
static_assert(offsetof(USERSINDEX, Name) == 0);
static_assert(offsetof(USERSINDEX, UserNumber) == 61);

inline constexpr std::int32_t kIndexSlots = 65521;
inline constexpr std::size_t kIndexNameLength = sizeof(USERSINDEX::Name) - 1;

// A search reads up to this many slots from the one it needs on in one locked
// transfer, and goes through them in memory: 4095 bytes, a page of the file.
// Such a read costs hardly more than one of a single slot, a run of 40
// entries is one read instead of 41, and a miss behind one needs no second
// search (see user_index.cpp).
inline constexpr std::uint16_t kSlotsPerRead = 63;

// FindUser's answer for a name that neither index holds.
inline constexpr std::uint16_t kUserNotFound = 0xFFFF;
// The highest number a stored user can have: the one below kUserNotFound.
inline constexpr std::uint16_t kLastUserNumber = kUserNotFound - 1;

// The selectors of USERS_IDX::Open.
inline constexpr std::int16_t kUserNameIndex = 0;  // MWORK\USERS.IDX
inline constexpr std::int16_t kAliasIndex = 1;     // MWORK\ALIAS.IDX

// h = (h * 256 + v) mod 65521 over the name's bytes, the remainder taking the
// dividend's sign; v is the byte, a-z counting as A-Z and byte 255 as -1. A
// name meeting byte 255 while h is 0 hashes below 0.
std::int32_t HashName(const char* name);

class IndexLock;

// The changes below run under an index-wide lock of its own (IndexLock), and
// a search that misses is repeated under it (see user_index.cpp), so that
// nodes changing the index at the same moment never lose an entry and a
// search never reports a change half done. Every change is ordered so that a
// process dying, or a write failing, between any two of its writes leaves
// every other entry found with its number: no slot is emptied while an entry
// depends on it. Slots past the end of a short index file read as empty.
// Names longer than 60 characters are never stored nor found.
class USERS_IDX : public DATAFILE<USERSINDEX> {
 public:
  // 0 opens MWORK\USERS.IDX, 1 MWORK\ALIAS.IDX; any other value does nothing.
  // It hides DATAFILE::Open(path), with which Open(0) would be ambiguous.
  std::int16_t Open(std::int16_t which);

  // The slot holding `name`, or 0 (also after a whole cycle of a full table).
  // Record then holds the last slot read: the entry, or the empty slot.
  std::int32_t FindName(const char* name);
  // Stores `name` with `user_number` in the first empty slot from its home
  // slot, without looking for an entry of the same name; the slot, or 0 when
  // nothing was stored (a full table, a name too long).
  std::int32_t AddName(const char* name, std::uint16_t user_number);
  // Stores `new_name` with the user number of `old_name`'s entry, then
  // removes every entry of `old_name` carrying that number (entries of the
  // same name with another number stay). Until it ends the user is found
  // under the old name, the new one or both; an entry of `new_name`, spelt
  // alike, with that number, which a rename cut short left, is kept and not
  // stored again. Nothing changes when `old_name` is not found or `new_name`
  // cannot be stored (the empty name, a name too long, a full table).
  void RenameName(const char* old_name, const char* new_name);

  // For repairs, under the caller's index-wide lock.
  // Reads slot s into Record; a slot past the end of the file reads as empty.
  void ReadSlot(std::int32_t s);
  // AddName's store.
  std::int32_t AddName(const IndexLock& lock, std::string_view name, std::uint16_t user_number);
  // Empties slot s, first moving over it every entry of the run behind it
  // that the emptied slot would cut off from its home slot.
  void RemoveSlot(const IndexLock& lock, std::int32_t s);

 private:
  friend class IndexLock;
  // Carries the index-wide lock: opened by the first IndexLock, kept until
  // the object is opened again or destroyed, so that a search that misses
  // opens nothing.
  LockHandle index_lock_handle_;
};

// The index-wide lock of one index file, held for the object's life.
class IndexLock {
 public:
  explicit IndexLock(USERS_IDX& index);
  // False only after a fatal error whose handler returned.
  bool held() const;

 private:
  OperationLock lock_;
};

// The slot where a search for `name` starts, 1..65521; a name that hashes
// below 0 is brought into range like any remainder.
std::int32_t HomeSlot(std::string_view name);
// The index's equality of names: ASCII letters without case.
bool NamesMatch(std::string_view a, std::string_view b);
// A slot's name, bounded by its field even when the terminator is missing.
std::string_view StoredName(const USERSINDEX& slot);
inline bool IsEmptySlot(const USERSINDEX& slot) { return slot.Name[0] == '\0'; }
inline std::uint16_t LowUserNumber(const USERSINDEX& slot) {
  return static_cast<std::uint16_t>(slot.UserNumber);
}
// The slot after s in probe order.
inline std::int32_t NextSlot(std::int32_t s) { return s == kIndexSlots ? 1 : s + 1; }
// Whether an entry in slot i whose home slot is `home` is still found with
// slot `gap` empty: its home lies after the gap, up to i, in probe order.
inline bool ReachableOverGap(std::int32_t home, std::int32_t gap, std::int32_t i) {
  return gap < i ? (home > gap && home <= i) : (home > gap || home <= i);
}

// The user number of `name` in UsersIndexFile, else in AliasIndexFile, else
// kUserNotFound.
std::uint16_t FindUser(const char* name);

}  // namespace tavrin
