/*
 * Builds the frames of a live view: it reads the node records and their rings without waiting for
 * locks, lists the locks and claims on the data files, and ties the holders it finds to the nodes.
 * FindViewedNodes settles which node directories to watch, and LiveView::Build then makes one
 * frame per call from that list. Two maps carry over between frames: last_ supplies the earlier
 * contents of a record that is held or unreadable now, and first_seen_ dates the locks. Within
 * Build the node rows and file rows are filled first, because matching processes to nodes walks
 * both.
 */
#include "sysop/live_view.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "dataset/data_set.h"
#include "dataset/reserved_locks.h"
#include "platform/ascii.h"
#include "sysop/call.h"
#include "sysop/inspect.h"
#include "sysop/nodes.h"
#include "sysop/record_fields.h"
#include "sysop/tree.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace sysop {
namespace {

// The data files a frame shows, by their place in their directory; the
// header files of the conferences are found by listing MWORK.
constexpr const char* kMainFiles[] = {
    "SYSDAT1.DAT",      "MWORK\\USERS.DAT", "MWORK\\USERS.IDX",   "MWORK\\ALIAS.IDX", "MWORK\\USERS.SPM",
    "MWORK\\USERS.SPF", "MWORK\\MCONF.DAT", "MWORK\\NETWORK.DAT", "MWORK\\FAREA.DAT", "MWORK\\WHOSON.DAT",
};
// Relative to a node directory. Build joins each name to the directory for the path and hands the
// bare name to RecordSizeOf for the size.
constexpr const char* kNodeFiles[] = {"SYSDAT2.DAT", "NODE.DAT", "NWORK\\DOORS.TMP"};

// One record as the view knows it: its state, and its contents when known.
struct RecordView {
  RecordState state;
  std::vector<std::uint8_t> bytes;
};

// `bytes` must hold at least sizeof(Record) bytes; callers ensure this by testing `known` after a
// read of that same size. The copy avoids reading a struct through a pointer into a byte buffer,
// which promises neither its type nor its alignment.
template <typename Record>
Record RecordFrom(const std::vector<std::uint8_t>& bytes) {
  Record record;
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// A drive's root already ends in a backslash: "C:\" gives "C:\NODE.DAT", while "C:\BBS" gives
// "C:\BBS\NODE.DAT".
std::string Join(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

// A DOS path as compared: upper case, backslashes, no trailing separator.
std::string Normalized(std::string path) {
  // The trimming that follows stops at one character, so a lone "\" survives. A root "C:\" becomes
  // "C:", which is good for comparing but not for opening.
  for (char& c : path) c = c == '/' ? '\\' : platform::AsciiUpper(c);
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// NODE2 before NODE10: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b) {
  // i and j advance separately, since runs of equal value can differ in length: "01" and "1".
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t end_a = i, end_b = j;
      while (end_a < a.size() && digit(a[end_a])) ++end_a;
      while (end_b < b.size() && digit(b[end_b])) ++end_b;
      const std::string_view run_a = std::string_view(a).substr(i, end_a - i);
      const std::string_view run_b = std::string_view(b).substr(j, end_b - j);
      // A run of zeros alone gives npos, which min turns into the run's length; its value is then
      // the empty string, lower than any other number.
      const std::size_t lead_a = std::min(run_a.find_first_not_of('0'), run_a.size());
      const std::size_t lead_b = std::min(run_b.find_first_not_of('0'), run_b.size());
      const std::string_view value_a = run_a.substr(lead_a), value_b = run_b.substr(lead_b);
      // Without leading zeros the longer run is the larger number, so "2" sorts before "10" by 1 <
      // 2. Nothing is converted to an integer, so a long run cannot overflow.
      if (value_a.size() != value_b.size()) return value_a.size() < value_b.size();
      // At equal length the order of the characters is the order of the values.
      if (value_a != value_b) return value_a < value_b;
      i = end_a;
      j = end_b;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // At least one name is used up here, and the one with less left sorts first: "NODE" before
  // "NODE1". Names that differ just in leading zeros leave nothing on either side and rank as
  // equal.
  return a.size() - i < b.size() - j;
}

bool Within(const std::string& path, const std::string& directory) {
  // The added backslash makes the match end at a whole directory name; without it a file in
  // C:\NODE10 would count as within C:\NODE1.
  const std::string dir = Normalized(directory) + "\\";
  return Normalized(path).compare(0, dir.size(), dir) == 0;
}

// A field that fills its whole width has no terminating zero, so the search for one is bounded by
// the width.
std::string FieldText(const char* field, std::size_t width) {
  return std::string(field, strnlen(field, width));
}

// Whole records of a file, or -1 when it cannot be opened; nothing is locked
// for a length.
std::int64_t RecordsOf(const std::string& path, std::size_t record_size) {
  const platform::OpenResult opened =
      platform::Open(path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  if (opened.status != platform::Status::kOk) return -1;
  const std::int64_t length = platform::Length(opened.stream);
  platform::Close(opened.stream);
  // The division drops an incomplete record at the end: 250 bytes at 100 a record count as 2.
  return length < 0 ? -1 : length / static_cast<std::int64_t>(record_size);
}

// Record n of the file, read now with one lock taken once: its contents when
// kRead.
RecordView ReadNow(const std::string& path, std::size_t size, std::int32_t n) {
  RecordView view;
  const platform::OpenResult opened =
      platform::Open(path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  // Absence is kept apart from other failures because ReadKept forgets the old contents of a
  // missing record but falls back on them for a failed read.
  if (opened.status == platform::Status::kFileNotFound || opened.status == platform::Status::kPathNotFound) {
    view.state.state = ReadState::kMissing;
    return view;
  }
  if (opened.status != platform::Status::kOk) {
    view.state.state = ReadState::kFailed;
    return view;
  }
  // Records count from 1, and the arithmetic is widened to 64 bits before it multiplies. Record 3
  // of 100 bytes starts at 200 and needs a file of at least 300 bytes.
  const std::int64_t offset = (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(size);
  const std::int64_t length = platform::Length(opened.stream);
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  if (length < 0) {
    view.state.state = ReadState::kFailed;
  } else if (n < 1 || length < offset + static_cast<std::int64_t>(size)) {
    // A number below 1 and a record that the file holds just in part both count as missing;
    // testing this first keeps a negative offset from reaching Seek.
    view.state.state = ReadState::kMissing;
  } else if (platform::Seek(opened.stream, offset, platform::Origin::kStart) != platform::Status::kOk) {
    view.state.state = ReadState::kFailed;
  } else {
    platform::Holder holder;
    // The size is passed as 16 bits, so records read here must be no longer than 65535 bytes.
    const platform::Status read =
        LockedReadNoWait(bytes.data(), static_cast<std::uint16_t>(size), opened.stream, &got, &holder);
    // The conflict is tested before the byte count, so that a held record is not reported as
    // failed. A short read without a conflict is a failure.
    view.state.state = read == platform::Status::kConflict ? ReadState::kHeld
                       : got == size                       ? ReadState::kRead
                                                           : ReadState::kFailed;
    view.state.holder = HolderOf(holder);
  }
  platform::Close(opened.stream);
  // The bytes leave this function after a complete read alone; in the other states `bytes` stays
  // empty and `known` false, and callers must not decode them.
  if (view.state.state == ReadState::kRead) {
    view.state.known = true;
    view.bytes = std::move(bytes);
  }
  return view;
}

// ReadNow, with the contents read last standing in for a record held or
// unreadable now.
RecordView ReadKept(std::map<std::string, std::vector<std::uint8_t>>& last, const std::string& path,
                    std::size_t size, std::int32_t n) {
  RecordView view = ReadNow(path, size, n);
  // The key uses the path as spelled, so a record must be asked for by the same spelling in each
  // frame to find its earlier contents.
  const std::string key = path + "#" + std::to_string(n);
  if (view.state.state == ReadState::kRead) {
    last[key] = view.bytes;
  } else if (view.state.state == ReadState::kMissing) {
    // Forgetting the contents here keeps a file that vanished and was made again from showing its
    // old data while the new record is held.
    last.erase(key);
  } else if (const auto kept = last.find(key); kept != last.end()) {
    // The state stays kHeld or kFailed while `known` becomes true; together they tell the caller
    // that the contents are older than this frame.
    view.state.known = true;
    view.bytes = kept->second;
  }
  return view;
}

// The node directories beside or inside the main directory (DOS form) whose
// SYSDAT2.DAT names it.
std::vector<std::string> FindNodes(const std::string& main) {
  std::vector<std::string> found;
  for (const std::string& dos : DirectoriesBesideAndIn(main)) {
    const std::string sysdat2 = Join(dos, "SYSDAT2.DAT");
    if (!platform::Exists(sysdat2.c_str())) continue;
    // ReadNow and not ReadKept: no earlier frame exists to fall back on, so a directory counts
    // when its record can be read at this moment.
    const RecordView record = ReadNow(sysdat2, sizeof(SYSDAT2DATA), 1);
    if (!record.state.known) continue;
    const auto names = RecordFrom<SYSDAT2DATA>(record.bytes);
    // Both sides are normalized, so letter case, slash direction and a trailing separator do not
    // keep a node from matching.
    if (Normalized(FieldText(names.MainPath, sizeof names.MainPath)) == Normalized(main))
      found.push_back(dos);
  }
  std::sort(found.begin(), found.end(), NaturalLess);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The lock byte of reserved_locks.h that a lock of one byte at `offset` of
// `file` is, named by the operation that takes it; empty for any other.
std::string ReservedLockText(const std::string& file, std::uint64_t offset, std::int64_t length) {
  if (length != kReservedLockLength) return {};
  // Both separators are accepted, and a name without one is taken whole.
  const std::size_t slash = file.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // An offset alone does not identify a lock: the two index files share one constant, and the same
  // offset in another file means nothing here. File name and offset must both match.
  const struct {
    const char* file_name;
    std::uint64_t offset;
    const char* text;
  } reserved[] = {
      {"WHOSON.DAT", kWhosOnGrowthLockOffset, "growth lock (init)"},
      {"USERS.DAT", kUserChangeLockOffset, "user change lock"},
      {"USERS.IDX", kIndexLockOffset, "index lock"},
      {"ALIAS.IDX", kIndexLockOffset, "index lock"},
      {"M####.HDR", kHeaderAppendLockOffset, "append lock (msg add)"},
      {"SYSDAT1.DAT", kFirstRecordLockOffset<SYSDAT1DATA>, "record 1 lock (init)"},
      {"SYSDAT2.DAT", kFirstRecordLockOffset<SYSDAT2DATA>, "record 1 lock (init)"},
      {"NODE.DAT", kFirstRecordLockOffset<NODEDATA>, "record 1 lock (init)"},
  };
  for (const auto& lock : reserved)
    if (offset == lock.offset && FileNameMatches(lock.file_name, name)) return lock.text;
  return {};
}

// What makes a lock the same one from frame to frame. A change from read to write gives a new key
// and a new age, while a lock that one process drops and retakes between two frames keeps its age.
std::string LockKey(const std::string& file, const LockInfo& lock) {
  return file + "|" + std::to_string(lock.offset) + "|" + std::to_string(lock.length) + "|" +
         (lock.write ? "w" : "r") + "|" + std::to_string(lock.holder.pid);
}

// The file's row when it has locks or claims; a lock's age counts from when
// `first_seen` first saw it, and `seen` gets every lock of this frame.
void AddFile(Frame& frame, const std::string& path, std::size_t record_size, std::int64_t now,
             const std::map<std::string, std::int64_t>& first_seen,
             std::map<std::string, std::int64_t>& seen) {
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  bool asked = false;  // on FUSE the ranges come without their holders
  const platform::Status status = platform::ListLocks(path.c_str(), &locks, &claims, &asked);
  // Just kFailed marks the lock table as not shown; with other errors the file merely gets no row.
  if (status == platform::Status::kFailed) frame.locks_shown = false;
  if (status != platform::Status::kOk || (locks.empty() && claims.empty())) return;
  FileRow row;
  row.file = path;
  row.record_size = record_size;
  for (const platform::LockInfo& host_lock : locks) {
    LockRow shown;
    shown.lock = LockOf(host_lock);
    shown.records = RecordsCovered(shown.lock, record_size);
    shown.reserved = ReservedLockText(path, shown.lock.offset, shown.lock.length);
    const std::string key = LockKey(path, shown.lock);
    const auto first = first_seen.find(key);
    // A lock first seen at 100 and still there at 107 shows 7 seconds, and 100 is what `seen`
    // carries on to the next frame. A new lock starts at 0.
    const std::int64_t since = first != first_seen.end() ? first->second : now;
    seen[key] = since;
    shown.seconds = now - since;
    row.locks.push_back(shown);
  }
  for (const platform::ClaimInfo& claim : claims) row.claims.push_back(ClaimOf(claim));
  frame.files.push_back(std::move(row));
}

// One process can hold several locks and claims; the pid decides, and the first holder entered for
// it stays.
void AddProcess(std::vector<Holder>& processes, const Holder& holder) {
  for (const Holder& known : processes)
    if (known.pid == holder.pid) return;
  processes.push_back(holder);
}

// A negative `last` means the lock has no end: with first 3 and last -1 it covers record 3 and
// those after it, with last 5 just 3 to 5.
bool Covers(const LockRow& lock, std::int64_t record) {
  return record >= lock.records.first && (lock.records.last < 0 || record <= lock.records.last);
}

// The node's row: NODE.DAT record 1 and, by its number, its ring.
NodeRow ReadNodeRow(std::map<std::string, std::vector<std::uint8_t>>& last, const std::string& directory,
                    const std::string& whos_on) {
  NodeRow row;
  row.directory = directory;
  const RecordView node = ReadKept(last, Join(directory, "NODE.DAT"), sizeof(NODEDATA), 1);
  row.node = node.state;
  if (node.state.known) {
    const auto record = RecordFrom<NODEDATA>(node.bytes);
    row.number = record.NodeNumber;
    row.security_level = record.SecurityLevel;
    row.date = FieldText(record.NodeDate, sizeof record.NodeDate);
    // Flag k is bit k % 8 of byte k / 8, lowest bit first: flag 10 is bit 2 of byte 1.
    for (int k = 0; k < kNodeFlagsDefined; ++k)
      if ((record.NodeFlags[k / 8] >> (k % 8)) & 1) row.flags.push_back(k);
  }
  // The ring is found by the node's number, so without a usable one nothing is read, and the state
  // says unknown rather than missing.
  if (!node.state.known || row.number < 1) {
    row.ring.state = ReadState::kUnknown;
    return row;
  }
  const RecordView ring = ReadKept(last, whos_on, sizeof(WHOSONDATA), row.number);
  row.ring = ring.state;
  if (ring.state.known) {
    const auto record = RecordFrom<WHOSONDATA>(ring.bytes);
    // The ring is read from a copy and its get position is not moved, so looking takes no text
    // from the node. RingSlot is applied again to get + i because the unread bytes can run past
    // the ring's end and go on at its start.
    const std::uint16_t get = RingSlot(record.RingGet);
    row.unread = RingUnread(record);
    for (std::uint16_t i = 0; i < row.unread; ++i)
      row.ring_text += static_cast<char>(record.Ring[RingSlot(get + i)]);
  }
  return row;
}

// The header files of the conferences in MWORK, by name.
std::vector<std::string> HeaderFiles(const std::string& main) {
  std::vector<std::string> headers;
  std::string work_host;
  // std::filesystem needs the host's path, not the DOS form.
  if (platform::HostPath(Join(main, "MWORK").c_str(), &work_host) != platform::Status::kOk) return headers;
  // With an error code the iterator does not throw on a file system error: a directory that cannot
  // be opened gives no names, and a failing step ends the list with those found so far.
  std::error_code error;
  std::filesystem::directory_iterator entries(work_host, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (FileNameMatches("M####.HDR", name)) headers.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the rows in the same order from one frame to the
  // next.
  std::sort(headers.begin(), headers.end());
  return headers;
}

}  // namespace

const char* StateName(ReadState state) {
  // Without a default case a compiler can warn about an enumerator that has no name here; the
  // return after the switch answers for a value outside the enum.
  switch (state) {
    case ReadState::kRead:
      return "read";
    case ReadState::kHeld:
      return "held";
    case ReadState::kMissing:
      return "missing";
    case ReadState::kFailed:
      return "failed";
    case ReadState::kUnknown:
      return "unknown";
  }
  return "failed";
}

Result<ViewedNodes> FindViewedNodes(const std::string& main_directory,
                                    const std::vector<std::string>& node_directories) {
  // The view creates nothing: without SYSDAT1.DAT there is no board to show.
  const Result<Done> main = UseMainDirectory(main_directory, "SYSDAT1.DAT", "; init creates it");
  if (!main.ok()) return main.error();
  std::vector<std::string> nodes;
  // The first path that cannot be converted ends the call with its error, so no shortened list is
  // returned.
  for (const std::string& directory : node_directories) {
    char node[kPathSize];
    const Result<Done> converted = ToDosPath(node, directory);
    if (!converted.ok()) return converted.error();
    nodes.push_back(node);
  }
  // Directories that were given are used in their order, without asking whether their SYSDAT2.DAT
  // names this main directory; the search and the drive mapping lines are skipped.
  if (!nodes.empty()) return ViewedNodes{nodes, {}};
  // The search below works on MainDirectory, not on the host path passed in, and so runs after
  // UseMainDirectory has succeeded.
  DetectShare(MainDirectory);
  ViewedNodes viewed{FindNodes(MainDirectory), {}};
  for (const MainNamedElsewhere& node : NodesNamingTheMainElsewhere(MainDirectory))
    viewed.drive_mapping.push_back(node.sysdat2 + " " + node.text);
  return viewed;
}

LiveView::LiveView(std::string main_directory, std::vector<std::string> node_directories,
                   std::vector<std::string> drive_mapping, BbsOptions options)
    : main_(std::move(main_directory)),
      node_directories_(std::move(node_directories)),
      drive_mapping_(std::move(drive_mapping)),
      options_(std::move(options)) {}

Result<Frame> LiveView::Build(std::int64_t now) {
  return RunCall<Frame>(options_, Access::kRead, [&]() -> Result<Frame> {
    DetectShare(main_.c_str());
    // Every file's locks and every held record's holder from one reading of
    // the host's lock table.
    const platform::LockTableSnapshot snapshot;
    Frame frame;
    frame.main_directory = main_;
    frame.drive_mapping = drive_mapping_;
    // If this record was never read, the frame still goes on, with an empty name and a
    // counted_nodes of -1.
    const RecordView system = ReadKept(last_, Join(main_, "SYSDAT1.DAT"), sizeof(SYSDAT1DATA), 1);
    if (system.state.known) {
      const auto record = RecordFrom<SYSDAT1DATA>(system.bytes);
      frame.bbs_name = FieldText(record.BbsName, sizeof record.BbsName);
      frame.totals.counted_nodes = record.NodeCount;
    }
    const std::string whos_on = Join(main_, "MWORK\\WHOSON.DAT");
    for (const std::string& directory : node_directories_)
      frame.nodes.push_back(ReadNodeRow(last_, directory, whos_on));

    // Collects this frame's locks while first_seen_ still holds the previous frame's; AddFile
    // needs both.
    std::map<std::string, std::int64_t> seen;
    for (const char* file : kMainFiles)
      AddFile(frame, Join(main_, file), RecordSizeOf(file), now, first_seen_, seen);
    for (const std::string& name : HeaderFiles(main_))
      AddFile(frame, Join(main_, ("MWORK\\" + name).c_str()), sizeof(MHDRDATA), now, first_seen_, seen);
    for (const std::string& directory : node_directories_)
      for (const char* file : kNodeFiles)
        AddFile(frame, Join(directory, file), RecordSizeOf(file), now, first_seen_, seen);
    // Replacing the map, after the last AddFile, drops locks that are gone: the map does not grow
    // without end, and a lock that returns after a frame without it starts again at 0.
    first_seen_ = std::move(seen);

    for (NodeRow& row : frame.nodes) {
      for (const FileRow& file : frame.files) {
        const bool own = Within(file.file, row.directory);
        // WHOSON.DAT lies under the main directory and is shared by the nodes, so a lock on it
        // counts for a node just when it covers the record of that node's number.
        const bool ring = Normalized(file.file) == Normalized(whos_on) && row.node.known && row.number >= 1;
        for (const LockRow& lock : file.locks)
          if (own || (ring && Covers(lock, row.number))) AddProcess(row.processes, lock.lock.holder);
        // A claim applies to a whole file, so one on the shared WHOSON.DAT points to no single
        // node and is left out.
        if (own)
          for (const ClaimInfo& claim : file.claims) AddProcess(row.processes, claim.holder);
      }
    }
    frame.totals.users = RecordsOf(Join(main_, "MWORK\\USERS.DAT"), sizeof(USERSDATA));
    frame.totals.conferences = RecordsOf(Join(main_, "MWORK\\MCONF.DAT"), sizeof(MCONFDATA));
    // The nodes watched, which can differ from counted_nodes, the number that SYSDAT1.DAT records.
    frame.totals.nodes = static_cast<std::int64_t>(frame.nodes.size());
    return frame;
  });
}

}  // namespace sysop
