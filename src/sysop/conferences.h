// The message conferences of a BBS, for a program that sets one up: the
// records of MWORK\MCONF.DAT and the layout of USERS.SPM and USERS.SPF that
// follows their number.
//
// USERS.SPM holds one record per user and conference, (user - 1) x
// conferences + conference, and every node takes the number of conferences
// once, at its start: adding one lays both user files out again, which no
// node may run across.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sysop/result.h"
#include "sysop/values.h"

namespace sysop {

// The file that says a conference add has passed the point from which it
// goes only forward: one record of the new number of conferences and of
// users, zero or empty when none stands.
inline constexpr const char* kConferenceJournal = "MWORK\\CONFADD.JNL";

// The conferences of the main directory (a host path), in number order.
Result<std::vector<Conference>> ListConferences(const std::string& main_directory);

// Adds an empty conference record to MCONF.DAT and lays USERS.SPM and
// USERS.SPF out for the new number, keeping every user's records. Refused,
// naming the processes, while any process has MCONF.DAT or a user file open
// (a node has them open from its start to its end); while the add runs, a
// node that starts waits for it. In the order that a death or a failed write
// at any step leaves the old layout whole or the new one to be finished:
// the new layouts are written whole into USERS.SPN and USERS.SFN, then the
// journal names the change, and only then do MCONF.DAT, USERS.SPM and
// USERS.SPF change, and the journal is cleared. While a journal stands,
// StartDataSet refuses, and AddConference finishes that add instead of
// adding another.
Result<AddedConference> AddConference(const std::string& main_directory);

// Done unless a conference add stopped after its journal named the change
// (MainDirectory set): then an error that says how to finish it.
Result<Done> NoConferenceAddStands();

}  // namespace sysop
