// user add|find|rename|name|clear|mail|waiting MAINDIR ...: the users' name
// indexes and mail counters.
#include <tavrin/bbs.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"
#include "common/number.h"
#include "common/text_quote.h"

namespace {

// A signed 16-bit number in decimal, with an optional minus sign.
bool ParseInt16(const std::string& text, std::int16_t* value) {
  long long number;
  // The bounds make the cast below lossless: 32768 is refused instead of wrapping to -32768. On
  // failure value keeps what it had.
  if (!tools::ParseNumber(text, INT16_MIN, INT16_MAX, &number)) return false;
  *value = static_cast<std::int16_t>(number);
  return true;
}

// The user's number on standard output: a line, or {"user": N}.
void PrintUser(std::uint16_t user) {
  if (admin::JsonOutput)
    admin::WriteJson({{"user", user}});
  else
    std::printf("%d\n", static_cast<int>(user));
}

// The subcommand itself is words[0] and MAINDIR is words[1], here and in the other Run functions,
// so the sizes tested are one higher than the number of operands typed, and size() - 1 gives that
// number back.
int RunAdd(const std::vector<std::string>& words) {
  if (words.size() != 3 && words.size() != 4)
    return admin::CountError("user add takes MAINDIR NAME [ALIAS]", words.size() - 1);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<sysop::AddedUser> added =
      bbs->AddUser(words[2], words.size() == 4 ? std::optional<std::string>(words[3]) : std::nullopt);
  if (!added.ok()) return admin::Failed(added.error());
  // The user exists even when storing the alias failed, so the number is printed first and the
  // alias error then sets the exit status.
  PrintUser(added.value().user);
  return added.value().alias_error ? admin::Failed(*added.value().alias_error) : admin::kOk;
}

// A user number, 1 to 65534 (the highest a user can have).
bool ParseUser(const std::string& text, std::uint16_t* user) {
  long long number;
  // Refuses 0 and 65535, which both fit the type but are no user numbers.
  if (!tools::ParseNumber(text, 1, 65534, &number)) return false;
  *user = static_cast<std::uint16_t>(number);
  return true;
}

// What `user name` and `user clear` did, said on standard output: a line, or
// {"user": N, "done": ...}.
int PrintDone(std::uint16_t user, const std::string& done) {
  if (admin::JsonOutput)
    admin::WriteJson({{"user", user}, {"done", admin::JsonText(done)}});
  else
    std::printf("user %d: %s\n", static_cast<int>(user), done.c_str());
  // The fixed kOk lets RunClear end with this call; RunName drops it, as an alias error may still
  // decide its exit status.
  return admin::kOk;
}

int RunName(const std::vector<std::string>& words) {
  std::uint16_t user;
  // The count is checked before words[2] is read, and the number before the data set is opened, so
  // a mistyped command ends before OpenBbs is called.
  if (words.size() != 4 && words.size() != 5)
    return admin::CountError("user name takes MAINDIR USER NAME [ALIAS]", words.size() - 1);
  if (!ParseUser(words[2], &user)) return admin::UsageError("not a user number (1 to 65534): " + words[2]);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  const std::optional<std::string> alias = words.size() == 5 ? std::optional(words[4]) : std::nullopt;
  const sysop::Result<sysop::AddedUser> named = bbs->NameUser(user, words[3], alias);
  if (!named.ok()) return admin::Failed(named.error());
  // The line names the alias just when it was given and stored. With an alias error the name alone
  // is reported as done, and the error follows.
  const bool aliased = alias && !named.value().alias_error;
  PrintDone(user,
            "named " + tools::TextQuote(words[3]) + (aliased ? ", alias " + tools::TextQuote(*alias) : ""));
  return named.value().alias_error ? admin::Failed(*named.value().alias_error) : admin::kOk;
}

int RunClear(const std::vector<std::string>& words) {
  std::uint16_t user;
  if (words.size() != 3) return admin::CountError("user clear takes MAINDIR USER", words.size() - 1);
  if (!ParseUser(words[2], &user)) return admin::UsageError("not a user number (1 to 65534): " + words[2]);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<std::uint16_t> cleared = bbs->ClearUser(user);
  if (!cleared.ok()) return admin::Failed(cleared.error());
  return PrintDone(user,
                   "records cleared in USERS.SPM, USERS.SPF and USERS.DAT; the next user add takes them");
}

// The user's number as a line, or {"user": N}; or the error's exit.
int PrintUserOf(const sysop::Result<std::uint16_t>& user) {
  if (!user.ok()) return admin::Failed(user.error());
  PrintUser(user.value());
  return admin::kOk;
}

int RunFind(const std::vector<std::string>& words) {
  if (words.size() != 3) return admin::CountError("user find takes MAINDIR NAME", words.size() - 1);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  // The Result is a temporary that lives until the whole expression ends, so PrintUserOf can take
  // it by reference.
  return bbs ? PrintUserOf(bbs->FindUser(words[2])) : admin::kDataError;
}

int RunRename(const std::vector<std::string>& words) {
  if (words.size() != 4) return admin::CountError("user rename takes MAINDIR OLD NEW", words.size() - 1);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  return bbs ? PrintUserOf(bbs->RenameUser(words[2], words[3])) : admin::kDataError;
}

// A counter of conference 0 is taken as the one of sent mail. Describe and DescribeJson use the
// same test to leave the conference out, so the label and the missing conference go together.
const char* CounterField(const sysop::MailCounter& c) {
  return c.conference == 0 ? "MessagesSent" : "MessagesWaiting";
}

// The object {"name": ..., "user": N[, "conference": C], "FIELD": V}.
admin::Json DescribeJson(const sysop::MailCounter& c) {
  // USER7 with 2 messages waiting in conference 3 gives "user": 7, "conference": 3 and
  // "MessagesWaiting": 2; the name of the field is itself the key.
  admin::Json json = {{"name", admin::JsonText(c.name)}, {"user", c.user}};
  if (c.conference != 0) json["conference"] = c.conference;
  json[CounterField(c)] = c.value;
  return json;
}

// A line, "NAME: user N[, conference C], FIELD V".
std::string Describe(const sysop::MailCounter& c) {
  // The same counter as text is "USER7: user 7, conference 3, MessagesWaiting 2".
  const char* field = CounterField(c);
  const std::string user = std::to_string(c.user), value = std::to_string(c.value),
                    conference = std::to_string(c.conference);
  return c.name + ": user " + user + (c.conference == 0 ? "" : ", conference " + conference) + ", " + field +
         " " + value;
}

// The sender's and the receiver's counters succeed or fail apart: an error of CountMail as a whole
// ends the command, but an error in one half leaves the other to be printed.
int RunMail(const std::vector<std::string>& words) {
  std::int16_t conference;
  if (words.size() != 5)
    return admin::CountError("user mail takes MAINDIR FROM TO CONFERENCE", words.size() - 1);
  if (!ParseInt16(words[4], &conference)) return admin::UsageError("not a conference number: " + words[4]);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<sysop::MailCount> counted = bbs->CountMail(words[2], words[3], conference);
  if (!counted.ok()) return admin::Failed(counted.error());
  const sysop::Result<sysop::MailCounter>& sent = counted.value().from;
  const sysop::Result<sysop::MailCounter>& waiting = counted.value().to;
  // Reports each failed half and drops the returned status, since the last line works out the exit
  // status from both.
  for (const auto* half : {&sent, &waiting})
    if (!half->ok()) admin::Failed(half->error());
  if (admin::JsonOutput) {
    // A failed half is left out of the object, so a reader has to test for "from" and "to".
    admin::Json answer = admin::Json::object();
    if (sent.ok()) answer["from"] = DescribeJson(sent.value());
    if (waiting.ok()) answer["to"] = DescribeJson(waiting.value());
    admin::WriteJson(answer);
  } else {
    if (sent.ok()) std::printf("%s\n", Describe(sent.value()).c_str());
    if (waiting.ok()) std::printf("%s\n", Describe(waiting.value()).c_str());
  }
  // One failed half is enough for kDataError, though the other may have been counted: the output
  // tells which one.
  return sent.ok() && waiting.ok() ? admin::kOk : admin::kDataError;
}

int RunWaiting(const std::vector<std::string>& words) {
  std::int16_t conference, delta;
  if (words.size() != 5)
    return admin::CountError("user waiting takes MAINDIR NAME CONFERENCE DELTA", words.size() - 1);
  if (!ParseInt16(words[3], &conference)) return admin::UsageError("not a conference number: " + words[3]);
  // The change may be negative, from -32768 to 32767. What is printed afterwards is the counter
  // that AdjustWaiting returned, not this change.
  if (!ParseInt16(words[4], &delta)) return admin::UsageError("not a 16-bit change: " + words[4]);
  std::optional<sysop::Bbs> bbs = admin::OpenBbs(words[1]);
  if (!bbs) return admin::kDataError;
  const sysop::Result<sysop::MailCounter> waiting = bbs->AdjustWaiting(words[2], conference, delta);
  if (!waiting.ok()) return admin::Failed(waiting.error());
  if (admin::JsonOutput)
    admin::WriteJson(DescribeJson(waiting.value()));
  else
    std::printf("%s\n", Describe(waiting.value()).c_str());
  return admin::kOk;
}

}  // namespace

int admin::RunUser(const std::vector<std::string>& words) {
  // A new subcommand needs a row here and its name in the message at the end. Names are compared
  // exactly, so Add is not add.
  const struct {
    const char* name;
    int (*run)(const std::vector<std::string>&);
  } subcommands[] = {
      {"add", RunAdd},     {"find", RunFind}, {"rename", RunRename},   {"name", RunName},
      {"clear", RunClear}, {"mail", RunMail}, {"waiting", RunWaiting},
  };
  // With no words the loop matches nothing and does not read words[0]; the error below is then
  // returned.
  for (const auto& subcommand : subcommands)
    if (!words.empty() && words[0] == subcommand.name) return subcommand.run(words);
  return admin::SubcommandError("user takes add, find, rename, name, clear, mail or waiting", words);
}
