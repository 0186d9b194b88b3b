#include "sysop/users.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "dataset/operation_lock.h"
#include "dataset/record_bounds.h"
#include "dataset/reserved_locks.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "sysop/check.h"
#include "sysop/tree.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

Error UnknownName(const std::string& name) {
  return NotFound(TextQuote(name) + " is not a known user name or alias");
}

// Starts the data set and checks that the conference has USERS.SPM records.
Result<Done> StartWithConference(const std::string& main_directory, std::int16_t conference) {
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started;
  if (conference >= 1 && conference <= ConferenceCount) return Done{};
  return NotFound("no conference " + std::to_string(conference) + "; MCONF.DAT holds " +
                  std::to_string(ConferenceCount));
}

// The user's MessagesSent; an error when the name is unknown or its user has
// no record.
Result<MailCounter> ReadSent(const std::string& name) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return UnknownName(name);
  if (RecordIsMissing(UsersFile, user))
    return Damaged(TextQuote(name) + ": user " + std::to_string(user) + " has no record in " +
                   UsersFile.FileName + "; not counted");
  UsersFile.Read(user);
  return MailCounter{name, user, 0, UsersFile.Record.MessagesSent};
}

// The user's MessagesWaiting in the conference, as ReadSent.
Result<MailCounter> ReadWaiting(const std::string& name, std::int16_t conference) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return UnknownName(name);
  const std::int32_t record = SpmRecordNumber(user, conference);
  if (user == 0 || RecordIsMissing(UsersSpmFile, record))
    return Damaged(TextQuote(name) + ": user " + std::to_string(user) + " has no record for conference " +
                   std::to_string(conference) + " in " + UsersSpmFile.FileName + "; not counted");
  UsersSpmFile.Read(record);
  return MailCounter{name, user, conference, UsersSpmFile.Record.MessagesWaiting};
}

// An error when the name (or alias) is some user's.
Result<Done> NameIsFree(const std::string& name) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return Done{};
  return AlreadyExists(TextQuote(name) + " is already user " + std::to_string(user));
}

// Whether `index` has an empty slot where `name` would go: a search for a
// name it does not hold ends at one, and AddName stores it there.
bool HasRoomFor(USERS_IDX& index, const std::string& name) {
  return index.FindName(name.c_str()) != 0 || IsEmptySlot(index.Record);
}

// Done when the name and the alias, when given, can be stored.
Result<Done> CheckStorableNames(const std::string& name, const std::optional<std::string>& alias) {
  const Result<Done> storable = CheckStorableName(name);
  return storable.ok() && alias ? CheckStorableName(*alias) : storable;
}

// An error when the name or the alias is some user's, or its index has no
// empty slot for it: refused before anything is written, so that a refusal
// leaves no unnamed record.
Result<Done> NamesAreFree(const std::string& name, const std::optional<std::string>& alias) {
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile}) {
    const std::string* each = index == &UsersIndexFile ? &name : alias ? &*alias : nullptr;
    if (each == nullptr) continue;
    const Result<Done> free = NameIsFree(*each);
    if (!free.ok()) return free;
    if (!HasRoomFor(*index, *each))
      return NoRoom(std::string(index->FileName) +
                    " has no empty slot: no user is added until it is restored (see tavrin-admin check)");
  }
  return Done{};
}

// The whole records of USERS.DAT; an error for a length that cannot be read
// (Count() would give 0, and user 1 would be overwritten) or that ends inside
// a record.
Result<std::int64_t> WholeUserRecords() {
  const std::int64_t length = platform::Length(UsersFile.Stream);
  if (length < 0) return IoFailure(std::string("cannot read the length of ") + UsersFile.FileName);
  if (length % static_cast<std::int64_t>(sizeof(USERSDATA)) != 0)
    return Damaged(std::string(UsersFile.FileName) + " holds " + std::to_string(length) +
                   " bytes, which end inside a 1024-byte record: its last user is cut short, and no "
                   "user is added until it is restored (see tavrin-admin check)");
  return length / static_cast<std::int64_t>(sizeof(USERSDATA));
}

// Done when `user` has a record in USERS.DAT and no entry of `indexes`
// carries it, found or cut off.
Result<Done> Unnamed(std::uint16_t user, std::initializer_list<USERS_IDX*> indexes) {
  const Result<std::int64_t> records = WholeUserRecords();
  if (!records.ok()) return records.error();
  if (user == 0 || user > records.value())
    return NotFound("user " + std::to_string(user) + " has no record in " + UsersFile.FileName +
                    ", which holds " + Counted(records.value(), "record"));
  for (USERS_IDX* index : indexes)
    if (check::UsersCarriedBy(*index)[user])
      return AlreadyExists("an entry of " + std::string(index->FileName) + " carries user " +
                           std::to_string(user) +
                           ": rename it (tavrin-admin user rename), or let "
                           "tavrin-admin repair store one cut off again");
  return Done{};
}

// The user of an add stopped between its name and its alias, run again:
// `name` is in USERS.IDX, `alias` is no one's, and no entry of ALIAS.IDX
// carries the user.
std::optional<std::uint16_t> StoppedBeforeAlias(const std::string& name, const std::string& alias) {
  if (UsersIndexFile.FindName(name.c_str()) == 0) return std::nullopt;
  const std::uint16_t user = LowUserNumber(UsersIndexFile.Record);
  if (FindUser(alias.c_str()) != kUserNotFound || check::UsersCarriedBy(AliasIndexFile)[user])
    return std::nullopt;
  return user;
}

// Zero USERS.SPM and USERS.SPF records of every conference for `user`, then
// a zero USERS.DAT record: a free record at every step, since no name leads
// there.
void WriteBlankRecords(std::uint16_t user) {
  UsersSpmFile.Record = USERSSUPMESSAGES{};
  UsersSpfFile.Record = USERSSUPFILES{};
  for (std::int16_t conference = 1; conference <= ConferenceCount; ++conference) {
    UsersSpmFile.Write(SpmRecordNumber(user, conference));
    UsersSpfFile.Write(SpmRecordNumber(user, conference));
  }
  UsersFile.Record = USERSDATA{};
  UsersFile.Write(user);
}

Result<AddedUser> AddAlias(std::uint16_t user, const std::string& alias) {
  if (!HasRoomFor(AliasIndexFile, alias) || AliasIndexFile.AddName(alias.c_str(), user) == 0)
    return NoRoom(std::string(AliasIndexFile.FileName) + " has no empty slot; user " + std::to_string(user) +
                  " keeps no alias");
  return AddedUser{user, std::nullopt};
}

// The name, then the alias, of a user whose records are written.
Result<AddedUser> StoreNames(std::uint16_t user, const std::string& name,
                             const std::optional<std::string>& alias) {
  if (UsersIndexFile.AddName(name.c_str(), user) == 0)
    return NoRoom(std::string(UsersIndexFile.FileName) + " has no empty slot; record " +
                  std::to_string(user) + " of " + UsersFile.FileName + " is left unnamed");
  AddedUser added{user, std::nullopt};
  if (alias) {
    const Result<AddedUser> aliased = AddAlias(user, *alias);
    if (!aliased.ok()) added.alias_error = aliased.error();
  }
  return added;
}

// Removes each later copy (the name, without case, and number of an entry
// before it) in the run from the home slot of `name`: what a removal stopped
// while it closed the slot of `name` leaves, since every slot it moves lies
// in that run.
void DropLaterCopies(USERS_IDX& index, std::string_view name) {
  const IndexLock lock(index);
  if (!lock.held()) return;
  std::set<std::pair<std::string, std::uint16_t>> seen;
  std::int32_t s = HomeSlot(name);
  for (std::int32_t step = 0; step < kIndexSlots; ++step) {
    index.ReadSlot(s);
    if (IsEmptySlot(index.Record)) return;
    std::string key(StoredName(index.Record));
    for (char& c : key) c = platform::AsciiUpper(c);
    if (seen.emplace(key, LowUserNumber(index.Record)).second)
      s = NextSlot(s);
    else
      index.RemoveSlot(lock, s);  // s now holds what moved over it, read next
  }
}

}  // namespace

Result<Done> CheckStorableName(const std::string& name) {
  if (name.empty() || name.size() > kIndexNameLength)
    return InvalidArgument("a name has 1 to 60 characters: " + TextQuote(name));
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(name.begin(), name.end(), control))
    return InvalidArgument("a name cannot hold control bytes (0x00 to 0x1F, 0x7F): " + TextQuote(name));
  return Done{};
}

Result<AddedUser> AddUser(const std::string& main_directory, const std::string& name,
                          const std::optional<std::string>& alias) {
  const Result<Done> storable = CheckStorableNames(name, alias);
  if (!storable.ok()) return storable.error();
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  if (alias)
    if (const std::optional<std::uint16_t> user = StoppedBeforeAlias(name, *alias))
      return AddAlias(*user, *alias);
  const Result<Done> free = NamesAreFree(name, alias);
  if (!free.ok()) return free.error();
  const Result<std::int64_t> records = WholeUserRecords();
  if (!records.ok()) return records.error();
  const std::vector<bool> carried = check::UsersCarried();
  std::int64_t highest = kLastUserNumber;
  while (highest > 0 && !carried[static_cast<std::size_t>(highest)]) --highest;
  // A new record past the end would leave blank records between, for the names that lead there.
  if (highest > records.value())
    return Damaged("the indexes name user " + std::to_string(highest) + ", past the " +
                   Counted(records.value(), "record") + " of " + UsersFile.FileName +
                   ": no user is added until it is restored (see tavrin-admin check)");
  std::int64_t number = records.value() + 1;
  for (std::int64_t u = 1; u <= std::min<std::int64_t>(records.value(), kLastUserNumber); ++u)
    if (check::IsFreeRecord(static_cast<std::uint16_t>(u), carried)) {
      number = u;
      break;
    }
  if (number > kLastUserNumber)
    return NoRoom(std::string(UsersFile.FileName) + " already holds the last user number, " +
                  std::to_string(kLastUserNumber));
  const auto user = static_cast<std::uint16_t>(number);
  WriteBlankRecords(user);
  return StoreNames(user, name, alias);
}

Result<AddedUser> NameUser(const std::string& main_directory, std::uint16_t user, const std::string& name,
                           const std::optional<std::string>& alias) {
  const Result<Done> storable = CheckStorableNames(name, alias);
  if (!storable.ok()) return storable.error();
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  if (alias && StoppedBeforeAlias(name, *alias) == user) return AddAlias(user, *alias);
  // A user that only an alias leads to gets its name again.
  const Result<Done> unnamed = Unnamed(user, {&UsersIndexFile});
  if (!unnamed.ok()) return unnamed.error();
  const Result<Done> free = NamesAreFree(name, alias);
  if (!free.ok()) return free.error();
  return StoreNames(user, name, alias);
}

Result<std::uint16_t> ClearUser(const std::string& main_directory, std::uint16_t user) {
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  const Result<Done> unnamed = Unnamed(user, {&UsersIndexFile, &AliasIndexFile});
  if (!unnamed.ok()) return unnamed.error();
  WriteBlankRecords(user);
  return user;
}

Result<std::uint16_t> FindUserNamed(const std::string& main_directory, const std::string& name) {
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return UnknownName(name);
  return user;
}

Result<std::uint16_t> RenameUser(const std::string& main_directory, const std::string& old_name,
                                 const std::string& new_name) {
  const Result<Done> storable = CheckStorableName(new_name);
  if (!storable.ok()) return storable.error();
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  if (UsersIndexFile.FindName(old_name.c_str()) == 0) {
    if (UsersIndexFile.FindName(new_name.c_str()) == 0)
      return NotFound(TextQuote(old_name) + " is not in " + UsersIndexFile.FileName);
    // Done already, or stopped while it closed the old name's slot: finished.
    const std::uint16_t user = LowUserNumber(UsersIndexFile.Record);
    DropLaterCopies(UsersIndexFile, old_name);
    return user;
  }
  const std::uint16_t user = LowUserNumber(UsersIndexFile.Record);
  // Another spelling of the same name is a change of case, not a second user.
  const std::uint16_t holder = FindUser(new_name.c_str());
  if (holder != kUserNotFound && holder != user)
    return AlreadyExists(TextQuote(new_name) + " is already user " + std::to_string(holder));
  UsersIndexFile.RenameName(old_name.c_str(), new_name.c_str());
  return user;
}

Result<MailCount> CountMail(const std::string& main_directory, const std::string& from_name,
                            const std::string& to_name, std::int16_t conference) {
  const Result<Done> started = StartWithConference(main_directory, conference);
  if (!started.ok()) return started.error();
  // A message from or to nobody is refused before either half is counted.
  for (const std::string* name : {&from_name, &to_name})
    if (FindUser(name->c_str()) == kUserNotFound) return UnknownName(*name);
  CountMessage(from_name.c_str(), to_name.c_str(), conference);
  return MailCount{ReadSent(from_name), ReadWaiting(to_name, conference)};
}

Result<MailCounter> AdjustWaitingCount(const std::string& main_directory, const std::string& name,
                                       std::int16_t conference, std::int16_t delta) {
  const Result<Done> started = StartWithConference(main_directory, conference);
  if (!started.ok()) return started.error();
  if (FindUser(name.c_str()) == kUserNotFound) return UnknownName(name);
  AdjustWaiting(name.c_str(), conference, delta);
  return ReadWaiting(name, conference);
}

}  // namespace sysop
