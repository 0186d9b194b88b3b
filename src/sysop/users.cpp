#include "sysop/users.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "dataset/operation_lock.h"
#include "dataset/record_bounds.h"
#include "dataset/reserved_locks.h"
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
  for (const std::string* each : {&name, alias ? &*alias : nullptr}) {
    if (each == nullptr) continue;
    const Result<Done> storable = CheckStorableName(*each);
    if (!storable.ok()) return storable.error();
  }
  const Result<Done> started = StartDataSet(main_directory);
  if (!started.ok()) return started.error();
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  for (const std::string* each : {&name, alias ? &*alias : nullptr}) {
    if (each == nullptr) continue;
    const Result<Done> free = NameIsFree(*each);
    if (!free.ok()) return free.error();
  }
  // Refused before anything is written, so that a refusal leaves no unnamed record.
  for (USERS_IDX* index : {&UsersIndexFile, &AliasIndexFile}) {
    const std::string* each = index == &UsersIndexFile ? &name : alias ? &*alias : nullptr;
    if (each != nullptr && !HasRoomFor(*index, *each))
      return NoRoom(std::string(index->FileName) +
                    " has no empty slot: no user is added until it is restored (see tavrin-admin check)");
  }
  // Count() would give 0 for a length that cannot be read, and user 1 would be overwritten.
  const std::int64_t length = platform::Length(UsersFile.Stream);
  if (length < 0) return IoFailure(std::string("cannot read the length of ") + UsersFile.FileName);
  if (length % static_cast<std::int64_t>(sizeof(USERSDATA)) != 0)
    return Damaged(std::string(UsersFile.FileName) + " holds " + std::to_string(length) +
                   " bytes, which end inside a 1024-byte record: its last user is cut short, and no "
                   "user is added until it is restored (see tavrin-admin check)");
  const std::int64_t records = length / static_cast<std::int64_t>(sizeof(USERSDATA));
  if (records >= kLastUserNumber)
    return NoRoom(std::string(UsersFile.FileName) + " already holds the last user number, " +
                  std::to_string(kLastUserNumber));
  const std::uint16_t indexed = check::HighestIndexedUser();
  // A new record past the end would leave blank records between, for the names that lead there.
  if (indexed > records)
    return Damaged("the indexes name user " + std::to_string(indexed) + ", past the " +
                   Counted(records, "record") + " of " + UsersFile.FileName +
                   ": no user is added until it is restored (see tavrin-admin check)");
  const std::int32_t number = static_cast<std::int32_t>(records) + 1;
  const auto user = static_cast<std::uint16_t>(number);
  UsersSpmFile.Record = USERSSUPMESSAGES{};
  UsersSpfFile.Record = USERSSUPFILES{};
  for (std::int16_t conference = 1; conference <= ConferenceCount; ++conference) {
    UsersSpmFile.Write(SpmRecordNumber(user, conference));
    UsersSpfFile.Write(SpmRecordNumber(user, conference));
  }
  UsersFile.Record = USERSDATA{};
  UsersFile.Write(number);
  if (UsersIndexFile.AddName(name.c_str(), user) == 0)
    return NoRoom(std::string(UsersIndexFile.FileName) + " has no empty slot; record " +
                  std::to_string(user) + " of " + UsersFile.FileName + " is left unnamed");
  AddedUser added{user, std::nullopt};
  if (alias && AliasIndexFile.AddName(alias->c_str(), user) == 0)
    added.alias_error = NoRoom(std::string(AliasIndexFile.FileName) + " has no empty slot; user " +
                               std::to_string(user) + " was added without the alias");
  return added;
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
  if (UsersIndexFile.FindName(old_name.c_str()) == 0)
    return NotFound(TextQuote(old_name) + " is not in " + UsersIndexFile.FileName);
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
