#include "dataset/user_index.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dataset/data_set.h"
#include "dataset/operation_lock.h"
#include "dataset/reserved_locks.h"
#include "platform/ascii.h"

namespace tavrin {

namespace {

// The index-wide lock.
//
// AddName and RenameName each run from start to end under an exclusive lock
// of the byte just past the last slot (reserved_locks.h); so two nodes never
// store into the same slot. It is taken on a handle of the index object's own,
// opened by the first lock and kept: a retried slot transfer may reopen the
// index's own handle, which would drop a lock held through that one. Each
// slot transfer still locks its own slots. Without the file-sharing module no
// lock is taken.
//
// FindName first searches without that lock. Whatever it finds is right: an
// entry carries its user number wherever a change under way has moved it, and
// a name found just before its rename is a search that came first. Only a
// miss can come from a change half done. Every change keeps every other
// entry found at each of its writes (see AddName and CloseGap), so a miss
// holds for the moment its run was read when the whole run, up to the empty
// slot that ends it, came in one read (a SlotWalk read, which no slot write
// comes between). A run read in several reads may have had an entry moved
// back past the search while it read on, so such a miss is searched again
// under the lock, taken shared (searches exclude only changes, never each
// other), where no change is under way; without the file-sharing
// module no other node changes the index, and the first search is the answer.
std::int32_t Hash(std::string_view name) {
  // Four bytes a step while none is 255: h stays at or above 0 then, so the
  // remainder of h * 2^32 + the four bytes is that of the four steps one by
  // one. From a 255 on, and for the last bytes, one step a byte, with the
  // remainder taking the dividend's sign.
  std::uint64_t folded = 0;
  std::size_t i = 0;
  for (; i + 4 <= name.size(); i += 4) {
    std::uint32_t four = 0;
    bool any_255 = false;
    for (std::size_t k = i; k < i + 4; ++k) {
      const auto b = static_cast<unsigned char>(platform::AsciiUpper(name[k]));
      any_255 |= b == 255;
      four = four << 8 | b;
    }
    if (any_255) break;
    folded = (folded << 32 | four) % kIndexSlots;
  }
  auto h = static_cast<std::int32_t>(folded);
  for (; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(platform::AsciiUpper(name[i]));
    const std::int32_t v = b == 255 ? -1 : b;
    h = (h * 256 + v) % kIndexSlots;
  }
  return h;
}

void WriteEmptySlot(USERS_IDX& index, std::int32_t s) {
  index.Record = USERSINDEX{};
  index.Write(s);
}

// The slots of one walk in probe order, read kSlotsPerRead at a time from the
// first slot wanted on: each read locks the bytes of all its slots, so that it
// sees every slot write that another node finished before it, and the walk
// then goes through them in memory. A read never runs past slot 65521 (the
// walk goes on at slot 1 with a read of its own), so it never touches the
// index-wide lock's byte. Slots past the end of a short index file read as
// empty. Nothing is kept from one walk to the next: the writes of a change
// only ever go to slots its walk has passed.
class SlotWalk {
 public:
  explicit SlotWalk(USERS_IDX& index) : index_(index) {}
  SlotWalk(const SlotWalk&) = delete;
  SlotWalk& operator=(const SlotWalk&) = delete;

  // Slot s, valid until the next Read.
  const USERSINDEX& Read(std::int32_t s) {
    if (first_ == 0 || s < first_ || s >= first_ + count_) {
      count_ = static_cast<std::uint16_t>(std::min<std::int32_t>(kSlotsPerRead, kIndexSlots - s + 1));
      const std::uint16_t read = index_.ReadIfPresent(s, count_, slots_);
      std::fill(slots_ + read, slots_ + count_, USERSINDEX{});
      first_ = s;
      ++reads_;
    }
    return slots_[s - first_];
  }

  // The locked reads made so far.
  int reads() const { return reads_; }

 private:
  USERS_IDX& index_;
  USERSINDEX slots_[kSlotsPerRead];
  std::int32_t first_ = 0;  // the slot in slots_[0]; 0 before the first read
  std::uint16_t count_ = 0;
  int reads_ = 0;
};

// The probe walk of every search: the slots from the home slot of `name` in
// probe order until `wanted(s, slot)` holds or an empty slot comes. Returns
// that slot, or 0 after a whole cycle of a full table; Record then holds the
// last slot read. `reads`, when given, gets the locked reads it took.
template <typename Wanted>
std::int32_t Probe(USERS_IDX& index, std::string_view name, Wanted wanted, int* reads = nullptr) {
  SlotWalk walk(index);
  std::int32_t s = HomeSlot(name);
  std::int32_t found = 0;
  const USERSINDEX* slot = nullptr;
  for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = NextSlot(s)) {
    slot = &walk.Read(s);
    if (IsEmptySlot(*slot) || wanted(s, *slot)) {
      found = s;
      break;
    }
  }
  if (slot != nullptr) index.Record = *slot;
  if (reads != nullptr) *reads = walk.reads();
  return found;
}

// The slot holding `name`, or 0; Record holds the last slot read. `settled`,
// when given, tells whether a miss holds without the index-wide lock: the
// run up to its empty slot came in one read (or the name cannot be stored).
std::int32_t FindSlot(USERS_IDX& index, std::string_view name, bool* settled = nullptr) {
  if (settled != nullptr) *settled = true;
  if (name.size() > kIndexNameLength) return 0;
  int reads = 0;
  const std::int32_t s = Probe(
      index, name, [&](std::int32_t, const USERSINDEX& slot) { return NamesMatch(StoredName(slot), name); },
      &reads);
  if (settled != nullptr) *settled = s != 0 && reads == 1;
  return s != 0 && !IsEmptySlot(index.Record) ? s : 0;
}

// Empties slot `gap` and closes it up, so that every entry of the run behind
// it stays reachable: an entry that the emptied slot would cut off from its
// home slot is written over the gap, and its own slot becomes the gap; only
// the last gap is zeroed. Until then every slot that held an entry holds one
// (a moved entry stands in both its slots for a moment), so a process that
// dies on the way cuts nothing off. `tracked`, when given, follows the entry
// of that slot as it moves. Ends at the first empty slot, and after one cycle
// at the most.
void CloseGap(USERS_IDX& index, std::int32_t gap, std::int32_t* tracked = nullptr) {
  SlotWalk walk(index);
  std::int32_t i = gap;
  for (std::int32_t step = 1; step < kIndexSlots; ++step) {
    i = NextSlot(i);
    index.Record = walk.Read(i);
    if (IsEmptySlot(index.Record)) break;
    if (ReachableOverGap(HomeSlot(StoredName(index.Record)), gap, i)) continue;
    index.Write(gap);
    if (tracked != nullptr && *tracked == i) *tracked = gap;
    gap = i;
  }
  WriteEmptySlot(index, gap);
}

}  // namespace

std::int32_t HashName(const char* name) { return Hash(name); }

std::int32_t HomeSlot(std::string_view name) {
  const std::int32_t h = Hash(name);
  return (h < 0 ? h + kIndexSlots : h) + 1;
}

bool NamesMatch(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return platform::AsciiUpper(x) == platform::AsciiUpper(y); });
}

std::string_view StoredName(const USERSINDEX& slot) {
  const void* end = std::memchr(slot.Name, '\0', sizeof slot.Name);
  return std::string_view(slot.Name,
                          end == nullptr ? sizeof slot.Name : static_cast<const char*>(end) - slot.Name);
}

IndexLock::IndexLock(USERS_IDX& index)
    : lock_(index.index_lock_handle_, index.FileName, kIndexLockOffset, kReservedLockLength) {}

bool IndexLock::held() const { return lock_.held(); }

std::int16_t USERS_IDX::Open(std::int16_t which) {
  const char* name = which == kUserNameIndex ? "MWORK\\USERS.IDX"
                     : which == kAliasIndex  ? "MWORK\\ALIAS.IDX"
                                             : nullptr;
  if (name == nullptr) return IsOpen;
  // A process forked from one that had the index open takes its own handle.
  index_lock_handle_.Close();
  return OpenInDirectory(*this, MainDirectory, name);
}

void USERS_IDX::ReadSlot(std::int32_t s) {
  if (!ReadIfPresent(s)) Record = USERSINDEX{};
}

std::int32_t USERS_IDX::FindName(const char* name) {
  if (IsOpen == 0) return 0;
  bool settled = false;
  const std::int32_t found = FindSlot(*this, name, &settled);
  if (found != 0 || settled || ShareInstalled == 0) return found;
  // Shared: searches again never wait for each other, only for a change.
  const OperationLock lock(index_lock_handle_, FileName, kIndexLockOffset, kReservedLockLength,
                           platform::LockKind::kShared);
  return lock.held() ? FindSlot(*this, name) : 0;
}

std::int32_t USERS_IDX::AddName(const char* name, std::uint16_t user_number) {
  if (IsOpen == 0) return 0;
  const IndexLock lock(*this);
  return lock.held() ? AddName(lock, name, user_number) : 0;
}

std::int32_t USERS_IDX::AddName(const IndexLock&, std::string_view name, std::uint16_t user_number) {
  if (name.size() > kIndexNameLength) return 0;
  const std::int32_t s = Probe(*this, name, [](std::int32_t, const USERSINDEX&) { return false; });
  if (s == 0) return 0;
  // The bytes behind the terminator stay as the empty slot held them. The
  // entry goes in with its first byte still 0, and then whole: a write cut
  // short (a full disk under a sparse index file) leaves an empty slot or the
  // complete entry, never a name with another number.
  std::memcpy(Record.Name, name.data(), name.size());
  Record.Name[name.size()] = '\0';
  Record.UserNumber = user_number;
  const char first = Record.Name[0];
  Record.Name[0] = '\0';
  Write(s);
  if (first == '\0') return s;
  Record.Name[0] = first;
  Write(s);
  return s;
}

void USERS_IDX::RemoveSlot(const IndexLock&, std::int32_t s) { CloseGap(*this, s); }

void USERS_IDX::RenameName(const char* old_name, const char* new_name) {
  // An entry of the empty name is an empty slot: the user would be found
  // under neither name.
  if (IsOpen == 0 || new_name[0] == '\0') return;
  const IndexLock lock(*this);
  const std::int32_t found = lock.held() ? FindSlot(*this, old_name) : 0;
  if (found == 0) return;
  const std::uint16_t user_number = LowUserNumber(Record);
  // The new entry first: a rename cut short leaves the user under both names,
  // and run again it finds the new entry there and does not store it twice.
  const std::string_view new_view = new_name;
  std::int32_t renamed = Probe(*this, new_view, [&](std::int32_t s, const USERSINDEX& slot) {
    return s != found && LowUserNumber(slot) == user_number && StoredName(slot) == new_view;
  });
  if (renamed == 0 || IsEmptySlot(Record)) renamed = AddName(lock, new_view, user_number);
  if (renamed == 0) return;
  const std::string_view old_view = old_name;
  const auto old_entry = [&](std::int32_t s, const USERSINDEX& slot) {
    return s != renamed && LowUserNumber(slot) == user_number && NamesMatch(StoredName(slot), old_view);
  };
  for (std::int32_t s; (s = Probe(*this, old_view, old_entry)) != 0 && !IsEmptySlot(Record);)
    CloseGap(*this, s, &renamed);
}

std::uint16_t FindUser(const char* name) {
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile})
    if (index->FindName(name) != 0) return LowUserNumber(index->Record);
  return kUserNotFound;
}

}  // namespace tavrin
