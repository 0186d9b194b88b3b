// locks FILE: every byte-range lock on a data file, with the records it
// covers and who holds it, then the sharing claims of the file's opens.
#include <tavrin/bbs.h>
#include <tavrin/locks.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "admin/commands.h"

namespace {

// Asks Bbs::ListLocks about the one named file and prints what it found, as one JSON object or as
// lines of text. RunLocks checks the word count, returns on a failed lookup and picks the form by
// admin::JsonOutput; PrintJson and PrintText then read the same FileLocks without changing it.
// TextHolder words a holder for the text form: a pid of 0 or less stands for a process that is not
// shown, and an empty command is left out.
std::string TextHolder(const sysop::Holder& holder) {
  if (holder.pid <= 0) return "held by a process this user cannot see";
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

void PrintJson(const sysop::FileLocks& file) {
  // A record size of 0 means no known layout and is written as null, which is what a default-built
  // Json holds.
  admin::Json answer = {
      {"file", admin::JsonText(file.file)},
      {"record_size", file.record_size != 0 ? admin::Json(file.record_size) : admin::Json()},
      {"asked_the_file_system", file.asked},
      {"locks", admin::Json::array()},
      {"sharing", admin::Json::array()}};
  for (const sysop::LockInfo& lock : file.locks) {
    admin::Json shown = admin::JsonLock(lock, file.record_size);
    // Only a lock with a claim text gets this member, so its absence means that the lock is an
    // ordinary byte range.
    if (!lock.claim.empty()) shown["claim"] = admin::JsonText(lock.claim);
    answer["locks"].push_back(std::move(shown));
  }
  for (const sysop::ClaimInfo& claim : file.claims) answer["sharing"].push_back(admin::JsonClaim(claim));
  admin::WriteJson(answer);
}

void PrintText(const sysop::FileLocks& file) {
  // One lock with a claim text is enough to describe the whole file as a lock file, but a known
  // record size is tested first and wins.
  const bool claims_shown = std::any_of(file.locks.begin(), file.locks.end(),
                                        [](const sysop::LockInfo& lock) { return !lock.claim.empty(); });
  if (file.record_size != 0) {
    std::printf("%s, records of %zu bytes\n", file.file.c_str(), file.record_size);
  } else if (claims_shown) {
    std::printf("%s, a lock file of sharing modes: its locks are opens' claims in the slots of their files\n",
                file.file.c_str());
  } else {
    std::printf("%s, no known record layout: bytes only\n", file.file.c_str());
  }
  const std::vector<sysop::LockInfo>& locks = file.locks;
  const std::vector<sysop::ClaimInfo>& claims = file.claims;
  std::printf("locks:%s\n", locks.empty() ? " none" : "");
  for (const sysop::LockInfo& lock : locks) {
    // A claim text takes the place of the byte range. A negative length runs to the end and must
    // be tested before the cast, which would turn it into a huge number. The last byte is
    // inclusive: offset 128 with length 128 gives "bytes 128 to 255".
    const std::string bytes =
        !lock.claim.empty() ? lock.claim
        : lock.length < 0   ? "bytes " + std::to_string(lock.offset) + " to the end"
                            : "bytes " + std::to_string(lock.offset) + " to " +
                                std::to_string(lock.offset + static_cast<std::uint64_t>(lock.length) - 1);
    std::string records;
    if (file.record_size != 0) {
      // Record numbers need a record size, so without one the line shows bytes only. A negative
      // last means up to the end of the file.
      const sysop::CoveredRecords covered = sysop::RecordsCovered(lock, file.record_size);
      records = covered.last < 0 ? ", records " + std::to_string(covered.first) + " to the end"
                : covered.first == covered.last
                    ? ", record " + std::to_string(covered.first)
                    : ", records " + std::to_string(covered.first) + " to " + std::to_string(covered.last);
    }
    std::printf("  %s%s: %s %s lock, %s\n", bytes.c_str(), records.c_str(), lock.write ? "write" : "read",
                lock.per_open ? "ofd" : "posix", TextHolder(lock.holder).c_str());
  }
  std::printf("sharing:%s\n", claims.empty() ? " none" : "");
  for (const sysop::ClaimInfo& claim : claims)
    std::printf("  %s: %s\n", claim.deny_write ? "deny-write open" : "open with write access",
                TextHolder(claim.holder).c_str());
}

}  // namespace

int admin::RunLocks(const std::vector<std::string>& words) {
  if (words.size() != 1) return admin::CountError("locks takes one FILE", words.size());
  const sysop::Result<sysop::FileLocks> found = sysop::Bbs::ListLocks(words[0], admin::BbsNotes());
  if (!found.ok()) return admin::Failed(found.error());
  const sysop::FileLocks& file = found.value();
  if (admin::JsonOutput) {
    PrintJson(file);
  } else {
    // Only the text form needs this line, since the JSON answer carries the same fact as
    // "asked_the_file_system".
    if (file.asked)
      std::printf(
          "%s is on a file system that keeps its locks out of the host's lock table: they were found by "
          "asking it, without their holders\n",
          file.file.c_str());
    PrintText(file);
  }
  return admin::kOk;
}
