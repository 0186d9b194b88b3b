// locks FILE: every byte-range lock on a data file, with the records it
// covers and who holds it, then the sharing claims of the file's opens.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

std::string TextHolder(const platform::Holder& holder) {
  if (holder.pid <= 0) return "held by a process this user cannot see";
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

void PrintJson(const char* path, std::size_t record_size, const std::vector<platform::LockInfo>& locks,
               const std::vector<platform::ClaimInfo>& claims, bool asked) {
  admin::Json answer = {{"file", admin::JsonText(path)},
                        {"record_size", record_size != 0 ? admin::Json(record_size) : admin::Json()},
                        {"asked_the_file_system", asked},
                        {"locks", admin::Json::array()},
                        {"sharing", admin::Json::array()}};
  for (const platform::LockInfo& lock : locks) answer["locks"].push_back(admin::JsonLock(lock, record_size));
  for (const platform::ClaimInfo& claim : claims) answer["sharing"].push_back(admin::JsonClaim(claim));
  admin::WriteJson(answer);
}

void PrintText(const char* path, std::size_t record_size, const std::vector<platform::LockInfo>& locks,
               const std::vector<platform::ClaimInfo>& claims) {
  if (record_size != 0) {
    std::printf("%s, records of %zu bytes\n", path, record_size);
  } else {
    std::printf("%s, no known record layout: bytes only\n", path);
  }
  std::printf("locks:%s\n", locks.empty() ? " none" : "");
  for (const platform::LockInfo& lock : locks) {
    const std::string bytes =
        lock.length < 0 ? "bytes " + std::to_string(lock.offset) + " to the end"
                        : "bytes " + std::to_string(lock.offset) + " to " +
                              std::to_string(lock.offset + static_cast<std::uint64_t>(lock.length) - 1);
    std::string records;
    if (record_size != 0) {
      const admin::CoveredRecords covered = admin::RecordsCovered(lock, record_size);
      records = covered.last < 0 ? ", records " + std::to_string(covered.first) + " to the end"
                : covered.first == covered.last
                    ? ", record " + std::to_string(covered.first)
                    : ", records " + std::to_string(covered.first) + " to " + std::to_string(covered.last);
    }
    std::printf("  %s%s: %s %s lock, %s\n", bytes.c_str(), records.c_str(), lock.write ? "write" : "read",
                lock.per_open ? "ofd" : "posix", TextHolder(lock.holder).c_str());
  }
  std::printf("sharing:%s\n", claims.empty() ? " none" : "");
  for (const platform::ClaimInfo& claim : claims)
    std::printf("  %s: %s\n", claim.deny_write ? "deny-write open" : "open with write access",
                TextHolder(claim.holder).c_str());
}

}  // namespace

int admin::RunLocks(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("locks takes one FILE", words.size());
  char path[kPathSize];
  if (!admin::ToDosPath(path, words[0])) return admin::kDataError;
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  bool asked = false;
  switch (platform::ListLocks(path, &locks, &claims, &asked)) {
    case platform::Status::kOk:
      break;
    case platform::Status::kFileNotFound:
    case platform::Status::kPathNotFound: {
      const std::string reason = platform::ExaminePath(path, platform::OpenMode::kRead).reason;
      return admin::DataError(std::string("no ") + path + (reason.empty() ? "" : ": " + reason));
    }
    default:
      return admin::DataError(std::string("the host does not show the locks of ") + path);
  }
  const std::size_t record_size = admin::RecordSizeOf(words[0]);
  if (admin::JsonOutput) {
    PrintJson(path, record_size, locks, claims, asked);
  } else {
    if (asked)
      std::printf(
          "%s is on a file system that keeps its locks out of the host's lock table: they were found by "
          "asking it, without their holders\n",
          path);
    PrintText(path, record_size, locks, claims);
  }
  return admin::kOk;
}
