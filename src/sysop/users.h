// The users' name indexes and mail counters, for a program that finds,
// renames or counts mail for users.
//
// Each takes the main directory as a host path and starts the data set
// (StartDataSet); names are looked up as FindUser does, in USERS.IDX first and
// then in ALIAS.IDX, with ASCII letters matched without case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sysop/result.h"
#include "sysop/values.h"

namespace sysop {

// Done when `name` can be stored in an index: 1 to 60 characters, none of them
// a control byte (0x00 to 0x1F, 0x7F), which no node could type or show;
// otherwise a kInvalid error.
Result<Done> CheckStorableName(const std::string& name);

// Adds a user named `name`, with `alias` in ALIAS.IDX when given, in the
// order that a death or a failed write at any step leaves sound: first the
// user's zero USERS.SPM and USERS.SPF records, then the zero USERS.DAT record,
// and only then the name and the alias in the indexes, all under the user
// change lock of USERS.DAT. The number is that of the lowest free record
// (check::IsFreeRecord), which an add stopped before its name leaves, else
// the next after the highest that USERS.DAT (its whole records), USERS.IDX or
// ALIAS.IDX holds, so that no damage to one of them gives a number out twice.
// Run again after it stopped, it finishes: before its name it takes the free
// record the stopped one left; between its name and its alias (the name is in
// USERS.IDX, the alias no one's, and no alias carries that user) it adds the
// alias alone. Errors: a name that cannot be stored (kInvalid), a name or
// alias that is already some user's, a USERS.DAT that ends inside a record
// (its last user is cut short) or whose length cannot be read, no user number
// left, and a USERS.IDX without an empty slot (the records are then left
// free).
Result<AddedUser> AddUser(const std::string& main_directory, const std::string& name,
                          const std::optional<std::string>& alias);

// Gives `user`, a record of USERS.DAT that no entry of USERS.IDX carries (no
// name leads to it, or only an alias does), the name and the alias when
// given, under the user change lock; finishes one that stopped between its
// name and its alias, as AddUser does. kNotFound for a user without a record,
// kExists when an entry of USERS.IDX carries the user or the name or alias is
// another user's, kInvalid for a name that cannot be stored.
Result<AddedUser> NameUser(const std::string& main_directory, std::uint16_t user, const std::string& name,
                           const std::optional<std::string>& alias);

// Writes zero records for `user`, a record of USERS.DAT that no entry of
// either index carries (USERS.SPM and USERS.SPF first, then USERS.DAT), under
// the user change lock: a free record, which the next AddUser takes. Errors
// as NameUser's, kExists also for an alias that carries the user.
Result<std::uint16_t> ClearUser(const std::string& main_directory, std::uint16_t user);

// The number of the user whose name or alias is `name`.
Result<std::uint16_t> FindUserNamed(const std::string& main_directory, const std::string& name);

// Gives the user named `old_name` in USERS.IDX the name `new_name`, under the
// user change lock of USERS.DAT, so that no add or rename comes between the
// test and the change: the user's number. Another spelling of the same name
// is a change of case; a name that is another user's is refused. With
// `old_name` gone and `new_name` in USERS.IDX the rename is done, or stopped
// while it closed the old name's slot: the later copy of the entry it was
// moving (in the old name's run) is removed, and the new name's user given.
Result<std::uint16_t> RenameUser(const std::string& main_directory, const std::string& old_name,
                                 const std::string& new_name);

// Counts one message from `from_name` to `to_name` in the conference
// (CountMessage). An error, with nothing counted, when the conference has no
// USERS.SPM records or either name is unknown.
Result<MailCount> CountMail(const std::string& main_directory, const std::string& from_name,
                            const std::string& to_name, std::int16_t conference);

// Changes the user's MessagesWaiting in the conference by `delta`
// (AdjustWaiting): the counter read back. An error, with nothing changed, when
// the conference has no USERS.SPM records or the name is unknown.
Result<MailCounter> AdjustWaitingCount(const std::string& main_directory, const std::string& name,
                                       std::int16_t conference, std::int16_t delta);

}  // namespace sysop
