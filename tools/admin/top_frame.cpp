#include "admin/top_frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "admin/admin.h"
#include "common/text_quote.h"
#include "dataset/data_set.h"
#include "dataset/reserved_locks.h"
#include "platform/ascii.h"
#include "sysop/nodes.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace admin::top {
namespace {

// The data files a frame shows, by their place in their directory.
constexpr const char* kMainFiles[] = {
    "SYSDAT1.DAT",      "MWORK\\USERS.DAT", "MWORK\\USERS.IDX",   "MWORK\\ALIAS.IDX", "MWORK\\USERS.SPM",
    "MWORK\\USERS.SPF", "MWORK\\MCONF.DAT", "MWORK\\NETWORK.DAT", "MWORK\\FAREA.DAT", "MWORK\\WHOSON.DAT",
};
constexpr const char* kNodeFiles[] = {"SYSDAT2.DAT", "NODE.DAT", "NWORK\\DOORS.TMP"};

}  // namespace

const char* const kMarks =
    "  * as read before: the record is held now; ? not read yet (held); - missing; ! unreadable";

namespace {

// Width of the directory column of a node line.
constexpr std::size_t kDirectoryWidth = 24;

std::string Join(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

// A DOS path as compared: upper case, backslashes, no trailing separator.
std::string Normalized(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : platform::AsciiUpper(c);
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// NODE2 before NODE10: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t end_a = i, end_b = j;
      while (end_a < a.size() && digit(a[end_a])) ++end_a;
      while (end_b < b.size() && digit(b[end_b])) ++end_b;
      const std::string_view run_a = std::string_view(a).substr(i, end_a - i);
      const std::string_view run_b = std::string_view(b).substr(j, end_b - j);
      const std::size_t lead_a = std::min(run_a.find_first_not_of('0'), run_a.size());
      const std::size_t lead_b = std::min(run_b.find_first_not_of('0'), run_b.size());
      const std::string_view value_a = run_a.substr(lead_a), value_b = run_b.substr(lead_b);
      if (value_a.size() != value_b.size()) return value_a.size() < value_b.size();
      if (value_a != value_b) return value_a < value_b;
      i = end_a;
      j = end_b;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

bool Within(const std::string& path, const std::string& directory) {
  const std::string dir = Normalized(directory) + "\\";
  return Normalized(path).compare(0, dir.size(), dir) == 0;
}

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
  return length < 0 ? -1 : length / static_cast<std::int64_t>(record_size);
}

std::string LockKey(const std::string& file, const platform::LockInfo& lock) {
  return file + "|" + std::to_string(lock.offset) + "|" + std::to_string(lock.length) + "|" +
         (lock.write ? "w" : "r") + "|" + std::to_string(lock.holder.pid);
}

void AddProcess(std::vector<platform::Holder>& processes, const platform::Holder& holder) {
  for (const platform::Holder& known : processes)
    if (known.pid == holder.pid) return;
  processes.push_back(holder);
}

bool Covers(const LockRow& lock, std::int64_t record) {
  return record >= lock.records.first && (lock.records.last < 0 || record <= lock.records.last);
}

// The record's state members, first in its object.
Json JsonRecordState(const RecordView& record) {
  return {{"state", StateName(record.state)},
          {"holder", record.state == ReadState::kHeld ? JsonHolder(record.holder) : Json(nullptr)},
          {"known", record.known}};
}

// A number of the node line, marked when it comes from an earlier read.
std::string Shown(const RecordView& record, const std::string& value) {
  if (!record.known)
    return record.state == ReadState::kMissing ? "-" : record.state == ReadState::kFailed ? "!" : "?";
  return record.state == ReadState::kRead ? value : value + "*";
}

std::string FlagList(const std::vector<int>& flags, const char* separator) {
  std::string list;
  for (const int flag : flags) list += (list.empty() ? "" : separator) + std::to_string(flag);
  return list;
}

// The lock byte of reserved_locks.h that a lock of one byte at `offset` of
// `file` is, named by the operation that takes it; empty for any other.
std::string ReservedLockText(const std::string& file, std::uint64_t offset, std::int64_t length) {
  if (length != kReservedLockLength) return {};
  const std::string name = LastComponent(file);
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
    if (offset == lock.offset && NameMatches(lock.file_name, name)) return lock.text;
  return {};
}

std::string RecordsText(const admin::CoveredRecords& records) {
  if (records.last < 0) return "records " + std::to_string(records.first) + " to end";
  if (records.first == records.last) return "record " + std::to_string(records.first);
  return "records " + std::to_string(records.first) + " to " + std::to_string(records.last);
}

}  // namespace

const char* StateName(ReadState state) {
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

Viewer::Viewer(std::string main_directory, std::vector<std::string> node_directories)
    : main_(std::move(main_directory)), node_directories_(std::move(node_directories)) {
  if (node_directories_.empty()) FindNodes();
}

RecordView Viewer::ReadRecord(const std::string& path, std::size_t size, std::int32_t n) {
  RecordView view;
  const std::string key = path + "#" + std::to_string(n);
  const platform::OpenResult opened =
      platform::Open(path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  if (opened.status == platform::Status::kFileNotFound || opened.status == platform::Status::kPathNotFound) {
    view.state = ReadState::kMissing;
  } else if (opened.status != platform::Status::kOk) {
    view.state = ReadState::kFailed;
  } else {
    const std::int64_t offset = (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(size);
    const std::int64_t length = platform::Length(opened.stream);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    if (length < 0) {
      view.state = ReadState::kFailed;
    } else if (n < 1 || length < offset + static_cast<std::int64_t>(size)) {
      view.state = ReadState::kMissing;
    } else if (platform::Seek(opened.stream, offset, platform::Origin::kStart) != platform::Status::kOk) {
      view.state = ReadState::kFailed;
    } else {
      const platform::Status read =
          LockedReadNoWait(bytes.data(), static_cast<std::uint16_t>(size), opened.stream, &got, &view.holder);
      view.state = read == platform::Status::kConflict ? ReadState::kHeld
                   : got == size                       ? ReadState::kRead
                                                       : ReadState::kFailed;
    }
    platform::Close(opened.stream);
    if (view.state == ReadState::kRead) {
      view.known = true;
      view.bytes = bytes;
      last_[key] = std::move(bytes);
      return view;
    }
  }
  if (view.state == ReadState::kMissing) {
    last_.erase(key);
    return view;
  }
  const auto last = last_.find(key);
  if (last != last_.end()) {
    view.known = true;
    view.bytes = last->second;
  }
  return view;
}

void Viewer::FindNodes() {
  std::vector<std::string> found;
  for (const std::string& dos : sysop::DirectoriesBesideAndIn(main_)) {
    const std::string sysdat2 = Join(dos, "SYSDAT2.DAT");
    if (!platform::Exists(sysdat2.c_str())) continue;
    const RecordView record = ReadRecord(sysdat2, sizeof(SYSDAT2DATA), 1);
    if (!record.known) continue;
    const auto names = RecordFrom<SYSDAT2DATA>(record.bytes.data());
    if (Normalized(FieldText(names.MainPath, sizeof names.MainPath)) == Normalized(main_))
      found.push_back(dos);
  }
  std::sort(found.begin(), found.end(), NaturalLess);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  node_directories_ = found;
  for (const sysop::MainNamedElsewhere& node : sysop::NodesNamingTheMainElsewhere(main_))
    drive_mapping_.push_back(node.sysdat2 + " " + node.text);
}

void Viewer::AddFile(Frame& frame, const std::string& path, std::size_t record_size, std::int64_t now,
                     std::map<std::string, std::int64_t>& seen) {
  std::vector<platform::LockInfo> locks;
  std::vector<platform::ClaimInfo> claims;
  bool asked = false;  // on FUSE the ranges come without their holders
  const platform::Status status = platform::ListLocks(path.c_str(), &locks, &claims, &asked);
  if (status == platform::Status::kFailed) frame.locks_shown = false;
  if (status != platform::Status::kOk || (locks.empty() && claims.empty())) return;
  FileRow row;
  row.file = path;
  row.record_size = record_size;
  for (const platform::LockInfo& lock : locks) {
    LockRow shown;
    shown.lock = lock;
    shown.records = admin::RecordsCovered(lock, record_size);
    const std::string key = LockKey(path, lock);
    const auto first = first_seen_.find(key);
    const std::int64_t since = first != first_seen_.end() ? first->second : now;
    seen[key] = since;
    shown.seconds = now - since;
    row.locks.push_back(shown);
  }
  row.claims = claims;
  frame.files.push_back(std::move(row));
}

Frame Viewer::Build(std::int64_t now) {
  // Every file's locks and every held record's holder from one reading of
  // the host's lock table.
  const platform::LockTableSnapshot snapshot;
  Frame frame;
  frame.main_directory = main_;
  frame.drive_mapping = drive_mapping_;
  const RecordView system = ReadRecord(Join(main_, "SYSDAT1.DAT"), sizeof(SYSDAT1DATA), 1);
  if (system.known) {
    const auto record = RecordFrom<SYSDAT1DATA>(system.bytes.data());
    frame.bbs_name = FieldText(record.BbsName, sizeof record.BbsName);
  }
  const std::string whos_on = Join(main_, "MWORK\\WHOSON.DAT");
  for (const std::string& directory : node_directories_) {
    NodeRow row;
    row.directory = directory;
    row.node = ReadRecord(Join(directory, "NODE.DAT"), sizeof(NODEDATA), 1);
    if (row.node.known) {
      const auto record = RecordFrom<NODEDATA>(row.node.bytes.data());
      row.number = record.NodeNumber;
      row.security_level = record.SecurityLevel;
      row.date = FieldText(record.NodeDate, sizeof record.NodeDate);
      for (int k = 0; k < kNodeFlagsDefined; ++k)
        if ((record.NodeFlags[k / 8] >> (k % 8)) & 1) row.flags.push_back(k);
    }
    if (row.node.known && row.number >= 1)
      row.ring = ReadRecord(whos_on, sizeof(WHOSONDATA), row.number);
    else
      row.ring.state = ReadState::kUnknown;
    if (row.ring.known) {
      const auto record = RecordFrom<WHOSONDATA>(row.ring.bytes.data());
      const std::uint16_t get = RingSlot(record.RingGet);
      row.unread = RingUnread(record);
      for (std::uint16_t i = 0; i < row.unread; ++i)
        row.ring_text += static_cast<char>(record.Ring[RingSlot(get + i)]);
    }
    frame.nodes.push_back(std::move(row));
  }

  std::map<std::string, std::int64_t> seen;
  for (const char* file : kMainFiles) AddFile(frame, Join(main_, file), RecordSizeOf(file), now, seen);
  std::string work_host;
  if (platform::HostPath(Join(main_, "MWORK").c_str(), &work_host) == platform::Status::kOk) {
    std::vector<std::string> headers;
    std::error_code error;
    std::filesystem::directory_iterator entries(work_host, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      const std::string name = entries->path().filename().string();
      if (NameMatches("M####.HDR", name)) headers.push_back(name);
    }
    std::sort(headers.begin(), headers.end());
    for (const std::string& name : headers)
      AddFile(frame, Join(main_, ("MWORK\\" + name).c_str()), sizeof(MHDRDATA), now, seen);
  }
  for (const std::string& directory : node_directories_)
    for (const char* file : kNodeFiles) AddFile(frame, Join(directory, file), RecordSizeOf(file), now, seen);
  first_seen_ = std::move(seen);

  for (NodeRow& row : frame.nodes) {
    for (const FileRow& file : frame.files) {
      const bool own = Within(file.file, row.directory);
      const bool ring = Normalized(file.file) == Normalized(whos_on) && row.node.known && row.number >= 1;
      for (const LockRow& lock : file.locks)
        if (own || (ring && Covers(lock, row.number))) AddProcess(row.processes, lock.lock.holder);
      if (own)
        for (const platform::ClaimInfo& claim : file.claims) AddProcess(row.processes, claim.holder);
    }
  }
  frame.totals.users = RecordsOf(Join(main_, "MWORK\\USERS.DAT"), sizeof(USERSDATA));
  frame.totals.conferences = RecordsOf(Join(main_, "MWORK\\MCONF.DAT"), sizeof(MCONFDATA));
  frame.totals.nodes = static_cast<std::int64_t>(frame.nodes.size());
  return frame;
}

std::string HolderText(const platform::Holder& holder) {
  if (holder.pid <= 0) return "?";
  return holder.command.empty() ? std::to_string(holder.pid)
                                : std::to_string(holder.pid) + " " + holder.command;
}

std::string HeaderLine(const Frame& frame) {
  std::string line = "tavrin top  " + frame.main_directory;
  if (!frame.bbs_name.empty()) line += "  " + tools::TextQuote(frame.bbs_name);
  if (!frame.locks_shown) line += "  (this host shows no lock table)";
  return line;
}

std::string NodeHeading() {
  char line[128];
  std::snprintf(line, sizeof line, "%4s %-*s %5s %-12s %5s  %s", "NODE", static_cast<int>(kDirectoryWidth),
                "DIRECTORY", "LEVEL", "FLAGS", "RING", "PROCESSES");
  return line;
}

std::string NodeLine(const NodeRow& node) {
  std::string directory = node.directory;
  if (directory.size() > kDirectoryWidth)
    directory = "..." + directory.substr(directory.size() - (kDirectoryWidth - 3));
  std::string flags = node.node.known ? (node.flags.empty() ? "none" : FlagList(node.flags, " ")) : "";
  if (flags.size() > 12) flags = flags.substr(0, 11) + "+";
  std::string processes;
  for (const platform::Holder& holder : node.processes)
    processes += (processes.empty() ? "" : ", ") + HolderText(holder);
  if (processes.empty()) processes = "-";
  char line[256];
  std::snprintf(line, sizeof line, "%4s %-*s %5s %-12s %5s  ",
                Shown(node.node, std::to_string(node.number)).c_str(), static_cast<int>(kDirectoryWidth),
                directory.c_str(), Shown(node.node, std::to_string(node.security_level)).c_str(),
                flags.c_str(), Shown(node.ring, std::to_string(node.unread)).c_str());
  return line + processes;
}

std::vector<std::string> FileLines(const Frame& frame) {
  std::vector<std::string> lines;
  for (const FileRow& file : frame.files) {
    lines.push_back(file.file + " (records of " + std::to_string(file.record_size) + " bytes)");
    for (const LockRow& lock : file.locks) {
      char line[256];
      const std::string reserved = ReservedLockText(file.file, lock.lock.offset, lock.lock.length);
      std::snprintf(line, sizeof line, "  %-20s %-5s %-32s %lds",
                    (reserved.empty() ? RecordsText(lock.records) : reserved).c_str(),
                    lock.lock.write ? "write" : "read", HolderText(lock.lock.holder).c_str(),
                    static_cast<long>(lock.seconds));
      lines.push_back(line);
    }
    for (const platform::ClaimInfo& claim : file.claims)
      lines.push_back(std::string("  sharing: ") + (claim.deny_write ? "deny-write open " : "write open ") +
                      HolderText(claim.holder));
  }
  return lines;
}

std::string TotalsLine(const Frame& frame, const std::string& check) {
  const auto count = [](std::int64_t n) { return n < 0 ? std::string("?") : std::to_string(n); };
  std::string line = "users " + count(frame.totals.users) + "  nodes " + count(frame.totals.nodes) +
                     "  conferences " + count(frame.totals.conferences);
  if (!check.empty()) line += "  check: " + check;
  return line;
}

bool HasMarks(const Frame& frame) {
  return std::any_of(frame.nodes.begin(), frame.nodes.end(), [](const NodeRow& node) {
    return node.node.state != ReadState::kRead || node.ring.state != ReadState::kRead;
  });
}

std::string FrameText(const Frame& frame) {
  std::string text = HeaderLine(frame) + "\n" + NodeHeading() + "\n";
  for (const NodeRow& node : frame.nodes) text += NodeLine(node) + "\n";
  if (frame.nodes.empty()) text += "  no node directories\n";
  if (HasMarks(frame)) text += std::string(kMarks) + "\n";
  for (const std::string& line : frame.drive_mapping) text += line + "\n";
  const std::vector<std::string> files = FileLines(frame);
  text += files.empty() ? "files in use: none\n" : "files in use:\n";
  for (const std::string& line : files) text += line + "\n";
  return text + TotalsLine(frame, "") + "\n";
}

Json FrameJson(const Frame& frame) {
  Json answer = {{"main", JsonText(frame.main_directory)},
                 {"bbs_name", JsonText(frame.bbs_name)},
                 {"locks_shown", frame.locks_shown},
                 {"nodes", Json::array()},
                 {"files", Json::array()}};
  for (const NodeRow& row : frame.nodes) {
    Json node = JsonRecordState(row.node);
    if (row.node.known) {
      node["NodeNumber"] = row.number;
      node["SecurityLevel"] = row.security_level;
      node["NodeDate"] = JsonText(row.date);
      node["NodeFlags"] = row.flags;
    }
    Json ring = JsonRecordState(row.ring);
    if (row.ring.known) {
      ring["unread"] = row.unread;
      ring["text"] = JsonText(row.ring_text);
    }
    Json processes = Json::array();
    for (const platform::Holder& process : row.processes) processes.push_back(JsonHolder(process));
    answer["nodes"].push_back(Json{{"directory", JsonText(row.directory)},
                                   {"node", std::move(node)},
                                   {"ring", std::move(ring)},
                                   {"processes", std::move(processes)}});
  }
  for (const FileRow& row : frame.files) {
    Json locks = Json::array();
    for (const LockRow& lock : row.locks) {
      Json shown = JsonLock(lock.lock, row.record_size);
      shown["seconds"] = lock.seconds;
      locks.push_back(std::move(shown));
    }
    Json sharing = Json::array();
    for (const platform::ClaimInfo& claim : row.claims) sharing.push_back(JsonClaim(claim));
    answer["files"].push_back(Json{{"file", JsonText(row.file)},
                                   {"record_size", row.record_size},
                                   {"locks", std::move(locks)},
                                   {"sharing", std::move(sharing)}});
  }
  const auto count = [](std::int64_t n) { return JsonNumberOrNull(n, n >= 0); };
  answer["totals"] = {{"users", count(frame.totals.users)},
                      {"nodes", count(frame.totals.nodes)},
                      {"conferences", count(frame.totals.conferences)}};
  Json drive_mapping = Json::array();
  for (const std::string& line : frame.drive_mapping) drive_mapping.push_back(JsonText(line));
  answer["drive_mapping"] = std::move(drive_mapping);
  return answer;
}

std::string PrintableRingText(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      text += bytes[i];
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    }
  }
  return text;
}

}  // namespace admin::top
