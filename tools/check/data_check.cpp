/*
 * Looks for damage in the record files and the two name indexes of a data set, and mends part of
 * it in the indexes. Check and repair handle an index alike: ReadTable copies the table under the
 * lock, and Analyse derives the faults from that copy alone. The check turns the faults into
 * findings; the repair mends one fault, then reads and analyses the table anew. The users and
 * index files must already be open, while CheckFile opens and closes the files given to it. Slots
 * and records count from 1, so 0 is free to mean none or the whole file.
 */
#include "check/data_check.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "common/text_quote.h"
#include "dataset/data_set.h"
#include "platform/ascii.h"

namespace check {
namespace {

std::string Entry(const USERSINDEX& slot) {
  return tools::TextQuote(StoredName(slot)) + " (user " + std::to_string(LowUserNumber(slot)) + ")";
}

// The slots of an index as they stand, slot s at [s - 1]; the slots past the
// end of a short file are empty. Read under the index-wide lock.
std::vector<USERSINDEX> ReadTable(USERS_IDX& index) {
  std::vector<USERSINDEX> slots(kIndexSlots);
  const std::int32_t present = std::min(index.Count(), kIndexSlots);
  for (std::int32_t s = 1; s <= present; ++s) {
    index.ReadSlot(s);
    // Each ReadSlot fills the same Record, so the slot is copied out before the next read.
    slots[static_cast<std::size_t>(s - 1)] = index.Record;
  }
  return slots;
}

// Probe steps from slot `from` forward to slot `to`.
std::int32_t Distance(std::int32_t from, std::int32_t to) { return (to - from + kIndexSlots) % kIndexSlots; }

bool Terminated(const USERSINDEX& slot) { return std::memchr(slot.Name, '\0', sizeof slot.Name) != nullptr; }

struct IndexFault {
  Kind kind;
  std::int32_t slot;
  std::int32_t other;  // kCutOff: the empty slot; kDoubled: the earlier copy
};

// The faults of a table, by slot. `users` is the number of USERS.DAT records.
std::vector<IndexFault> Analyse(const std::vector<USERSINDEX>& slots, std::int32_t users) {
  const auto at = [&](std::int32_t s) -> const USERSINDEX& { return slots[static_cast<std::size_t>(s - 1)]; };
  // For each slot, the nearest empty slot before it in probe order (0: none).
  std::vector<std::int32_t> empty_before(kIndexSlots + 1, 0);
  std::int32_t first_empty = 0;
  for (std::int32_t s = 1; s <= kIndexSlots && first_empty == 0; ++s)
    if (IsEmptySlot(at(s))) first_empty = s;
  if (first_empty != 0) {
    std::int32_t last = first_empty;
    // Goes once round the table from just after the first empty slot, so that slots before that
    // one get an empty slot from beyond the wrap. With slots 5 and 9 empty, slot 7 gets 5, slot 10
    // gets 9, and so does slot 3. A table without an empty slot skips this: its zeros mean that
    // nothing is cut off.
    for (std::int32_t step = 1, s = NextSlot(first_empty); step <= kIndexSlots; ++step, s = NextSlot(s)) {
      empty_before[static_cast<std::size_t>(s)] = last;
      if (IsEmptySlot(at(s))) last = s;
    }
  }
  std::vector<IndexFault> faults;
  std::map<std::pair<std::string, std::uint16_t>, std::int32_t> first_copy;  // folded name, number -> slot
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const USERSINDEX& slot = at(s);
    if (IsEmptySlot(slot)) continue;
    const std::uint16_t number = LowUserNumber(slot);
    if (number == 0) faults.push_back({Kind::kUserZero, s, 0});
    // Records count from 1, so the number equal to the count is still valid: with 50 records, 50
    // passes and 51 is reported.
    if (number != 0 && number > users) faults.push_back({Kind::kNoUserRecord, s, 0});
    if (!Terminated(slot)) {
      // Without a terminator the name is not used to work out a home slot or a copy, so the entry
      // is never reported as cut off or doubled, and the repair leaves it alone.
      faults.push_back({Kind::kNoTerminator, s, 0});
      continue;
    }
    const std::int32_t home = HomeSlot(StoredName(slot));
    const std::int32_t empty = empty_before[static_cast<std::size_t>(s)];
    // True when the empty slot lies on the way from the home slot to s, the home slot included.
    // With home 10 and s 14, an empty slot 12 is 2 steps back, within the 4 from home, and cuts
    // the entry off; an empty slot 8 is 6 back and does no harm.
    if (empty != 0 && Distance(empty, s) <= Distance(home, s)) faults.push_back({Kind::kCutOff, s, empty});
    std::string folded(StoredName(slot));
    for (char& c : folded) c = platform::AsciiUpper(c);
    // The number is part of the key: one name under two user numbers is not a doubled entry.
    const auto [copy, first] = first_copy.try_emplace({folded, number}, s);
    if (first) continue;
    // The copy nearer the home slot is the one a search finds.
    std::int32_t later = s, earlier = copy->second;
    // Slot order and probe order differ where a probe wraps. With the home slot next to last, a
    // copy in slot 2 is met first here but lies 3 steps from home, and one in the last slot only
    // 1, so slot 2 becomes the later copy.
    if (Distance(home, later) < Distance(home, earlier)) std::swap(later, earlier);
    // Keeps the nearest copy so far, against which a third one is then measured.
    copy->second = earlier;
    faults.push_back({Kind::kDoubled, later, earlier});
  }
  return faults;
}

std::string Describe(const IndexFault& fault, const std::vector<USERSINDEX>& slots) {
  const USERSINDEX& slot = slots[static_cast<std::size_t>(fault.slot - 1)];
  switch (fault.kind) {
    case Kind::kCutOff:
      return Entry(slot) + " is cut off from its home slot " + std::to_string(HomeSlot(StoredName(slot))) +
             " by the empty slot " + std::to_string(fault.other);
    case Kind::kDoubled:
      return Entry(slot) + " is a later copy of the entry in slot " + std::to_string(fault.other);
    case Kind::kNoTerminator:
      return "the name " + tools::TextQuote(StoredName(slot)) + " has no terminator";
    case Kind::kUserZero:
      return Entry(slot) + " carries user number 0";
    case Kind::kNoUserRecord:
      return Entry(slot) + " names a user without a USERS.DAT record";
    default:
      return {};
  }
}

struct Findings {
  std::vector<Finding>& list;
  void Add(Kind kind, const char* file, std::int32_t record, const std::string& text) {
    list.push_back({kind, file, record, text});
  }
};

template <typename T>
void CheckLength(DATAFILE<T>& file, Findings& out) {
  // The file must be open. An empty file passes, as 0 is a whole number of records.
  const std::int32_t length = FileLength(file.Stream);
  if (length < 0) {
    out.Add(Kind::kLength, file.FileName, 0, "its length cannot be read");
  } else if (length % static_cast<std::int32_t>(sizeof(T)) != 0) {
    out.Add(Kind::kLength, file.FileName, 0,
            "its length " + std::to_string(length) + " is not a whole number of " +
                std::to_string(sizeof(T)) + "-byte records");
  }
}

bool Present(const char* name) {
  char path[kPathSize];
  return JoinPath(path, MainDirectory, name) && FileExists(path) != 0;
}

// Opens a file of the main directory through `open` when it exists, checks
// its length, runs `more` on it and closes it again.
template <typename File, typename Open, typename More>
void CheckFile(File& file, const char* name, Open open, More more, Findings& out) {
  if (!Present(name)) return;
  open(file);
  CheckLength(file, out);
  more(file);
  file.Close();
}

void CheckIndex(USERS_IDX& index, std::int32_t users, Findings& out) {
  CheckLength(index, out);
  std::vector<USERSINDEX> slots;
  {
    // The lock covers only the reading; the analysis works on the copy after its release, so nodes
    // are not held up by it.
    const IndexLock lock(index);
    if (!lock.held()) return;
    slots = ReadTable(index);
  }
  for (const IndexFault& fault : Analyse(slots, users))
    out.Add(fault.kind, index.FileName, fault.slot, Describe(fault, slots));
}

void CheckRings(WHOSON_DAT& whos_on, Findings& out) {
  const std::int32_t nodes = whos_on.Count();
  for (std::int32_t node = 1; node <= nodes; ++node) {
    whos_on.Read(node);
    for (const auto& [field, value] :
         {std::pair{"RingPut", whos_on.Record.RingPut}, std::pair{"RingGet", whos_on.Record.RingGet}})
      if (value >= kRingSize)
        out.Add(Kind::kRingIndex, whos_on.FileName, node,
                std::string(field) + " " + std::to_string(value) + " lies outside 0..1023");
  }
}

void CheckHeaderOrder(MNNNN_HDR& headers, Findings& out) {
  const std::int32_t count = headers.Count();
  std::int32_t previous = 0;
  for (std::int32_t n = 1; n <= count; ++n) {
    headers.Read(n);
    const std::int32_t number = headers.Record.MessageNumber;
    // Compares with the header just before, not with the highest so far: 5, 9, 7, 8 gives one
    // finding, at the 7. Equal numbers pass.
    if (n > 1 && number < previous)
      out.Add(Kind::kHeaderOrder, headers.FileName, n,
              "MessageNumber " + std::to_string(number) + " comes after " + std::to_string(previous));
    previous = number;
  }
}

// Mends one fault of the index, the first that it can; false when none is
// left that it can mend.
bool MendOne(USERS_IDX& index, const IndexLock& lock, std::int32_t users,
             const std::function<void(const std::string&)>& report) {
  const std::vector<USERSINDEX> slots = ReadTable(index);
  const std::vector<IndexFault> faults = Analyse(slots, users);
  const std::string where = std::string(index.FileName) + " slot ";
  // Doubled entries go first, so one that is also cut off is simply removed, not stored a second
  // time.
  for (const IndexFault& fault : faults) {
    if (fault.kind != Kind::kDoubled) continue;
    index.RemoveSlot(lock, fault.slot);
    report(where + std::to_string(fault.slot) + ": removed " +
           Entry(slots[static_cast<std::size_t>(fault.slot - 1)]) + ", a later copy of the entry in slot " +
           std::to_string(fault.other));
    // Closing the gap can move other entries, so the remaining faults may name the wrong slots;
    // the next call analyses afresh.
    return true;
  }
  for (const IndexFault& fault : faults) {
    if (fault.kind != Kind::kCutOff) continue;
    // Stored again first; the copy left behind is then a later copy.
    const USERSINDEX& slot = slots[static_cast<std::size_t>(fault.slot - 1)];
    const std::int32_t stored = index.AddName(lock, StoredName(slot), LowUserNumber(slot));
    // Nothing was stored, so the table is unchanged. Returning true would make RepairIndexes meet
    // the same fault again without end.
    if (stored == 0) return false;
    report(where + std::to_string(fault.slot) + ": " + Describe(fault, slots) + "; stored again in slot " +
           std::to_string(stored));
    return true;
  }
  return false;
}

}  // namespace

std::vector<Finding> CheckDataSet() {
  std::vector<Finding> list;
  Findings out{list};
  const auto open_main = [](auto& file) { file.Open(); };
  const auto nothing = [](auto&) {};
  CheckFile(SysDat1File, "SYSDAT1.DAT", open_main, nothing, out);
  CheckLength(UsersFile, out);
  const std::int32_t users = UsersFile.Count();
  CheckIndex(UsersIndexFile, users, out);
  CheckIndex(AliasIndexFile, users, out);
  CheckLength(UsersSpmFile, out);
  CheckFile(MconfFile, "MWORK\\MCONF.DAT", open_main, nothing, out);
  CheckFile(NetworkFile, "MWORK\\NETWORK.DAT", open_main, nothing, out);
  CheckFile(FareaFile, "MWORK\\FAREA.DAT", open_main, nothing, out);
  CheckFile(
      WhosOnFile, "MWORK\\WHOSON.DAT", open_main, [&](WHOSON_DAT& f) { CheckRings(f, out); }, out);
  for (int number = 0; number <= ConferenceCount; ++number) {
    const auto conference = static_cast<std::int16_t>(number);
    // %04d pads to four digits but lets a fifth through: 7 gives M0007.HDR and 12345 gives
    // M12345.HDR, so the buffer is sized for five.
    char name[sizeof "MWORK\\M32767.HDR"];
    std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", number);
    CheckFile(
        MhdrFile, name, [conference](MNNNN_HDR& f) { f.Open(conference); },
        [&](MNNNN_HDR& f) { CheckHeaderOrder(f, out); }, out);
  }
  return list;
}

std::string Describe(const Finding& finding) {
  if (finding.record == 0) return finding.file + ": " + finding.text;
  // The size is tested first, since a name shorter than four characters would make the start
  // position wrap round and compare throw.
  const bool index =
      finding.file.size() >= 4 && finding.file.compare(finding.file.size() - 4, 4, ".IDX") == 0;
  return finding.file + (index ? " slot " : " record ") + std::to_string(finding.record) + ": " +
         finding.text;
}

void RepairIndexes(const std::function<void(const std::string& change)>& report) {
  const std::int32_t users = UsersFile.Count();
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile}) {
    // Held from the first reading to the last mend of this index, so no node changes the table
    // between analysis and change. `report` therefore runs under the lock too.
    const IndexLock lock(*index);
    if (!lock.held()) continue;
    while (MendOne(*index, lock, users, report)) {
    }
  }
}

}  // namespace check
