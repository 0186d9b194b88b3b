// user add|find|rename|mail|waiting MAINDIR ...: the users' name index and
// mail counters; and show's printers of USERS.DAT and USERS.SPM records.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "check/data_check.h"
#include "common/number.h"
#include "common/text_quote.h"
#include "dataset/data_set.h"
#include "dataset/mail_counters.h"
#include "dataset/operation_lock.h"
#include "dataset/record_bounds.h"
#include "dataset/reserved_locks.h"

namespace {

// A signed 16-bit number in decimal, with an optional minus sign.
bool ParseInt16(const std::string& text, std::int16_t* value) {
  long long number;
  if (!tools::ParseNumber(text, INT16_MIN, INT16_MAX, &number)) return false;
  *value = static_cast<std::int16_t>(number);
  return true;
}

std::string Quoted(const std::string& name) { return tools::TextQuote(name); }

// A name to store in an index: 1 to 60 characters, none of them a control
// byte, which no node could type or show. False after a usage error.
bool NameIsStorable(const std::string& name) {
  if (name.empty() || name.size() > kIndexNameLength) {
    admin::UsageError("a name has 1 to 60 characters: " + Quoted(name));
    return false;
  }
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(name.begin(), name.end(), control)) {
    admin::UsageError("a name cannot hold control bytes (0x00 to 0x1F, 0x7F): " + Quoted(name));
    return false;
  }
  return true;
}

// The user's number on standard output: a line, or {"user": N}.
void PrintUser(std::uint16_t user) {
  std::printf(admin::JsonOutput ? "{\"user\": %d}\n" : "%d\n", static_cast<int>(user));
}

int UnknownName(const std::string& name) {
  return admin::DataError(Quoted(name) + " is not a known user name or alias");
}

// False after a DataError message when the name (or alias) is some user's.
bool NameIsFree(const std::string& name) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return true;
  admin::DataError(Quoted(name) + " is already user " + std::to_string(user));
  return false;
}

// Adds a user in the order that a death or a failed write at any step leaves
// sound: first the user's zero USERS.SPM and USERS.SPF records, then the zero
// USERS.DAT record, and only then the name and the alias in the indexes, all
// under the user change lock of USERS.DAT (reserved_locks.h). The number is
// the next after the highest that USERS.DAT (its whole records), USERS.IDX
// or ALIAS.IDX holds, so that no damage to one of them gives a number out
// twice; a USERS.DAT that ends inside a record is refused, since its last
// user's record is cut short. An add that stops before its name leaves at
// most records that nothing names, which the next add passes by.
int AddUser(const std::string& name, const std::string* alias) {
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  if (!NameIsFree(name) || (alias != nullptr && !NameIsFree(*alias))) return admin::kDataError;
  // Count() would give 0 for a length that cannot be read, and user 1 would be overwritten.
  const std::int32_t length = FileLength(UsersFile.Stream);
  if (length < 0) return admin::DataError(std::string("cannot read the length of ") + UsersFile.FileName);
  if (length % static_cast<std::int32_t>(sizeof(USERSDATA)) != 0)
    return admin::DataError(std::string(UsersFile.FileName) + " holds " + std::to_string(length) +
                            " bytes, which end inside a 1024-byte record: its last user is cut short, and no "
                            "user is added until it is restored (see tavrin-admin check)");
  const std::int32_t highest = std::max<std::int32_t>(length / static_cast<std::int32_t>(sizeof(USERSDATA)),
                                                      check::HighestIndexedUser());
  const std::int32_t number = highest + 1;
  if (number > kLastUserNumber)
    return admin::DataError(std::string(UsersFile.FileName) + " already holds the last user number");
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
    return admin::DataError(std::string(UsersIndexFile.FileName) + " has no empty slot; record " +
                            std::to_string(user) + " of " + UsersFile.FileName + " is left unnamed");
  PrintUser(user);
  if (alias != nullptr && AliasIndexFile.AddName(alias->c_str(), user) == 0)
    return admin::DataError(std::string(AliasIndexFile.FileName) + " has no empty slot; user " +
                            std::to_string(user) + " was added without the alias");
  return admin::kOk;
}

int RunAdd(const std::vector<std::string>& words) {
  if (words.size() != 3 && words.size() != 4)
    return admin::CountError("user add takes MAINDIR NAME [ALIAS]", words.size() - 1);
  for (std::size_t i = 2; i < words.size(); ++i)
    if (!NameIsStorable(words[i])) return admin::kUsageError;
  if (!admin::StartDataSet(words[1])) return admin::kDataError;
  return AddUser(words[2], words.size() == 4 ? &words[3] : nullptr);
}

int RunFind(const std::vector<std::string>& words) {
  if (words.size() != 3) return admin::CountError("user find takes MAINDIR NAME", words.size() - 1);
  if (!admin::StartDataSet(words[1])) return admin::kDataError;
  const std::uint16_t user = FindUser(words[2].c_str());
  if (user == kUserNotFound) return UnknownName(words[2]);
  PrintUser(user);
  return admin::kOk;
}

int RunRename(const std::vector<std::string>& words) {
  if (words.size() != 4) return admin::CountError("user rename takes MAINDIR OLD NEW", words.size() - 1);
  if (!NameIsStorable(words[3])) return admin::kUsageError;
  if (!admin::StartDataSet(words[1])) return admin::kDataError;
  const OperationLock lock(UsersFile.FileName, kUserChangeLockOffset, kReservedLockLength);
  if (UsersIndexFile.FindName(words[2].c_str()) == 0)
    return admin::DataError(Quoted(words[2]) + " is not in " + UsersIndexFile.FileName);
  const auto user = static_cast<std::uint16_t>(UsersIndexFile.Record.UserNumber);
  // Another spelling of the same name is a change of case, not a second user.
  const std::uint16_t holder = FindUser(words[3].c_str());
  if (holder != kUserNotFound && holder != user)
    return admin::DataError(Quoted(words[3]) + " is already user " + std::to_string(holder));
  UsersIndexFile.RenameName(words[2].c_str(), words[3].c_str());
  PrintUser(user);
  return admin::kOk;
}

// False after a DataError message when the conference has no USERS.SPM records.
bool ConferenceExists(std::int16_t conference) {
  if (conference >= 1 && conference <= ConferenceCount) return true;
  admin::DataError("no conference " + std::to_string(conference) + "; MCONF.DAT holds " +
                   std::to_string(ConferenceCount));
  return false;
}

// A counter that an operation changed, as it is now.
struct Counter {
  std::string name;
  std::uint16_t user;
  std::int16_t conference;  // 0 for MessagesSent
  std::int32_t value;
};

// The user's MessagesSent. False after a DataError message when the name is
// unknown or its user has no record: then nothing was counted.
bool ReadSent(const std::string& name, Counter* counter) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return UnknownName(name), false;
  if (RecordIsMissing(UsersFile, user)) {
    admin::DataError(Quoted(name) + ": user " + std::to_string(user) + " has no record in " +
                     UsersFile.FileName + "; not counted");
    return false;
  }
  UsersFile.Read(user);
  *counter = {name, user, 0, UsersFile.Record.MessagesSent};
  return true;
}

// The user's MessagesWaiting in the conference, as ReadSent.
bool ReadWaiting(const std::string& name, std::int16_t conference, Counter* counter) {
  const std::uint16_t user = FindUser(name.c_str());
  if (user == kUserNotFound) return UnknownName(name), false;
  const std::int32_t record = SpmRecordNumber(user, conference);
  if (user == 0 || RecordIsMissing(UsersSpmFile, record)) {
    admin::DataError(Quoted(name) + ": user " + std::to_string(user) + " has no record for conference " +
                     std::to_string(conference) + " in " + UsersSpmFile.FileName + "; not counted");
    return false;
  }
  UsersSpmFile.Read(record);
  *counter = {name, user, conference, UsersSpmFile.Record.MessagesWaiting};
  return true;
}

// A line, "NAME: user N[, conference C], FIELD V"; or with --json the object
// {"name": ..., "user": N[, "conference": C], "FIELD": V}.
std::string Describe(const Counter& c) {
  const char* field = c.conference == 0 ? "MessagesSent" : "MessagesWaiting";
  const std::string user = std::to_string(c.user), value = std::to_string(c.value),
                    conference = std::to_string(c.conference);
  if (admin::JsonOutput)
    return "{\"name\": " + admin::JsonQuote(c.name) + ", \"user\": " + user +
           (c.conference == 0 ? "" : ", \"conference\": " + conference) + ", \"" + field + "\": " + value +
           "}";
  return c.name + ": user " + user + (c.conference == 0 ? "" : ", conference " + conference) + ", " + field +
         " " + value;
}

int RunMail(const std::vector<std::string>& words) {
  std::int16_t conference;
  if (words.size() != 5)
    return admin::CountError("user mail takes MAINDIR FROM TO CONFERENCE", words.size() - 1);
  if (!ParseInt16(words[4], &conference)) return admin::UsageError("not a conference number: " + words[4]);
  if (!admin::StartDataSet(words[1]) || !ConferenceExists(conference)) return admin::kDataError;
  // A message from or to nobody is refused before either half is counted.
  for (const std::string& name : {words[2], words[3]})
    if (FindUser(name.c_str()) == kUserNotFound) return UnknownName(name);
  CountMessage(words[2].c_str(), words[3].c_str(), conference);
  Counter sent, waiting;
  const bool sent_read = ReadSent(words[2], &sent);
  const bool waiting_read = ReadWaiting(words[3], conference, &waiting);
  if (admin::JsonOutput) {
    std::string members;
    if (sent_read) members += "\"from\": " + Describe(sent);
    if (waiting_read) members += (sent_read ? ", \"to\": " : "\"to\": ") + Describe(waiting);
    std::printf("{%s}\n", members.c_str());
  } else {
    if (sent_read) std::printf("%s\n", Describe(sent).c_str());
    if (waiting_read) std::printf("%s\n", Describe(waiting).c_str());
  }
  return sent_read && waiting_read ? admin::kOk : admin::kDataError;
}

int RunWaiting(const std::vector<std::string>& words) {
  std::int16_t conference, delta;
  if (words.size() != 5)
    return admin::CountError("user waiting takes MAINDIR NAME CONFERENCE DELTA", words.size() - 1);
  if (!ParseInt16(words[3], &conference)) return admin::UsageError("not a conference number: " + words[3]);
  if (!ParseInt16(words[4], &delta)) return admin::UsageError("not a 16-bit change: " + words[4]);
  if (!admin::StartDataSet(words[1]) || !ConferenceExists(conference)) return admin::kDataError;
  if (FindUser(words[2].c_str()) == kUserNotFound) return UnknownName(words[2]);
  AdjustWaiting(words[2].c_str(), conference, delta);
  Counter waiting;
  if (!ReadWaiting(words[2], conference, &waiting)) return admin::kDataError;
  std::printf("%s\n", Describe(waiting).c_str());
  return admin::kOk;
}

}  // namespace

int admin::RunUser(const std::vector<std::string>& words) {
  const struct {
    const char* name;
    int (*run)(const std::vector<std::string>&);
  } subcommands[] = {
      {"add", RunAdd}, {"find", RunFind}, {"rename", RunRename}, {"mail", RunMail}, {"waiting", RunWaiting},
  };
  for (const auto& subcommand : subcommands)
    if (!words.empty() && words[0] == subcommand.name) return subcommand.run(words);
  return admin::SubcommandError("user takes add, find, rename, mail or waiting", words);
}

void admin::PrintUserRecord(const std::uint8_t* bytes, admin::FieldWriter& out) {
  const auto r = admin::RecordFrom<USERSDATA>(bytes);
  out.Reserved("UserArea0", r.UserArea0, sizeof r.UserArea0, offsetof(USERSDATA, UserArea0));
  out.Number("MessagesSent", r.MessagesSent);
  out.Reserved("UserArea452", r.UserArea452, sizeof r.UserArea452, offsetof(USERSDATA, UserArea452));
  out.Flags("UserFlags", r.UserFlags, sizeof r.UserFlags, kUserFlagsDefined);
  out.Reserved("Reserved", r.Reserved, sizeof r.Reserved, offsetof(USERSDATA, Reserved));
}

void admin::PrintUserConfRecord(const std::uint8_t* bytes, admin::FieldWriter& out) {
  const auto r = admin::RecordFrom<USERSSUPMESSAGES>(bytes);
  out.Reserved("SpmArea0", r.SpmArea0, sizeof r.SpmArea0, offsetof(USERSSUPMESSAGES, SpmArea0));
  out.Number("MessagesWaiting", r.MessagesWaiting);
  out.Reserved("SpmArea10", r.SpmArea10, sizeof r.SpmArea10, offsetof(USERSSUPMESSAGES, SpmArea10));
  out.Flags("UserConfFlags", &r.UserConfFlags, sizeof r.UserConfFlags, kUserConfFlagsDefined);
}
