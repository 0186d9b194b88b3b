// Finding a BBS tree from a path of the host: the main directory and its data
// files, before an operation starts on them.
#pragma once

#include <string>

#include "sysop/result.h"

namespace sysop {

// Renders a host path in DOS form into `dos_path`, a kPathSize buffer such as
// MainDirectory. An error when the path lies outside every DOS drive (what
// DOS_DRIVES names, when the host can tell) or its DOS form is longer than 80
// characters.
Result<Done> ToDosPath(char* dos_path, const std::string& host_path);

// Done when the data file `name` exists in the DOS directory `directory`.
// Otherwise the error "no PATH" followed by `hint`, or, when the host can tell
// why it cannot be reached, "no PATH: REASON" (a missing drive or directory)
// or "cannot open PATH: REASON" (a permission). Nothing is created.
Result<Done> DataFileExists(const char* directory, const char* name, const std::string& hint);

// Sets MainDirectory from the main directory (a host path) and checks that
// its data file `name` is there (`hint` after a missing file's path). Nothing
// is created.
Result<Done> UseMainDirectory(const std::string& main_directory, const char* name, const std::string& hint);

// Sets MainDirectory and starts the data set (StartDataSetFiles): the user
// files, the indexes and the conference count, open until CloseAllStreams; no
// exit handler is registered. An error when the main directory has no
// SYSDAT1.DAT, which the start-up would otherwise create empty, or while a
// conference add stands unfinished (NoConferenceAddStands).
Result<Done> StartDataSet(const std::string& main_directory);

}  // namespace sysop
