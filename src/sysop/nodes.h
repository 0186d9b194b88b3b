// The records of a node directory, for a program that shows or watches nodes.
#pragma once

#include <string>

#include "dataset/node_records.h"
#include "sysop/result.h"

namespace sysop {

// Record 1 of NODE.DAT in the node directory (a host path), read under the
// record's lock as a node reads it; NodeDirectory is set to its DOS form. An
// error when the directory or NODE.DAT is missing or holds no record; nothing
// is created.
Result<tavrin::NODEDATA> ReadNodeRecord(const std::string& node_directory);

}  // namespace sysop
