#include "sysop/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>

#include "dataset/data_set.h"
#include "dataset/operation_lock.h"
#include "dataset/reserved_locks.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "sysop/nodes.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop::check {
namespace {

// Slots per locked read of a whole table: 65,520 bytes, the most one 16-bit
// transfer carries.
constexpr std::uint16_t kTableBatch = 1008;
// The most headers the searches can address with their 16-bit record numbers.
constexpr std::int32_t kSearchableHeaders = 32767;
// The bytes that record offsets reach: they are signed 32-bit.
constexpr std::int64_t kAddressable = std::int64_t{INT32_MAX} + 1;

using Table = std::vector<USERSINDEX>;  // slot s at [s - 1]

std::string Entry(const USERSINDEX& slot) {
  return TextQuote(StoredName(slot)) + " (user " + std::to_string(LowUserNumber(slot)) + ")";
}

const USERSINDEX& At(const Table& t, std::int32_t s) { return t[static_cast<std::size_t>(s - 1)]; }

// Every slot of an index, kTableBatch at a time; the slots past the end of a
// short file stay empty. The caller holds the index-wide lock. `present`
// gets the whole slots the file holds, up to the table's.
Table ReadTable(USERS_IDX& index, std::int32_t* present = nullptr) {
  Table t(kIndexSlots);
  std::int32_t read = 0;
  for (std::int32_t s = 1; s <= kIndexSlots; s += kTableBatch) {
    const auto count = static_cast<std::uint16_t>(std::min<std::int32_t>(kTableBatch, kIndexSlots - s + 1));
    const std::uint16_t got = index.ReadIfPresent(s, count, &t[static_cast<std::size_t>(s - 1)]);
    read += got;
    if (got < count) break;
  }
  if (present != nullptr) *present = read;
  return t;
}

// Probe steps from slot `from` forward to slot `to`.
std::int32_t Distance(std::int32_t from, std::int32_t to) { return (to - from + kIndexSlots) % kIndexSlots; }

bool Terminated(const USERSINDEX& slot) { return std::memchr(slot.Name, '\0', sizeof slot.Name) != nullptr; }

struct IndexFault {
  Kind kind;
  std::int32_t slot;
  std::int32_t other;  // kCutOff: the empty slot; kDoubled, kTwoNumbers: the earlier entry
};

// The faults of a table, by slot, and which users its entries lead to.
// `users` is the number of USERS.DAT records.
struct Analysis {
  std::vector<IndexFault> faults;
  std::vector<bool> leads;    // leads[u]: an entry that a search finds carries user u
  std::vector<bool> carried;  // carried[u]: an entry, found or not, carries user u
};

Analysis Analyse(const Table& t, std::int32_t users) {
  Analysis a;
  a.leads.assign(kUserNotFound + 1, false);
  a.carried.assign(kUserNotFound + 1, false);
  // For each slot, the nearest empty slot before it in probe order (0: none).
  std::vector<std::int32_t> empty_before(kIndexSlots + 1, 0);
  std::int32_t first_empty = 0;
  for (std::int32_t s = 1; s <= kIndexSlots && first_empty == 0; ++s)
    if (IsEmptySlot(At(t, s))) first_empty = s;
  if (first_empty != 0) {
    std::int32_t last = first_empty;
    for (std::int32_t step = 1, s = NextSlot(first_empty); step <= kIndexSlots; ++step, s = NextSlot(s)) {
      empty_before[static_cast<std::size_t>(s)] = last;
      if (IsEmptySlot(At(t, s))) last = s;
    }
  }
  // The terminated entries grouped by home slot, each group nearest the home
  // first: a name can match only names of its own home slot.
  std::vector<std::int32_t> home(kIndexSlots + 1, 0);
  std::vector<std::int32_t> start(kIndexSlots + 2, 0);
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const USERSINDEX& slot = At(t, s);
    if (IsEmptySlot(slot)) continue;
    const std::uint16_t number = LowUserNumber(slot);
    a.carried[number] = true;
    if (number == 0) a.faults.push_back({Kind::kUserZero, s, 0});
    if (number != 0 && number > users) a.faults.push_back({Kind::kNoUserRecord, s, 0});
    if (!Terminated(slot)) {
      a.faults.push_back({Kind::kNoTerminator, s, 0});
      continue;
    }
    const std::string_view name = StoredName(slot);
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      a.faults.push_back({Kind::kControlName, s, 0});
    const std::int32_t h = HomeSlot(StoredName(slot));
    home[static_cast<std::size_t>(s)] = h;
    ++start[static_cast<std::size_t>(h) + 1];
    const std::int32_t empty = empty_before[static_cast<std::size_t>(s)];
    if (empty != 0 && Distance(empty, s) <= Distance(h, s))
      a.faults.push_back({Kind::kCutOff, s, empty});
    else
      a.leads[number] = true;
  }
  for (std::size_t h = 1; h < start.size(); ++h) start[h] += start[h - 1];
  std::vector<std::int32_t> by_home(static_cast<std::size_t>(start.back()));
  std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
  for (std::int32_t s = 1; s <= kIndexSlots; ++s)
    if (home[static_cast<std::size_t>(s)] != 0)
      by_home[static_cast<std::size_t>(fill[static_cast<std::size_t>(home[static_cast<std::size_t>(s)])]++)] =
          s;
  for (std::int32_t h = 1; h <= kIndexSlots; ++h) {
    const auto begin = by_home.begin() + start[static_cast<std::size_t>(h)];
    const auto end = by_home.begin() + start[static_cast<std::size_t>(h) + 1];
    if (end - begin < 2) continue;
    std::sort(begin, end, [h](std::int32_t x, std::int32_t y) { return Distance(h, x) < Distance(h, y); });
    for (auto later = begin + 1; later != end; ++later) {
      const USERSINDEX& entry = At(t, *later);
      for (auto earlier = begin; earlier != later; ++earlier) {
        const USERSINDEX& first = At(t, *earlier);
        if (!NamesMatch(StoredName(first), StoredName(entry))) continue;
        a.faults.push_back({LowUserNumber(first) == LowUserNumber(entry) ? Kind::kDoubled : Kind::kTwoNumbers,
                            *later, *earlier});
        break;
      }
    }
  }
  std::stable_sort(a.faults.begin(), a.faults.end(),
                   [](const IndexFault& x, const IndexFault& y) { return x.slot < y.slot; });
  return a;
}

// The slot a search for `name` finds in a table in memory, or 0.
std::int32_t FindInTable(const Table& t, std::string_view name) {
  std::int32_t s = HomeSlot(name);
  for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = NextSlot(s)) {
    if (IsEmptySlot(At(t, s))) return 0;
    if (NamesMatch(StoredName(At(t, s)), name)) return s;
  }
  return 0;
}

std::string SlotText(std::int32_t s, std::int32_t present) {
  return s > present ? "the end of the file after slot " + std::to_string(present)
                     : "the empty slot " + std::to_string(s);
}

const char* RemedyOf(Kind kind) {
  switch (kind) {
    case Kind::kTwoNumbers:
      return "repair cannot tell which user the name belongs to: rename the other user "
             "(tavrin-admin user rename) or restore the index from a backup";
    case Kind::kNoTerminator:
      return "the slot holds no readable name: restore the index from a backup";
    case Kind::kUserZero:
    case Kind::kNoUserRecord:
      return "repair cannot tell which user the name was for: restore the files from a backup";
    case Kind::kPastTable:
      return "no slot past the table is ever read: cut the file to 4258865 bytes while no node runs";
    case Kind::kUnnamedUser:
      return "repair does not guess names: give the user a name (tavrin-admin user name MAINDIR USER NAME "
             "[ALIAS]), or clear its records for the next add (tavrin-admin user clear MAINDIR USER)";
    case Kind::kLength:
      return "a record is cut short: restore the file from a backup";
    case Kind::kShortFile:
      return "the users past its end have no records there: restore the file from a backup";
    case Kind::kSystemField:
      return "set the field again (tavrin-admin show SYSDAT1.DAT shows it) or restore the file from a backup";
    case Kind::kNodeCount:
      return "set NodeCount to the highest node number, or run init for the nodes made last";
    case Kind::kRingIndex:
      return "while the node is down, set RingPut and RingGet to 0 or restore WHOSON.DAT";
    case Kind::kHeaderOrder:
      return "the searches rely on ascending numbers: restore the header file from a backup";
    case Kind::kAliasOnly:
      return "repair does not guess names: give the user its name again (tavrin-admin user name MAINDIR USER "
             "NAME), or restore USERS.IDX from a backup";
    case Kind::kDriveMapping:
      return "run with DOS_DRIVES as it was when the tree was made, so that the nodes' paths reach this "
             "main directory";
    case Kind::kHeaderLimit:
      return "the searches reach only the first 32767 headers: pack or split the conference";
    case Kind::kTooLong:
      return "nothing past the limit is ever reached: cut the file to its records while no node runs, "
             "or restore it from a backup";
    case Kind::kFullIndex:
      return "no name can be added and a search for a name it lacks reads every slot: restore the index "
             "from a backup";
    case Kind::kLongFile:
      return "its records are laid out for more users or conferences than there are, so counts land on "
             "other users' records: restore MCONF.DAT and the file from the same backup";
    case Kind::kControlName:
      return "a sysop cannot type the name: rename the user with the bytes given by the shell "
             "(tavrin-admin user rename MAINDIR $'OLD' NEW)";
    case Kind::kNodeFile:
      return "tavrin fails in this node directory: run tavrin-admin init MAINDIR NODEDIR for a missing or "
             "empty file, otherwise restore the file from a backup";
    default:
      return "";
  }
}

struct Findings {
  std::vector<Finding>& list;
  void Add(Kind kind, const std::string& file, std::int32_t record, const std::string& text) {
    list.push_back({kind, file, record, text, RemedyOf(kind)});
  }
};

std::string Describe(const IndexFault& fault, const Table& t, std::int32_t present) {
  const USERSINDEX& slot = At(t, fault.slot);
  switch (fault.kind) {
    case Kind::kCutOff:
      return Entry(slot) + " is cut off from its home slot " + std::to_string(HomeSlot(StoredName(slot))) +
             " by " + SlotText(fault.other, present);
    case Kind::kDoubled:
      return Entry(slot) + " is a later copy of the entry in slot " + std::to_string(fault.other);
    case Kind::kTwoNumbers:
      return Entry(slot) + " has the name of the entry in slot " + std::to_string(fault.other) + ", user " +
             std::to_string(LowUserNumber(At(t, fault.other))) + ": no search finds it";
    case Kind::kNoTerminator:
      return "the name " + TextQuote(StoredName(slot)) + " has no terminator";
    case Kind::kUserZero:
      return Entry(slot) + " carries user number 0";
    case Kind::kNoUserRecord:
      if (LowUserNumber(slot) == kUserNotFound)
        return Entry(slot) + " carries 65535, the number a search gives for a name it does not find";
      return Entry(slot) + " names a user without a USERS.DAT record";
    case Kind::kControlName:
      return Entry(slot) + " holds control bytes";
    default:
      return {};
  }
}

// The length of a record file, at its full width, or -1 after a finding.
// Every record offset of the system is below 2 GiB: bytes past that are a
// finding of their own.
template <typename T>
std::int64_t CheckLength(DATAFILE<T>& file, Findings& out) {
  // A missing file, which a check leaves closed, holds no records.
  if (file.IsOpen == 0) return 0;
  const std::int64_t length = platform::Length(file.Stream);
  if (length < 0) {
    out.Add(Kind::kLength, file.FileName, 0, "its length cannot be read");
  } else if (length % static_cast<std::int64_t>(sizeof(T)) != 0) {
    out.Add(Kind::kLength, file.FileName, 0,
            "its length " + std::to_string(length) + " is not a whole number of " +
                std::to_string(sizeof(T)) + "-byte records");
  }
  if (length > kAddressable && !std::is_same_v<T, USERSINDEX>)
    out.Add(Kind::kTooLong, file.FileName, 0,
            "its length " + std::to_string(length) + " runs past the " + std::to_string(kAddressable) +
                " bytes that record offsets reach");
  return length;
}

// Record counts the system keeps in 16 bits: past `most`, what it counts is
// another number.
void CheckCount(std::int64_t records, std::int64_t most, const char* file, const char* what, Findings& out) {
  if (records > most)
    out.Add(Kind::kTooLong, file, 0,
            "it holds " + std::to_string(records) + " " + what + "; the system counts at most " +
                std::to_string(most) + " (as a 16-bit count it reads " +
                std::to_string(static_cast<std::int16_t>(records)) + ")");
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

// One index as read under its lock, with what the file holds of it.
struct IndexState {
  USERS_IDX* index;
  Table table;
  std::int32_t present = 0;  // whole slots in the file, up to the table's
  std::int64_t length = 0;   // bytes, -1 when unknown
};

IndexState ReadIndex(USERS_IDX& index) {
  IndexState state{&index, {}, 0, platform::Length(index.Stream)};
  const IndexLock lock(index);
  if (lock.held()) state.table = ReadTable(index, &state.present);
  return state;
}

void CheckIndex(IndexState& state, const Analysis& a, Findings& out) {
  USERS_IDX& index = *state.index;
  if (state.length >= 0 && state.length % static_cast<std::int64_t>(sizeof(USERSINDEX)) != 0)
    out.Add(Kind::kLength, index.FileName, 0,
            "its length " + std::to_string(state.length) + " is not a whole number of 65-byte slots");
  if (state.length > static_cast<std::int64_t>(kIndexLockOffset))
    out.Add(Kind::kPastTable, index.FileName, 0,
            "its length " + std::to_string(state.length) + " runs past the 65521 slots of its table (" +
                std::to_string(kIndexLockOffset) + " bytes)");
  if (std::none_of(state.table.begin(), state.table.end(), IsEmptySlot))
    out.Add(Kind::kFullIndex, index.FileName, 0, "every one of its 65521 slots holds an entry");
  for (const IndexFault& fault : a.faults)
    out.Add(fault.kind, index.FileName, fault.slot, Describe(fault, state.table, state.present));
}

// Aliases that are another user's name in USERS.IDX: FindUser never reaches them.
void CheckAliasesAgainstNames(const IndexState& names, const IndexState& aliases, Findings& out) {
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const USERSINDEX& alias = At(aliases.table, s);
    if (IsEmptySlot(alias) || !Terminated(alias)) continue;
    const std::int32_t found = FindInTable(names.table, StoredName(alias));
    if (found == 0 || LowUserNumber(At(names.table, found)) == LowUserNumber(alias)) continue;
    out.Add(Kind::kTwoNumbers, aliases.index->FileName, s,
            Entry(alias) + " is the name of user " + std::to_string(LowUserNumber(At(names.table, found))) +
                " in USERS.IDX slot " + std::to_string(found) + ": no search reaches the alias");
  }
}

// For each user, the first slot of the table whose entry carries it and a
// search finds; 0 when none.
std::vector<std::int32_t> FoundSlotOfEachUser(const Table& t) {
  std::vector<std::int32_t> found(kUserNotFound + 1, 0);
  for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
    const USERSINDEX& slot = At(t, s);
    std::int32_t& first = found[LowUserNumber(slot)];
    if (first == 0 && !IsEmptySlot(slot) && Terminated(slot) && FindInTable(t, StoredName(slot)) == s)
      first = s;
  }
  return found;
}

// USERS.SPM and USERS.SPF against users x conferences. Longer by one user's
// records is what an add stopped before its USERS.DAT record leaves, and the
// next add writes over.
void CheckUserFiles(std::int64_t users, Findings& out) {
  const std::int64_t conferences = std::max<std::int64_t>(ConferenceCount, 0);
  const std::int64_t expected = users * conferences;
  const auto check = [&](auto& file, const char* what) {
    const std::int64_t length = CheckLength(file, out);
    if (length < 0) return;
    const std::int64_t records = length / static_cast<std::int64_t>(sizeof(file.Record));
    const std::string layout = std::to_string(expected) + " of " + Counted(users, "user") + " x " +
                               Counted(ConferenceCount, "conference");
    if (records < expected)
      out.Add(Kind::kShortFile, file.FileName, 0,
              "it holds " + Counted(records, std::string(what) + " record") + ", fewer than the " + layout);
    else if (records > expected + conferences)
      out.Add(Kind::kLongFile, file.FileName, 0,
              "it holds " + Counted(records, std::string(what) + " record") + ", more than the " + layout +
                  " and one add stopped halfway");
  };
  check(UsersSpmFile, "13-byte");
  check(UsersSpfFile, "1-byte");
}

// The user files and both indexes, under the user change lock.
void CheckUsersAndIndexes(Findings& out) {
  const OperationLock users_lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  IndexState names = ReadIndex(UsersIndexFile);
  IndexState aliases = ReadIndex(AliasIndexFile);
  // Counted after the tables: a user's record is written before any name leads to it.
  const std::int64_t length = CheckLength(UsersFile, out);
  const std::int64_t records =
      std::max<std::int64_t>(length, 0) / static_cast<std::int64_t>(sizeof(USERSDATA));
  CheckCount(records, kLastUserNumber, UsersFile.FileName, "user records", out);
  const auto users = static_cast<std::int32_t>(std::min<std::int64_t>(records, kLastUserNumber));
  if (names.table.empty() || aliases.table.empty()) return;
  const Analysis name_faults = Analyse(names.table, users);
  const Analysis alias_faults = Analyse(aliases.table, users);
  CheckIndex(names, name_faults, out);
  CheckIndex(aliases, alias_faults, out);
  CheckAliasesAgainstNames(names, aliases, out);
  std::vector<bool> carried = name_faults.carried;
  for (std::size_t u = 0; u < carried.size(); ++u) carried[u] = carried[u] || alias_faults.carried[u];
  const std::vector<std::int32_t> alias_of = FoundSlotOfEachUser(aliases.table);
  for (std::int32_t u = 1; u <= users; ++u) {
    const auto user = static_cast<std::size_t>(u);
    if (!name_faults.leads[user] && !alias_faults.leads[user] &&
        !IsFreeRecord(static_cast<std::uint16_t>(u), carried))
      out.Add(Kind::kUnnamedUser, UsersFile.FileName, u,
              "no name in USERS.IDX or ALIAS.IDX leads to user " + std::to_string(u));
    // A name cut off is the cut-off finding's, which repair mends.
    if (!name_faults.carried[user] && alias_faults.leads[user])
      out.Add(Kind::kAliasOnly, UsersFile.FileName, u,
              "only the alias " + Entry(At(aliases.table, alias_of[user])) + " in ALIAS.IDX slot " +
                  std::to_string(alias_of[user]) + " leads to user " + std::to_string(u) +
                  ": no entry of USERS.IDX names it");
  }
  CheckUserFiles(users, out);
}

void CheckText(const char* field, const char* name, std::size_t width, Findings& out) {
  if (std::memchr(field, '\0', width) == nullptr)
    out.Add(Kind::kSystemField, SysDat1File.FileName, 1,
            std::string(name) + " has no terminator within its " + std::to_string(width) + " bytes");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What others may do to an entry of the tree that lets a stranger stand in a
// node's way: open a file (and so lock it), write a directory.
platform::Others Exposure(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  const platform::Others others = platform::OthersMay(entry.path().string());
  if (entry.is_directory(error) && others != platform::Others::kWrite) return platform::Others::kNone;
  return others;
}

// Whether `a` is named before `b`: a lock file first, then the one nearer
// the top of the tree, then by name.
bool NamedBefore(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto rank = [](const std::filesystem::path& path) {
    std::string name = path.filename().string();
    for (char& c : name) c = platform::AsciiUpper(c);
    const auto depth = std::distance(path.begin(), path.end());
    return std::make_tuple(name != "SHARING.LCK", depth, path.string());
  };
  return rank(a) < rank(b);
}

// The main directory's tree, from the host's modes.
void CheckOpenToOthers(Findings& out) {
  std::string host;
  if (platform::HostPath(MainDirectory, &host) != platform::Status::kOk) return;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::directory_entry main(host, error);
  std::vector<fs::directory_entry> entries = {main};
  for (fs::recursive_directory_iterator it(host, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error))
    entries.push_back(*it);
  std::size_t exposed = 0;
  const fs::directory_entry* first = nullptr;
  platform::Others worst = platform::Others::kNone;
  for (const fs::directory_entry& entry : entries) {
    const platform::Others others = Exposure(entry);
    if (others == platform::Others::kNone) continue;
    ++exposed;
    if (first == nullptr || NamedBefore(entry.path(), first->path())) first = &entry;
    worst = std::max(worst, others);
  }
  if (first == nullptr) return;
  std::string shown;
  if (platform::DosPathReaching(first->path().string(), &shown) != platform::Status::kOk)
    shown = first->path().string();
  const bool writes = platform::OthersMay(first->path().string()) == platform::Others::kWrite;
  out.Add(
      Kind::kOpenToOthers, MainDirectory, 0,
      std::string("users outside its group may ") + (writes ? "write " : "read ") + shown +
          (exposed > 1
               ? " and " + Counted(static_cast<std::int64_t>(exposed - 1), "more entry", "more entries") +
                     " of the tree"
               : "") +
          (worst == platform::Others::kWrite ? ": a stranger could lock, replace or delete the BBS's files"
                                             : ": a stranger's lock could hold up every node") +
          "; chmod -R o-rwx " + host + " closes the tree");
}

// MainDirectory as a node's MainPath is compared with it.
std::string FoldedMain(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  for (char& c : text) c = platform::AsciiUpper(c);
  return text;
}

// The directories beside the main directory and in it that hold SYSDAT2.DAT
// or NODE.DAT, as DOS paths: the node directories a BBS keeps there.
std::vector<std::string> NodeDirectoryCandidates() {
  std::vector<std::string> candidates = {MainDirectory};
  for (const std::string& directory : DirectoriesBesideAndIn(MainDirectory)) candidates.push_back(directory);
  std::vector<std::string> found;
  for (const std::string& dos : candidates) {
    char path[kPathSize];
    if (dos.size() < kPathSize && (FileExists(MakePath(path, dos.c_str(), "SYSDAT2.DAT")) != 0 ||
                                   FileExists(MakePath(path, dos.c_str(), "NODE.DAT")) != 0))
      found.push_back(dos);
  }
  return found;
}

// What a node directory holds that this BBS reads: its MainPath (empty when
// SYSDAT2.DAT has no whole record) and NODE.DAT's record 1.
struct NodeFiles {
  std::int64_t sysdat2_length = -1;
  std::optional<std::string> main_path;  // up to its terminator, or all 81 bytes
  bool terminated = false;
  std::int64_t node_length = -1;
  std::optional<NODEDATA> node;
};

NodeFiles ReadNodeFiles(const std::string& directory) {
  char node_directory[kPathSize];
  std::memcpy(node_directory, NodeDirectory, kPathSize);
  std::snprintf(NodeDirectory, kPathSize, "%s", directory.c_str());
  NodeFiles files;
  char path[kPathSize];
  if (FileExists(MakePath(path, NodeDirectory, "SYSDAT2.DAT")) != 0) {
    SYSDAT2_DAT sysdat2;
    sysdat2.Open();
    files.sysdat2_length = platform::Length(sysdat2.Stream);
    if (sysdat2.ReadIfPresent(1)) {
      const char* text = sysdat2.Record.MainPath;
      files.terminated = std::memchr(text, '\0', sizeof sysdat2.Record.MainPath) != nullptr;
      files.main_path = std::string(text, strnlen(text, sizeof sysdat2.Record.MainPath));
    }
    sysdat2.Close();
  }
  if (FileExists(MakePath(path, NodeDirectory, "NODE.DAT")) != 0) {
    NODE_DAT node;
    node.Open();
    files.node_length = platform::Length(node.Stream);
    if (node.ReadIfPresent(1)) files.node = node.Record;
    node.Close();
  }
  std::memcpy(NodeDirectory, node_directory, kPathSize);
  return files;
}

// Whether `main_path` names a BBS main directory: one that holds SYSDAT1.DAT.
bool NamesAMainDirectory(const std::string& main_path) {
  char path[kPathSize];
  return JoinPath(path, main_path.c_str(), "SYSDAT1.DAT") && FileExists(path) != 0;
}

// The node numbers of the node directories beside the main directory and in
// it whose SYSDAT2.DAT names the main directory: directory -> number.
std::map<std::string, std::int16_t> VisibleNodes() {
  std::map<std::string, std::int16_t> nodes;
  const std::string wanted = FoldedMain(MainDirectory);
  for (const std::string& directory : NodeDirectoryCandidates()) {
    const NodeFiles files = ReadNodeFiles(directory);
    if (files.main_path && FoldedMain(*files.main_path) == wanted && files.node)
      nodes[directory] = files.node->NodeNumber;
  }
  return nodes;
}

// The node directories' files that tavrin would fail on: a SYSDAT2.DAT
// missing, short, unterminated, with control bytes or naming no main
// directory; a NODE.DAT missing or short (its fields are tavrin's to keep,
// not to judge: a node number of its own is NodeCount's finding). A
// directory whose MainPath names another BBS's main directory is that BBS's.
void CheckNodeFiles(Findings& out) {
  const std::string wanted = FoldedMain(MainDirectory);
  for (const std::string& directory : NodeDirectoryCandidates()) {
    const NodeFiles files = ReadNodeFiles(directory);
    const std::string sysdat2 = FoldedMain(directory) + "\\SYSDAT2.DAT";
    const std::string node = FoldedMain(directory) + "\\NODE.DAT";
    bool ours = true;
    if (files.sysdat2_length < 0) {
      out.Add(Kind::kNodeFile, sysdat2, 0, "it is missing beside NODE.DAT");
    } else if (!files.main_path) {
      out.Add(Kind::kNodeFile, sysdat2, 0,
              "its length " + std::to_string(files.sysdat2_length) + " holds no whole 256-byte record");
    } else {
      const std::string& text = *files.main_path;
      const bool control = std::any_of(
          text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
      if (!files.terminated)
        out.Add(Kind::kNodeFile, sysdat2, 1, "MainPath has no terminator within its 81 bytes");
      else if (control)
        out.Add(Kind::kNodeFile, sysdat2, 1, "MainPath " + TextQuote(text) + " holds control bytes");
      else if (FoldedMain(text) != wanted && NamesAMainDirectory(text))
        ours = false;
      else if (FoldedMain(text) != wanted)
        out.Add(Kind::kNodeFile, sysdat2, 1,
                "MainPath " + TextQuote(text) + " names no BBS main directory (no SYSDAT1.DAT there)");
    }
    if (!ours) continue;
    if (files.node_length < 0)
      out.Add(Kind::kNodeFile, node, 0, "it is missing beside SYSDAT2.DAT");
    else if (!files.node)
      out.Add(Kind::kNodeFile, node, 0,
              "its length " + std::to_string(files.node_length) + " holds no whole 4096-byte record");
  }
}

void CheckSystemRecord(Findings& out) {
  if (!Present("SYSDAT1.DAT")) return;
  SysDat1File.Open();
  CheckLength(SysDat1File, out);
  if (!SysDat1File.ReadIfPresent(1)) {
    SysDat1File.Close();
    return;
  }
  const SYSDAT1DATA r = SysDat1File.Record;
  SysDat1File.Close();
  CheckText(r.BbsName, "BbsName", sizeof r.BbsName, out);
  CheckText(r.SysopName, "SysopName", sizeof r.SysopName, out);
  CheckText(r.DefaultArchiveType, "DefaultArchiveType", sizeof r.DefaultArchiveType, out);
  CheckText(r.SysText187, "SysText187", sizeof r.SysText187, out);
  CheckText(r.ScanCommand, "ScanCommand", sizeof r.ScanCommand, out);
  for (int k = 0; k < 7; ++k) {
    const std::string pair = "Archivers[" + std::to_string(k + 1) + "].";
    CheckText(r.Archivers[k].AddCommand, (pair + "AddCommand").c_str(), sizeof r.Archivers[k].AddCommand,
              out);
    CheckText(r.Archivers[k].ExtractCommand, (pair + "ExtractCommand").c_str(),
              sizeof r.Archivers[k].ExtractCommand, out);
  }
  const char* d = r.SystemDate;
  // Empty in a record made by hand or zeroed; otherwise the form of its default.
  const bool form = IsDigit(d[0]) && IsDigit(d[1]) && d[2] == '/' && IsDigit(d[3]) && IsDigit(d[4]) &&
                    d[5] == '/' && IsDigit(d[6]) && IsDigit(d[7]) && d[8] == '\0';
  const bool date = d[0] == '\0' || form;
  if (!date)
    out.Add(Kind::kSystemField, SysDat1File.FileName, 1,
            "SystemDate " + TextQuote(std::string(d, strnlen(d, sizeof r.SystemDate))) +
                " is not of the form 01/01/90");
  std::string undefined;
  for (int k = kSystemFlagsDefined; k < 8 * kSystemFlagsBytes; ++k)
    if ((r.SystemFlags[k / 8] >> (k % 8)) & 1) undefined += " " + std::to_string(k);
  if (!undefined.empty())
    out.Add(Kind::kSystemField, SysDat1File.FileName, 1, "SystemFlags has undefined flags set:" + undefined);
  const std::size_t nonzero = sizeof r.Reserved - static_cast<std::size_t>(std::count(
                                                      std::begin(r.Reserved), std::end(r.Reserved), 0));
  if (nonzero != 0) {
    const std::size_t first = static_cast<std::size_t>(
        std::find_if(std::begin(r.Reserved), std::end(r.Reserved), [](std::uint8_t b) { return b != 0; }) -
        std::begin(r.Reserved));
    out.Add(Kind::kSystemField, SysDat1File.FileName, 1,
            "the reserved area holds " + Counted(static_cast<std::int64_t>(nonzero), "non-zero byte") +
                ", the first at offset " + std::to_string(offsetof(SYSDAT1DATA, Reserved) + first));
  }
}

// NodeCount against the who's-on records and the node directories, under the
// growth lock of WHOSON.DAT that init holds while it makes a node.
void CheckNodeCount(Findings& out) {
  if (!Present("SYSDAT1.DAT")) return;
  WhosOnFile.Open();
  const OperationLock growth(WhosOnFile.FileName, kWhosOnGrowthLockOffset, kReservedLockLength);
  const std::int32_t whos_on = WhosOnFile.Count();
  SysDat1File.Open();
  const bool read = SysDat1File.ReadIfPresent(1);
  SysDat1File.Close();
  const std::map<std::string, std::int16_t> nodes =
      read ? VisibleNodes() : std::map<std::string, std::int16_t>{};
  WhosOnFile.Close();
  if (!read) return;
  const std::int16_t count = SysDat1File.Record.NodeCount;
  const std::string file = SysDat1File.FileName;
  if (count < 0) {
    out.Add(Kind::kNodeCount, file, 1, "NodeCount " + std::to_string(count) + " is below 0");
  } else if (count > whos_on + 1) {
    // One past is what an init stopped between making a node and growing
    // WHOSON.DAT leaves, and the next init completes; more, no run of init leaves.
    out.Add(Kind::kNodeCount, file, 1,
            "NodeCount " + std::to_string(count) + " counts more nodes than WHOSON.DAT has records (" +
                std::to_string(whos_on) + "): init would make node " + std::to_string(count + 1) +
                " and grow WHOSON.DAT to that many records");
  }
  std::map<std::int16_t, std::string> seen;
  for (const auto& [directory, number] : nodes) {
    if (number > count)
      out.Add(Kind::kNodeCount, file, 1,
              "the node directory " + directory + " has the node number " + std::to_string(number) +
                  ", above NodeCount " + std::to_string(count) + ": init would give the number again");
    const auto [other, first] = seen.emplace(number, directory);
    if (!first)
      out.Add(Kind::kNodeCount, file, 1,
              "the node directories " + other->second + " and " + directory + " both have the node number " +
                  std::to_string(number));
  }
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
  if (count > kSearchableHeaders)
    out.Add(Kind::kHeaderLimit, headers.FileName, 0,
            "it holds " + std::to_string(count) + " headers; the searches reach only the first 32767");
  constexpr std::uint16_t kBatch = 63;
  MHDRDATA batch[kBatch];
  std::int32_t previous = 0;
  for (std::int32_t n = 1; n <= count; n += kBatch) {
    const std::uint16_t got = headers.ReadIfPresent(
        n, static_cast<std::uint16_t>(std::min<std::int32_t>(kBatch, count - n + 1)), batch);
    for (std::uint16_t i = 0; i < got; ++i) {
      const std::int32_t number = batch[i].MessageNumber;
      if (n + i > 1 && number < previous)
        out.Add(Kind::kHeaderOrder, headers.FileName, n + i,
                "MessageNumber " + std::to_string(number) + " comes after " + std::to_string(previous));
      previous = number;
    }
    if (got == 0) break;
  }
}

// ---- repair ----

// The writes of one hold of the index-wide lock, mirrored in the table.
class Mender {
 public:
  Mender(USERS_IDX& index, Table& t, const std::function<void(const Change&)>& report)
      : index_(index), t_(t), report_(report) {
    for (std::int32_t s = 1; s <= kIndexSlots; ++s)
      if (IsEmptySlot(At(t_, s))) empties_.insert(s);
  }

  int writes() const { return writes_; }
  bool SliceSpent() const { return writes_ >= kWritesPerSlice; }

  // The empty slot that cuts the entry of slot s off from its home slot in
  // the table as it stands now, or 0 when a search finds it.
  std::int32_t CutOffBy(std::int32_t s) const {
    if (empties_.empty()) return 0;
    auto it = empties_.lower_bound(s);
    const std::int32_t empty = it == empties_.begin() ? *empties_.rbegin() : *--it;
    return Distance(empty, s) <= Distance(HomeSlot(StoredName(At(t_, s))), s) ? empty : 0;
  }

  // Removes the entry of slot s, moving back over the emptied slot every
  // entry behind it that a search finds and that it would cut off; `why`
  // ends its line. Stops between
  // two moves once the slice is spent (false): the entry moved last then
  // stands twice, a later copy that the next hold removes as it goes on.
  bool Remove(std::int32_t s, const std::string& why) {
    const USERSINDEX removed = At(t_, s);
    Report(Change::Action::kRemoved, s, 0, removed, "removed " + Entry(removed) + ", " + why);
    std::int32_t gap = s, i = s;
    for (std::int32_t step = 1; step < kIndexSlots; ++step) {
      i = NextSlot(i);
      const USERSINDEX entry = At(t_, i);
      if (IsEmptySlot(entry)) break;
      const std::int32_t home = HomeSlot(StoredName(entry));
      // An entry that an empty slot before the gap cuts off is not found
      // either way; its own mend stores it again.
      if (ReachableOverGap(home, gap, i) || CutOffBy(i) != 0) continue;
      if (gap != s && SliceSpent()) return false;
      // Written over the gap before its own slot is reused: it stands in both for a moment.
      Put(gap, entry);
      Report(Change::Action::kMoved, gap, i, entry,
             Entry(entry) + " moved here from slot " + std::to_string(i) +
                 ", so that a search from its home slot " + std::to_string(home) + " still finds it");
      gap = i;
    }
    Put(gap, USERSINDEX{});
    return true;
  }

  // Stores a copy of `entry` in the first empty slot from its home slot; the
  // slot, or 0 when the table has none.
  std::int32_t Store(const USERSINDEX& entry, const std::string& why) {
    std::int32_t s = HomeSlot(StoredName(entry));
    for (std::int32_t probe = 0; probe < kIndexSlots && !IsEmptySlot(At(t_, s)); ++probe) s = NextSlot(s);
    if (!IsEmptySlot(At(t_, s))) return 0;
    // The entry goes in with its first byte still 0, and then whole, as
    // AddName stores one: a write cut short leaves an empty slot or the entry.
    USERSINDEX first = entry;
    first.Name[0] = '\0';
    Put(s, first);
    Put(s, entry);
    Report(Change::Action::kStored, s, 0, entry, "stored " + Entry(entry) + " again, " + why);
    return s;
  }

 private:
  void Put(std::int32_t s, const USERSINDEX& entry) {
    t_[static_cast<std::size_t>(s - 1)] = entry;
    if (IsEmptySlot(entry))
      empties_.insert(s);
    else
      empties_.erase(s);
    index_.Record = entry;
    index_.Write(s);
    ++writes_;
  }
  void Report(Change::Action action, std::int32_t slot, std::int32_t from, const USERSINDEX& entry,
              const std::string& what) {
    report_({action, index_.FileName, slot, from, std::string(StoredName(entry)), LowUserNumber(entry),
             std::string(index_.FileName) + " slot " + std::to_string(slot) + ": " + what});
  }

  USERS_IDX& index_;
  Table& t_;
  const std::function<void(const Change&)>& report_;
  std::set<std::int32_t> empties_;  // the empty slots of the table as it stands
  int writes_ = 0;
};

bool SameEntry(const USERSINDEX& a, const USERSINDEX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Mends the faults of `a` that still stand, in one pass over the table;
// false when it stopped at the slice's bound with work left. Each mend leaves
// one fault fewer and makes no other: a removal moves back what it would cut
// off, and a store fills an empty slot.
bool MendFaults(Mender& mender, Table& t, const Analysis& a, std::int32_t present) {
  const Table before = t;
  for (const IndexFault& fault : a.faults) {
    if (mender.SliceSpent()) return false;
    if (fault.kind != Kind::kDoubled) continue;
    // Earlier removals may have moved either copy: mend only what still stands.
    if (!SameEntry(At(t, fault.slot), At(before, fault.slot)) ||
        !SameEntry(At(t, fault.other), At(before, fault.other)))
      continue;
    if (!mender.Remove(fault.slot, "a later copy of the entry in slot " + std::to_string(fault.other)))
      return false;
  }
  for (const IndexFault& fault : a.faults) {
    if (mender.SliceSpent()) return false;
    if (fault.kind != Kind::kCutOff || !SameEntry(At(t, fault.slot), At(before, fault.slot))) continue;
    // An earlier store may have filled the slot that cut it off.
    const std::int32_t gap = mender.CutOffBy(fault.slot);
    if (gap == 0) continue;
    const USERSINDEX entry = At(t, fault.slot);
    const std::int32_t home = HomeSlot(StoredName(entry));
    // The copy first: the user stays found in between.
    const std::int32_t stored =
        mender.Store(entry, "cut off in slot " + std::to_string(fault.slot) + " from its home slot " +
                                std::to_string(home) + " by " + SlotText(gap, present));
    if (stored == 0) continue;
    if (SameEntry(At(t, fault.slot), entry) &&
        !mender.Remove(fault.slot, "now stored in slot " + std::to_string(stored)))
      return false;
  }
  return true;
}

bool Mendable(const IndexFault& fault) { return fault.kind == Kind::kDoubled || fault.kind == Kind::kCutOff; }

// An index that mostly holds no entries at all: more than half of its
// occupied slots, and more than a few, unterminated or of no user.
bool Overwritten(const Table& t, const Analysis& a, std::string* why) {
  const std::size_t occupied = static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](const USERSINDEX& s) { return !IsEmptySlot(s); }));
  std::vector<bool> bad(kIndexSlots + 1, false);
  for (const IndexFault& fault : a.faults)
    if (fault.kind == Kind::kNoTerminator || fault.kind == Kind::kUserZero ||
        fault.kind == Kind::kNoUserRecord)
      bad[static_cast<std::size_t>(fault.slot)] = true;
  const auto invalid = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), true));
  if (invalid <= 16 || 2 * invalid <= occupied) return false;
  *why =
      std::to_string(invalid) + " of its " + std::to_string(occupied) +
      " occupied slots hold no entry of a user (no terminator, user 0, or a user without a record): it looks "
      "overwritten; nothing was changed: restore it from a backup";
  return true;
}

// An index too full for its faults to be mended by moves: with few empty
// slots a removal moves every entry up to the next one, and the entries it
// moves are cut off again by the gap it leaves.
bool TooFull(const Table& t, std::string* why) {
  const auto empty = std::count_if(t.begin(), t.end(), [](const USERSINDEX& s) { return IsEmptySlot(s); });
  if (empty >= kLeastEmptySlotsToMend) return false;
  *why = "only " + Counted(empty, "of its 65521 slots is", "of its 65521 slots are") +
         " empty, fewer than the " + std::to_string(kLeastEmptySlotsToMend) +
         " that mending it by moves needs; nothing was changed: restore it from a backup";
  return true;
}

}  // namespace

std::vector<Finding> CheckDataSet() {
  std::vector<Finding> list;
  Findings out{list};
  const auto open_main = [](auto& file) { file.Open(); };
  const auto nothing = [](auto&) {};
  CheckOpenToOthers(out);
  CheckSystemRecord(out);
  CheckNodeCount(out);
  CheckNodeFiles(out);
  CheckUsersAndIndexes(out);
  CheckFile(
      MconfFile, "MWORK\\MCONF.DAT", open_main,
      [&](MCONF_DAT& f) { CheckCount(f.Count(), INT16_MAX, f.FileName, "conferences", out); }, out);
  CheckFile(NetworkFile, "MWORK\\NETWORK.DAT", open_main, nothing, out);
  CheckFile(
      FareaFile, "MWORK\\FAREA.DAT", open_main,
      [&](FAREA_DAT& f) { CheckCount(f.Count(), INT16_MAX, f.FileName, "file areas", out); }, out);
  CheckFile(
      WhosOnFile, "MWORK\\WHOSON.DAT", open_main, [&](WHOSON_DAT& f) { CheckRings(f, out); }, out);
  for (int number = 0; number <= ConferenceCount; ++number) {
    const auto conference = static_cast<std::int16_t>(number);
    char name[sizeof "MWORK\\M32767.HDR"];
    std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", number);
    CheckFile(
        MhdrFile, name, [conference](MNNNN_HDR& f) { f.Open(conference); },
        [&](MNNNN_HDR& f) { CheckHeaderOrder(f, out); }, out);
  }
  for (const MainNamedElsewhere& node : NodesNamingTheMainElsewhere(MainDirectory))
    out.Add(Kind::kDriveMapping, node.sysdat2, 0, node.text);
  return list;
}

std::string Describe(const Finding& finding) {
  if (finding.record == 0) return finding.file + ": " + finding.text;
  const bool index =
      finding.file.size() >= 4 && finding.file.compare(finding.file.size() - 4, 4, ".IDX") == 0;
  return finding.file + (index ? " slot " : " record ") + std::to_string(finding.record) + ": " +
         finding.text;
}

void RepairIndexes(const std::function<void(const Change& change)>& report,
                   const std::function<void(const std::string& refusal)>& refused) {
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile}) {
    std::int64_t written = 0;
    for (bool first = true;; first = false) {
      if (written >= kRepairWritesPerIndex) {
        if (refused)
          refused(std::string(index->FileName) + ": repair stopped after " + Counted(written, "write") +
                  ", its bound for one index; run repair again to go on");
        break;
      }
      if (!first) platform::Pause(kPauseBetweenHolds);
      const IndexLock lock(*index);
      if (!lock.held()) break;
      std::int32_t present = 0;
      Table t = ReadTable(*index, &present);
      const std::int32_t users = std::min<std::int32_t>(UsersFile.Count(), kLastUserNumber);
      Analysis a = Analyse(t, users);
      std::string why;
      if (Overwritten(t, a, &why) || TooFull(t, &why)) {
        if (refused) refused(std::string(index->FileName) + ": " + why);
        break;
      }
      Mender mender(*index, t, report);
      bool done = true;
      // A mend can leave a fault of its own kind behind it (a copy that
      // stood behind a cut-off one): one more look at the table in memory.
      for (int round = 0; round < 4 && done; ++round) {
        if (std::none_of(a.faults.begin(), a.faults.end(), Mendable)) break;
        const int before = mender.writes();
        done = MendFaults(mender, t, a, present);
        if (mender.writes() == before) break;
        a = Analyse(t, users);
      }
      written += mender.writes();
      if (done) break;
    }
  }
}

std::vector<bool> UsersCarriedBy(USERS_IDX& index) {
  std::vector<bool> carried(kUserNotFound + 1, false);
  const IndexLock lock(index);
  if (!lock.held()) return carried;
  for (const USERSINDEX& slot : ReadTable(index))
    if (!IsEmptySlot(slot)) carried[LowUserNumber(slot)] = true;
  carried[kUserNotFound] = false;
  return carried;
}

std::vector<bool> UsersCarried() {
  std::vector<bool> carried = UsersCarriedBy(UsersIndexFile);
  const std::vector<bool> aliases = UsersCarriedBy(AliasIndexFile);
  for (std::size_t u = 0; u < carried.size(); ++u) carried[u] = carried[u] || aliases[u];
  return carried;
}

bool IsFreeRecord(std::uint16_t user, const std::vector<bool>& carried) {
  if (user == 0 || carried[user] || !UsersFile.ReadIfPresent(user)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&UsersFile.Record);
  return std::all_of(bytes, bytes + sizeof UsersFile.Record, [](unsigned char b) { return b == 0; });
}

}  // namespace sysop::check
