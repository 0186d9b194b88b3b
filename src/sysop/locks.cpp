/*
 * Turns the platform layer's lock and claim entries for one file into the structs of the public
 * header. ListFileLocks converts the path, asks the platform and copies each entry through the
 * small converters. RecordsCovered needs no file: it works from a lock already listed and a record
 * size.
 */
#include "sysop/locks.h"

#include <string>
#include <vector>

#include "dataset/data_set.h"
#include "sysop/inspect.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

// With 100-byte records, a lock at offset 150 of length 100 holds bytes 150 to 249: 150 / 100 + 1
// gives record 2, 249 / 100 + 1 gives record 3. A record touched in part counts as covered.
CoveredRecords RecordsCovered(const LockInfo& lock, std::size_t record_size) {
  const auto size = static_cast<std::int64_t>(record_size);
  const auto first = static_cast<std::int64_t>(lock.offset / record_size) + 1;
  if (lock.length < 0) return {first, -1};
  return {first, (static_cast<std::int64_t>(lock.offset) + lock.length - 1) / size + 1};
}

Holder HolderOf(const platform::Holder& holder) { return {holder.pid, holder.command}; }

LockInfo LockOf(const platform::LockInfo& lock) {
  return {lock.offset, lock.length, lock.write, lock.per_open, HolderOf(lock.holder), lock.claim};
}

ClaimInfo ClaimOf(const platform::ClaimInfo& claim) { return {claim.deny_write, HolderOf(claim.holder)}; }

Result<FileLocks> ListFileLocks(const std::string& file) {
  char path[kPathSize];
  const Result<Done> converted = ToDosPath(path, file);
  if (!converted.ok()) return converted.error();
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  FileLocks answer;
  switch (platform::ListLocks(path, &locks, &claims, &answer.asked)) {
    case platform::Status::kOk:
      break;
    case platform::Status::kFileNotFound:
    case platform::Status::kPathNotFound: {
      const std::string reason = platform::ExaminePath(path, platform::OpenMode::kRead).reason;
      return NotFound(std::string("no ") + path + (reason.empty() ? "" : ": " + reason));
    }
    default:
      return IoFailure(std::string("the host does not show the locks of ") + path);
  }
  answer.file = path;
  // Found from the file's name alone; a caller must test it for 0 before passing it to
  // RecordsCovered, which divides by it.
  answer.record_size = RecordSizeOf(file);
  for (const platform::LockInfo& lock : locks) answer.locks.push_back(LockOf(lock));
  for (const platform::ClaimInfo& claim : claims) answer.claims.push_back(ClaimOf(claim));
  return answer;
}

}  // namespace sysop
