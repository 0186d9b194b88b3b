#include "sysop/init.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dataset/data_set.h"
#include "dataset/operation_lock.h"
#include "dataset/reserved_locks.h"
#include "platform/platform.h"
#include "sysop/tree.h"
#include "sysop/wording.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {

namespace {

// What init found of a file, and what it did.
enum class Found : std::uint8_t { kSound, kWritten, kDamaged };

// Where the changes and the problems go, as they are met.
struct Sinks {
  const std::function<void(const InitChange& change)>& report;
  const std::function<void(const Error& problem)>& problem;
};

void Report(const Sinks& sinks, const std::string& line, const std::string& change, const std::string& path,
            std::int16_t node = 0, std::int32_t record = 0) {
  sinks.report(InitChange{line, change, path, node, record});
}

void Problem(const Sinks& sinks, const std::string& message) { sinks.problem(Damaged(message)); }

// What a directory made in `parent` was given instead of the access that
// `parent` gives others, and why; empty when it gives them none.
std::string ClosedToOthers(const std::string& parent) {
  switch (platform::OthersMay(parent)) {
    case platform::Others::kWrite:
      return ", closed to others although they may write " + parent +
             ": a stranger who could open its files could lock, replace or delete them";
    case platform::Others::kRead:
      return ", closed to others although they may read " + parent +
             ": a stranger who could open its files could lock them and hold up the nodes";
    case platform::Others::kNone:
      break;
  }
  return "";
}

// Creates the directory (`directory` on the host, `dos_directory` in DOS
// form) and its work subdirectory where they are missing. The changes name
// them in DOS form, as every other path of the answer.
bool MakeDirectories(const std::string& directory, const char* dos_directory, const char* work,
                     const Sinks& changes) {
  const std::filesystem::path base(directory);
  char dos_work[kPathSize];
  const struct {
    std::filesystem::path host;
    std::string dos;
  } made[] = {{base, dos_directory}, {base / work, MakePath(dos_work, dos_directory, work)}};
  for (const auto& path : made) {
    std::error_code error;
    if (std::filesystem::is_directory(path.host, error)) continue;
    // A directory on the way that this user may not enter hides whether it exists.
    const bool hidden = error == std::errc::permission_denied;
    std::string reason;
    const platform::Status made = platform::MakeHostDirectory(path.host.string(), &reason);
    if (made != platform::Status::kOk) {
      // Made meanwhile by another init of the same tree: found, not created.
      if (std::filesystem::is_directory(path.host, error)) continue;
      const std::string line = (hidden ? "cannot reach the directory " : "cannot create the directory ") +
                               path.dos + " (" + path.host.string() + "): " + reason;
      changes.problem(made == platform::Status::kAccessDenied ? PermissionDenied(line) : IoFailure(line));
      return false;
    }
    std::filesystem::path full = std::filesystem::absolute(path.host, error).lexically_normal();
    if (!full.has_filename()) full = full.parent_path();
    Report(changes, "created directory " + path.dos + ClosedToOthers(full.parent_path().string()),
           "created directory", path.dos);
  }
  return true;
}

// RefuseStaleReads on the file system the main directory `main` (on the
// host) is or will be on, before any directory is made: asked of the
// deepest directory on its way that exists.
void RefuseStaleReadsBelow(const std::string& main) {
  std::error_code error;
  std::filesystem::path existing = std::filesystem::absolute(main, error).lexically_normal();
  while (!std::filesystem::is_directory(existing, error) && existing.has_relative_path())
    existing = existing.parent_path();
  std::string dos;
  if (platform::DosPath(existing.string(), &dos) == platform::Status::kOk && dos.size() < kPathSize)
    RefuseStaleReads(dos.c_str());
}

// True when `length` is whole records; otherwise false, after reporting the
// file as left alone.
bool HoldsWholeRecords(const Sinks& changes, const char* file_name, std::int32_t length,
                       std::size_t record_size) {
  if (length >= 0 && length % static_cast<std::int32_t>(record_size) == 0) return true;
  Problem(changes, std::string(file_name) +
                       (length < 0 ? " has a length that cannot be read"
                                   : " holds " + Counted(length, "byte") + ", not whole records of " +
                                         Counted(static_cast<std::int64_t>(record_size), "byte")) +
                       "; left as it is");
  return false;
}

// Writes record 1 of `name` in `directory` through `write` when the file is
// missing or empty, under the file's first-record lock (reserved_locks.h).
// `write` opens, writes and closes the file itself, and sets the number of
// the node it made, if any; false when it refused, after its message.
template <typename T>
Found CompleteFirstRecord(DATAFILE<T>& file, const char* directory, const char* name,
                          bool (*write)(const Sinks& changes, std::int16_t* node), const Sinks& changes) {
  char path[kPathSize];
  const bool existed = FileExists(MakePath(path, directory, name)) != 0;
  file.Open(path);  // creates it empty when it is missing
  const OperationLock lock(file.FileName, kFirstRecordLockOffset<T>, kReservedLockLength);
  const std::int32_t length = FileLength(file.Stream);
  file.Close();
  if (length != 0)
    return HoldsWholeRecords(changes, file.FileName, length, sizeof(T)) ? Found::kSound : Found::kDamaged;
  std::int16_t node = 0;
  if (!write(changes, &node)) return Found::kDamaged;
  const std::string written = file.FileName;
  const std::string noted = node == 0 ? written : written + " (node " + std::to_string(node) + ")";
  Report(changes, existed ? "wrote " + noted + ", which was empty" : "created " + noted,
         existed ? "wrote empty file" : "created", written, node);
  return Found::kWritten;
}

// An empty SYSDAT1.DAT beside who's-on records of nodes made before has lost
// their count, and a default one would give their numbers again.
bool WriteSystemRecord(const Sinks& changes, std::int16_t*) {
  WhosOnFile.Open();
  const std::int32_t nodes = WhosOnFile.Count();
  WhosOnFile.Close();
  if (nodes > 0) {
    Problem(changes, std::string(SysDat1File.FileName) + " is empty, and " + WhosOnFile.FileName + " holds " +
                         Counted(nodes, "node's record", "nodes' records") +
                         ": their count is lost; left as it is");
    return false;
  }
  SysDat1File.WriteDefault();
  return true;
}

// Unlike the default, which names the node directory itself, this SYSDAT2.DAT
// names the BBS's main directory.
bool WriteMainPathRecord(const Sinks&, std::int16_t*) {
  std::memset(&SysDat2File.Record, 0, sizeof SysDat2File.Record);
  std::snprintf(SysDat2File.Record.MainPath, sizeof SysDat2File.Record.MainPath, "%s", MainDirectory);
  SysDat2File.Open();
  SysDat2File.Write(1);
  SysDat2File.Close();
  return true;
}

// A NodeCount that no run of init can leave: below 0, at the last 16-bit
// number, or more than one node past the who's-on records (a run stopped
// between making a node and growing WHOSON.DAT leaves it one past). A node
// made after it would get a number far from the others and a WHOSON.DAT of
// that many records. Called under the growth lock.
bool WriteNodeRecord(const Sinks& changes, std::int16_t* node) {
  SysDat1File.Open();
  const bool counted = SysDat1File.ReadIfPresent(1);
  SysDat1File.Close();
  WhosOnFile.Open();
  const std::int32_t whos_on = WhosOnFile.Count();
  WhosOnFile.Close();
  const std::int16_t count = SysDat1File.Record.NodeCount;
  if (counted && (count < 0 || count == INT16_MAX || count > whos_on + 1)) {
    Problem(changes,
            std::string(SysDat1File.FileName) + " counts " + std::to_string(count) + " nodes, and " +
                WhosOnFile.FileName + " holds records of " + std::to_string(whos_on) +
                ": the count is damaged, and no node is made; set NodeCount to the highest node number");
    return false;
  }
  NodeFile.WriteDefault();
  *node = NodeFile.Record.NodeNumber;
  return true;
}

// Zero who's-on records past the end of WHOSON.DAT up to the node's, so that
// the rings of the node work. The length is taken under the growth lock
// (reserved_locks.h), which the caller holds, so every record written lies
// past the end as it is when it is written.
Found GrowWhosOn(std::int16_t node, const Sinks& changes) {
  WhosOnFile.Open();
  const std::int32_t length = FileLength(WhosOnFile.Stream);
  Found found = Found::kDamaged;
  if (HoldsWholeRecords(changes, WhosOnFile.FileName, length, sizeof(WHOSONDATA))) {
    found = Found::kSound;
    std::memset(&WhosOnFile.Record, 0, sizeof WhosOnFile.Record);
    for (std::int32_t n = length / static_cast<std::int32_t>(sizeof(WHOSONDATA)) + 1; n <= node; ++n) {
      WhosOnFile.Write(n);
      Report(changes, std::string("created ") + WhosOnFile.FileName + " record " + std::to_string(n),
             "created record", WhosOnFile.FileName, 0, n);
      found = Found::kWritten;
    }
  }
  WhosOnFile.Close();
  return found;
}

// The node's NODE.DAT, and its record in WHOSON.DAT also for a node made
// before, so that a run stopped after writing NODE.DAT is completed by the
// next. Both under the growth lock of WHOSON.DAT, so that the node count and
// the who's-on records change together for every other init and for check.
Found CompleteNode(const Sinks& changes) {
  WhosOnFile.Open();  // creates it empty when it is missing
  const OperationLock growth(WhosOnFile.FileName, kWhosOnGrowthLockOffset, kReservedLockLength);
  WhosOnFile.Close();
  const Found node_file = CompleteFirstRecord(NodeFile, NodeDirectory, "NODE.DAT", WriteNodeRecord, changes);
  if (node_file == Found::kDamaged) return node_file;
  NodeFile.Open();
  NodeFile.Read(1);
  NodeFile.Close();
  const std::int16_t node = NodeFile.Record.NodeNumber;
  if (node < 1) {
    Problem(changes, std::string(NodeFile.FileName) + " has the node number " + std::to_string(node) +
                         "; left as it is");
    return Found::kDamaged;
  }
  const Found rings = GrowWhosOn(node, changes);
  return rings == Found::kSound ? node_file : rings;
}

void Add(InitOutcome& outcome, Found found) {
  outcome.written |= found == Found::kWritten;
  outcome.damaged |= found == Found::kDamaged;
}

}  // namespace

Result<BbsPaths> ResolveBbsPaths(const std::string& main_directory,
                                 const std::vector<std::string>& node_directories) {
  BbsPaths paths;
  paths.host.push_back(main_directory);
  paths.host.insert(paths.host.end(), node_directories.begin(), node_directories.end());
  paths.dos.resize(paths.host.size());
  for (std::size_t i = 0; i < paths.host.size(); ++i) {
    const Result<Done> converted = ToDosPath(paths.dos[i].data(), paths.host[i]);
    if (!converted.ok()) return converted.error();
  }
  return paths;
}

InitOutcome CompleteBbs(const BbsPaths& paths, const std::function<void(const InitChange& change)>& report,
                        const std::function<void(const Error& problem)>& problem) {
  const Sinks changes{report, problem};
  InitOutcome outcome;
  RefuseStaleReadsBelow(paths.host[0]);
  for (std::size_t i = 0; i < paths.host.size(); ++i)
    if (!MakeDirectories(paths.host[i], paths.dos[i].data(), i == 0 ? "MWORK" : "NWORK", changes)) {
      outcome.damaged = true;
      return outcome;
    }

  std::memcpy(MainDirectory, paths.dos[0].data(), kPathSize);
  DetectSharingModule(MainDirectory);
  const Found system =
      CompleteFirstRecord(SysDat1File, MainDirectory, "SYSDAT1.DAT", WriteSystemRecord, changes);
  Add(outcome, system);
  if (system == Found::kDamaged) {
    Problem(changes, "no node is made while SYSDAT1.DAT is damaged");
    return outcome;
  }
  for (std::size_t i = 1; i < paths.host.size(); ++i) {
    std::memcpy(NodeDirectory, paths.dos[i].data(), kPathSize);
    Add(outcome,
        CompleteFirstRecord(SysDat2File, NodeDirectory, "SYSDAT2.DAT", WriteMainPathRecord, changes));
    Add(outcome, CompleteNode(changes));
  }
  return outcome;
}

}  // namespace sysop
