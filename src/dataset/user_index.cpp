#include "dataset/user_index.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dataset/data_set.h"
#include "dataset/operation_lock.h"
#include "platform/ascii.h"

namespace {

// The index-wide lock.
//
// AddName and RenameName each run from start to end under an exclusive lock
// of the one byte at 65521 * 65, just past the last slot, which no slot
// transfer touches; so two nodes never store into the same slot. It is an
// OperationLock: taken on a handle of its own for the one operation, since a
// retried slot transfer may reopen the index's own handle. Each slot transfer
// still locks its own slot. Without the file-sharing module no lock is taken.
//
// FindName first searches without that lock. Whatever it finds is right: an
// entry carries its user number wherever a rename under way has moved it, and
// a name found just before its rename is a search that came first. Only a
// miss can come from a rename half done (an emptied slot not yet closed up),
// so a miss is searched again under the lock, where no change is under way.
constexpr std::uint32_t kIndexLockOffset = kIndexSlots * sizeof(USERSINDEX);
constexpr std::uint32_t kIndexLockLength = 1;

std::int32_t Hash(std::string_view name) {
  std::int32_t h = 0;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(platform::AsciiUpper(c));
    const std::int32_t v = b == 255 ? -1 : b;
    h = (h * 256 + v) % kIndexSlots;
  }
  return h;
}

// A negative hash (-65520..-1) is brought into 0..65520 like any remainder,
// so that such a name is stored and found like any other.
std::int32_t HomeSlot(std::string_view name) {
  const std::int32_t h = Hash(name);
  return (h < 0 ? h + kIndexSlots : h) + 1;
}

std::int32_t NextSlot(std::int32_t s) { return s == kIndexSlots ? 1 : s + 1; }

// A slot's name, bounded by its field even when the terminator is missing.
std::string_view StoredName(const USERSINDEX& slot) {
  const void* end = std::memchr(slot.Name, '\0', sizeof slot.Name);
  return std::string_view(slot.Name,
                          end == nullptr ? sizeof slot.Name : static_cast<const char*>(end) - slot.Name);
}

bool IsEmpty(const USERSINDEX& slot) { return slot.Name[0] == '\0'; }

std::uint16_t LowUserNumber(const USERSINDEX& slot) { return static_cast<std::uint16_t>(slot.UserNumber); }

bool NamesMatch(std::string_view stored, std::string_view name) {
  return std::equal(stored.begin(), stored.end(), name.begin(), name.end(),
                    [](char a, char b) { return platform::AsciiUpper(a) == platform::AsciiUpper(b); });
}

// Reads slot s into Record. A slot past the end of a short index file is an
// empty slot.
void ReadSlot(USERS_IDX& index, std::int32_t s) {
  if (!index.ReadIfPresent(s)) index.Record = USERSINDEX{};
}

void WriteEmptySlot(USERS_IDX& index, std::int32_t s) {
  index.Record = USERSINDEX{};
  index.Write(s);
}

// The probes of FindName and AddName, under the caller's index lock. A full
// table ends them after one whole cycle.
std::int32_t FindSlot(USERS_IDX& index, std::string_view name) {
  if (name.size() > kIndexNameLength) return 0;
  std::int32_t s = HomeSlot(name);
  for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = NextSlot(s)) {
    ReadSlot(index, s);
    if (IsEmpty(index.Record)) return 0;
    if (NamesMatch(StoredName(index.Record), name)) return s;
  }
  return 0;
}

std::int32_t StoreName(USERS_IDX& index, std::string_view name, std::uint16_t user_number) {
  if (name.size() > kIndexNameLength) return 0;
  std::int32_t s = HomeSlot(name);
  for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = NextSlot(s)) {
    ReadSlot(index, s);
    if (!IsEmpty(index.Record)) continue;
    // The bytes behind the terminator stay as the empty slot held them.
    std::memcpy(index.Record.Name, name.data(), name.size());
    index.Record.Name[name.size()] = '\0';
    index.Record.UserNumber = user_number;
    index.Write(s);
    return s;
  }
  return 0;
}

// Whether an entry in slot i whose home slot is `home` is still found with
// slot `gap` empty: its home lies after the gap, up to i, in probe order.
bool ReachableOverGap(std::int32_t home, std::int32_t gap, std::int32_t i) {
  return gap < i ? (home > gap && home <= i) : (home > gap || home <= i);
}

// After slot `found` has been emptied: closes the gap so that every entry of
// the run behind it stays reachable. An entry that the gap would cut off from
// its home slot moves into the gap, and its own slot becomes the gap; entries
// of the emptied slot's home standing right behind it move back by one slot
// each. It ends at the first empty slot, and after one cycle at the most.
void CloseGap(USERS_IDX& index, std::int32_t found) {
  std::int32_t gap = found;
  std::int32_t i = found;
  for (std::int32_t step = 1; step < kIndexSlots; ++step) {
    i = NextSlot(i);
    ReadSlot(index, i);
    if (IsEmpty(index.Record)) return;
    if (ReachableOverGap(HomeSlot(StoredName(index.Record)), gap, i)) continue;
    // Written to the gap before its old slot is emptied: a search that runs
    // meanwhile finds it in one place or the other.
    index.Write(gap);
    WriteEmptySlot(index, i);
    gap = i;
  }
}

}  // namespace

std::int32_t HashName(const char* name) { return Hash(name); }

std::int16_t USERS_IDX::Open(std::int16_t which) {
  const char* name = which == kUserNameIndex ? "MWORK\\USERS.IDX"
                     : which == kAliasIndex  ? "MWORK\\ALIAS.IDX"
                                             : nullptr;
  if (name == nullptr) return IsOpen;
  return OpenInDirectory(*this, MainDirectory, name);
}

std::int32_t USERS_IDX::FindName(const char* name) {
  if (IsOpen == 0) return 0;
  if (const std::int32_t found = FindSlot(*this, name)) return found;
  const OperationLock lock(FileName, kIndexLockOffset, kIndexLockLength);
  return lock.held() ? FindSlot(*this, name) : 0;
}

std::int32_t USERS_IDX::AddName(const char* name, std::uint16_t user_number) {
  if (IsOpen == 0) return 0;
  const OperationLock lock(FileName, kIndexLockOffset, kIndexLockLength);
  return lock.held() ? StoreName(*this, name, user_number) : 0;
}

void USERS_IDX::RenameName(const char* old_name, const char* new_name) {
  // Removing the old entry and then failing to store the new one would lose the user.
  if (IsOpen == 0 || std::strlen(new_name) > kIndexNameLength) return;
  const OperationLock lock(FileName, kIndexLockOffset, kIndexLockLength);
  if (!lock.held()) return;
  const std::int32_t found = FindSlot(*this, old_name);
  if (found == 0) return;
  const std::uint16_t user_number = LowUserNumber(Record);
  WriteEmptySlot(*this, found);
  CloseGap(*this, found);
  StoreName(*this, new_name, user_number);
}

std::uint16_t FindUser(const char* name) {
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile})
    if (index->FindName(name) != 0) return LowUserNumber(index->Record);
  return kUserNotFound;
}
