// The reads of a sysop who inspects the data files: one record field by
// field, a file's locks, the node directories a live view watches. Each
// opens for reading alone and creates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sysop/locks.h"
#include "sysop/record_fields.h"
#include "sysop/result.h"

namespace sysop {

// The host's answers in the library's own types.
Holder HolderOf(const platform::Holder& holder);
LockInfo LockOf(const platform::LockInfo& lock);
ClaimInfo ClaimOf(const platform::ClaimInfo& claim);

// Record `record` of the data file `file` (a host path), under its lock:
// Bbs::ShowRecord.
Result<ShownRecord> ReadRecordFields(const std::string& file, std::int32_t record);

// The locks and claims on `file` (a host path): Bbs::ListLocks.
Result<FileLocks> ListFileLocks(const std::string& file);

// What a live view watches: the DOS forms of the node directories given
// (host paths), or with none, the node directories beside or inside the main
// directory whose SYSDAT2.DAT names it, and a line for each that names it
// where the drive mapping in use puts another (Frame::drive_mapping).
struct ViewedNodes {
  std::vector<std::string> directories;
  std::vector<std::string> drive_mapping;
};

// Bbs::Watch's nodes of the main directory (a host path). An error when it
// has no SYSDAT1.DAT.
Result<ViewedNodes> FindViewedNodes(const std::string& main_directory,
                                    const std::vector<std::string>& node_directories);

}  // namespace sysop
