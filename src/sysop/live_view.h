// A live view of a BBS, as `tavrin-admin top` draws it: frame after frame of
// the nodes, who holds what, and the rings, made by reads that change nothing
// and wait for nothing (sysop::Bbs::Watch).
//
// Every record is read with one locked transfer whose lock is taken once: a
// record that another process holds is not waited for but shown with its
// holder and the contents this view read last. Files are opened for reading
// alone with deny-none sharing, so that the view takes no write or deny-write
// claim, and closed again within the frame: nothing is open or locked between
// frames, and a missing file is shown as missing, never created.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/live_view.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "locks.h"
#include "options.h"
#include "result.h"

namespace sysop {

// How the last read of a record went.
enum class ReadState : std::uint8_t {
  kRead,     // read now
  kHeld,     // held by another process: the contents are those read last, if any
  kMissing,  // the file or the record is not there
  kFailed,   // the file could not be opened or read
  kUnknown,  // not read: which record to read is not known (a node's number)
};

// "read", "held", "missing", "failed" or "unknown".
TAVRIN_API const char* StateName(ReadState state);

// How one record was read, and by whom it was held.
struct RecordState {
  ReadState state = ReadState::kMissing;
  Holder holder;       // who held it (kHeld)
  bool known = false;  // its fields were read, now or by an earlier frame
};

struct LockRow {
  LockInfo lock;
  CoveredRecords records;
  // For a lock byte that an operation takes beside the records (the user
  // change lock of USERS.DAT, an index lock, ...), that operation's name:
  // "user change lock", "index lock", "append lock (msg add)", "growth lock
  // (init)", "record 1 lock (init)"; empty for any other lock.
  std::string reserved;
  std::int64_t seconds = 0;  // since the view first saw this lock
};

// A file with locks or sharing claims on it.
struct FileRow {
  std::string file;  // DOS path
  std::size_t record_size = 0;
  std::vector<LockRow> locks;
  std::vector<ClaimInfo> claims;
};

struct NodeRow {
  std::string directory;  // DOS path
  RecordState node;       // NODE.DAT record 1
  // From `node` when known: the fields of NODE.DAT the system interprets.
  std::int16_t number = 0;
  std::int16_t security_level = 0;
  std::string date;
  std::vector<int> flags;  // the numbers of the set flags
  RecordState ring;        // its WHOSON.DAT record (by number)
  std::uint16_t unread = 0;
  std::string ring_text;  // the unread bytes, in the order a take gives them
  // Distinct processes with locks or claims on the node's files or its ring.
  std::vector<Holder> processes;
};

struct Totals {
  std::int64_t users = -1;  // whole records of MWORK\USERS.DAT; -1 unknown
  std::int64_t nodes = 0;
  std::int64_t conferences = -1;    // whole records of MWORK\MCONF.DAT
  std::int64_t counted_nodes = -1;  // NodeCount of SYSDAT1.DAT; -1 unknown
};

struct Frame {
  std::string main_directory;  // DOS path
  std::string bbs_name;        // SYSDAT1.DAT, when read
  bool locks_shown = true;     // false where the host shows no lock table
  std::vector<NodeRow> nodes;
  std::vector<FileRow> files;
  Totals totals;
  // A line for each node directory whose SYSDAT2.DAT names a main directory
  // of the same last name that the drive mapping in use puts elsewhere: a
  // tree made under another mapping. Found with the node directories, when
  // none were given to Watch.
  std::vector<std::string> drive_mapping;
};

// What a view keeps from frame to frame: the last contents of each record
// read and when each lock was first seen. Made by Bbs::Watch; one view is
// used by one thread at a time.
class TAVRIN_API LiveView {
 public:
  // One frame; `now` is a count of seconds, from any start, that ages the
  // locks. Runs as one call of the BBS's handle (the process-wide lock, its
  // drives and notes). An error only for what the data layer finds fatal.
  Result<Frame> Build(std::int64_t now);

  // The node directories watched (DOS paths).
  const std::vector<std::string>& node_directories() const { return node_directories_; }

 private:
  friend class Bbs;
  LiveView(std::string main_directory, std::vector<std::string> node_directories,
           std::vector<std::string> drive_mapping, BbsOptions options);

  std::string main_;
  std::vector<std::string> node_directories_;
  std::vector<std::string> drive_mapping_;
  BbsOptions options_;
  std::map<std::string, std::vector<std::uint8_t>> last_;  // "PATH#N" -> contents
  std::map<std::string, std::int64_t> first_seen_;         // lock key -> time
};

}  // namespace sysop
