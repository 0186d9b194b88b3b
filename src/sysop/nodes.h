// The records of a node directory, for a program that shows or watches nodes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dataset/node_records.h"
#include "sysop/result.h"

namespace sysop {

// Record 1 of NODE.DAT in the node directory (a host path), read under the
// record's lock as a node reads it; NodeDirectory is set to its DOS form. An
// error when the directory or NODE.DAT is missing or holds no record; nothing
// is created.
Result<tavrin::NODEDATA> ReadNodeRecord(const std::string& node_directory);

// Record 1 of NODE.DAT as ReadNodeRecord finds it, changed by `change` and
// written back, its lock held from the read to the write: the record as
// written.
Result<tavrin::NODEDATA> ChangeNodeRecord(const std::string& node_directory,
                                          const std::function<void(tavrin::NODEDATA& record)>& change);

// The directories beside the main directory `main_dos` (its DOS path) and
// in it, the main directory itself left out, as DOS paths that lead back to
// each as every open resolves them (platform::DosPathReaching), so that a
// case twin is taken as a node takes it and nothing is remembered of it:
// where a BBS keeps its node directories. Empty for a main directory on no
// drive.
std::vector<std::string> DirectoriesBesideAndIn(const std::string& main_dos);

// A node directory beside or in the main directory whose SYSDAT2.DAT names
// a main directory of the same last name that the drive mapping in use puts
// somewhere else: a sign that the tree was made under another mapping.
struct MainNamedElsewhere {
  std::string sysdat2;  // the node's SYSDAT2.DAT, DOS path
  std::string text;     // one line naming the mapping and both paths
};

// Every such node directory of the main directory `main_dos` (its DOS
// path), by name. Nothing is locked or created.
std::vector<MainNamedElsewhere> NodesNamingTheMainElsewhere(const std::string& main_dos);

}  // namespace sysop
