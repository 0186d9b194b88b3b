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
#include "sysop/users.h"

namespace {

// A signed 16-bit number in decimal, with an optional minus sign.
bool ParseInt16(const std::string& text, std::int16_t* value) {
  long long number;
  if (!tools::ParseNumber(text, INT16_MIN, INT16_MAX, &number)) return false;
  *value = static_cast<std::int16_t>(number);
  return true;
}

std::string Quoted(const std::string& name) { return tools::TextQuote(name); }

// A name to store in an index. False after a usage error.
bool NameIsStorable(const std::string& name) {
  const sysop::Result<sysop::Done> storable = sysop::CheckStorableName(name);
  if (!storable.ok()) admin::Failed(storable.error());
  return storable.ok();
}

// The user's number on standard output: a line, or {"user": N}.
void PrintUser(std::uint16_t user) {
  std::printf(admin::JsonOutput ? "{\"user\": %d}\n" : "%d\n", static_cast<int>(user));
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

// The user's number as a line, or {"user": N}; or the error's exit.
int PrintUserOf(const sysop::Result<std::uint16_t>& user) {
  if (!user.ok()) return admin::Failed(user.error());
  PrintUser(user.value());
  return admin::kOk;
}

int RunFind(const std::vector<std::string>& words) {
  if (words.size() != 3) return admin::CountError("user find takes MAINDIR NAME", words.size() - 1);
  return PrintUserOf(sysop::FindUserNamed(words[1], words[2]));
}

int RunRename(const std::vector<std::string>& words) {
  if (words.size() != 4) return admin::CountError("user rename takes MAINDIR OLD NEW", words.size() - 1);
  return PrintUserOf(sysop::RenameUser(words[1], words[2], words[3]));
}

// A line, "NAME: user N[, conference C], FIELD V"; or with --json the object
// {"name": ..., "user": N[, "conference": C], "FIELD": V}.
std::string Describe(const sysop::MailCounter& c) {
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
  const sysop::Result<sysop::MailCount> counted = sysop::CountMail(words[1], words[2], words[3], conference);
  if (!counted.ok()) return admin::Failed(counted.error());
  const sysop::Result<sysop::MailCounter>& sent = counted.value().from;
  const sysop::Result<sysop::MailCounter>& waiting = counted.value().to;
  for (const auto* half : {&sent, &waiting})
    if (!half->ok()) admin::Failed(half->error());
  if (admin::JsonOutput) {
    std::string members;
    if (sent.ok()) members += "\"from\": " + Describe(sent.value());
    if (waiting.ok()) members += (sent.ok() ? ", \"to\": " : "\"to\": ") + Describe(waiting.value());
    std::printf("{%s}\n", members.c_str());
  } else {
    if (sent.ok()) std::printf("%s\n", Describe(sent.value()).c_str());
    if (waiting.ok()) std::printf("%s\n", Describe(waiting.value()).c_str());
  }
  return sent.ok() && waiting.ok() ? admin::kOk : admin::kDataError;
}

int RunWaiting(const std::vector<std::string>& words) {
  std::int16_t conference, delta;
  if (words.size() != 5)
    return admin::CountError("user waiting takes MAINDIR NAME CONFERENCE DELTA", words.size() - 1);
  if (!ParseInt16(words[3], &conference)) return admin::UsageError("not a conference number: " + words[3]);
  if (!ParseInt16(words[4], &delta)) return admin::UsageError("not a 16-bit change: " + words[4]);
  const sysop::Result<sysop::MailCounter> waiting =
      sysop::AdjustWaitingCount(words[1], words[2], conference, delta);
  if (!waiting.ok()) return admin::Failed(waiting.error());
  std::printf("%s\n", Describe(waiting.value()).c_str());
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
