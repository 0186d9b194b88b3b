// Setting up a BBS: its main directory and node directories, creating or
// completing only what is missing.
//
// A file is written only where nothing is: a one-record file that is missing
// or empty (0 bytes, as a run stopped between creating and writing it leaves
// it) gets its record 1, and WHOSON.DAT grows past its end. Each of these
// writes runs under a lock of its own (reserved_locks.h), taken before the
// file's length is looked at, so that of two inits at once only one writes,
// and never over a record that the other wrote or a ring text put since. A
// node's NODE.DAT and its who's-on record are made under the growth lock of
// WHOSON.DAT, so that the node count and the records change together for
// every other init and for check. A file that holds anything but whole
// records is reported and left as it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fileio/shared_file.h"
#include "sysop/result.h"
#include "sysop/values.h"

namespace sysop {

// The directories of a BBS, as the host names them and in DOS form; the
// first is the main directory.
struct BbsPaths {
  std::vector<std::string> host;
  std::vector<std::array<char, tavrin::kPathSize>> dos;
};

// The paths in DOS form, every one checked before anything is created: an
// error when one lies on no DOS drive or its DOS form is too long.
Result<BbsPaths> ResolveBbsPaths(const std::string& main_directory,
                                 const std::vector<std::string>& node_directories);

// Makes the missing directories (each with its MWORK or NWORK), the main
// directory's SYSDAT1.DAT, and each node's SYSDAT2.DAT (naming the main
// directory), NODE.DAT (numbered by the count of SYSDAT1.DAT) and who's-on
// record. Every change goes to `report` and every file left as it is to
// `problem` as they happen; an unmade directory or a damaged SYSDAT1.DAT ends
// it there.
InitOutcome CompleteBbs(const BbsPaths& paths, const std::function<void(const InitChange& change)>& report,
                        const std::function<void(const Error& problem)>& problem);

}  // namespace sysop
