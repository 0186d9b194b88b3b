// The host's table of byte-range locks, read from /proc: who holds what.
//
// /proc/locks lists every fcntl lock with the process that owns it, but an
// open-file-description lock belongs to an open, not a process, and shows
// pid -1 there. The process behind such a lock is found through the lock
// lines of /proc/PID/fdinfo/FD, which list the locks held through each
// descriptor's open. Only what this process may read is seen: another user's
// descriptors stay unknown (pid 0) unless we are privileged.

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix_internal.h"

namespace platform::internal {

namespace {

// Enough for the lock lines of any one descriptor or of a busy host's table.
constexpr std::size_t kFdinfoBytes = 64 * 1024;
constexpr std::size_t kTableBytes = 4 * 1024 * 1024;

// The whole of a small /proc file, cut at `limit` bytes.
std::string ReadProcFile(const std::string& path, std::size_t limit) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  while (text.size() < limit) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  if (text.size() > limit) text.resize(limit);
  return text;
}

// A lock line with the file it is on.
struct FileLock {
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long long inode = 0;
  TableLock lock;
  bool On(dev_t device, ino_t file) const {
    return major_number == major(device) && minor_number == minor(device) && inode == file;
  }
};

// Parses "ID: KIND ADVISORY READ|WRITE PID MAJ:MIN:INODE START END|EOF" for a
// byte-range fcntl lock. False for flock() locks and the "->" lines of
// waiters.
bool ParseLockLine(const std::string& line, FileLock* lock) {
  std::istringstream in(line);
  std::string id, kind, mode, type, file, start, end;
  std::int64_t pid = 0;
  if (!(in >> id >> kind)) return false;
  if (kind == "->") return false;
  if (!(in >> mode >> type >> pid >> file >> start >> end)) return false;
  if (kind != "POSIX" && kind != "OFDLCK") return false;
  if (std::sscanf(file.c_str(), "%x:%x:%llu", &lock->major_number, &lock->minor_number, &lock->inode) != 3)
    return false;
  lock->lock.per_open = kind == "OFDLCK";
  lock->lock.write = type == "WRITE";
  lock->lock.pid = pid;
  lock->lock.start = std::strtoull(start.c_str(), nullptr, 10);
  lock->lock.end = end == "EOF" ? -1 : static_cast<std::int64_t>(std::strtoull(end.c_str(), nullptr, 10));
  return true;
}

// The lock lines of `text` that begin with `prefix`, each as `add` takes it.
template <typename Add>
void ParseLockLines(const std::string& text, const char* prefix, Add add) {
  const std::size_t prefix_length = std::strlen(prefix);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix_length, prefix) != 0) continue;
    FileLock lock;
    if (ParseLockLine(line.substr(prefix_length), &lock)) add(lock);
  }
}

bool SameLock(const TableLock& a, const TableLock& b) {
  return a.per_open == b.per_open && a.write == b.write && a.start == b.start && a.end == b.end &&
         (a.per_open || a.pid == b.pid);
}

bool IsNumber(const char* name) {
  return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// One reading of the host's lock table: the lock lines of every descriptor of
// every process we may look into, each with that process, and /proc/locks.
struct Reading {
  std::vector<std::pair<FileLock, std::int64_t>> through_descriptors;
  std::vector<FileLock> table;
  std::map<std::int64_t, std::string> commands;  // of the holders asked for so far
};

Reading Read() {
  Reading reading;
  if (DIR* processes = opendir("/proc")) {
    while (const struct dirent* process = readdir(processes)) {
      if (!IsNumber(process->d_name)) continue;
      const std::int64_t pid = std::atoll(process->d_name);
      const std::string fdinfo = std::string("/proc/") + process->d_name + "/fdinfo";
      DIR* descriptors = opendir(fdinfo.c_str());
      if (descriptors == nullptr) continue;
      while (const struct dirent* descriptor = readdir(descriptors)) {
        if (!IsNumber(descriptor->d_name)) continue;
        ParseLockLines(ReadProcFile(fdinfo + "/" + descriptor->d_name, kFdinfoBytes), "lock:\t",
                       [&](const FileLock& lock) {
                         reading.through_descriptors.push_back({lock, pid});
                       });
      }
      closedir(descriptors);
    }
    closedir(processes);
  }
  ParseLockLines(ReadProcFile("/proc/locks", kTableBytes), "",
                 [&](const FileLock& lock) { reading.table.push_back(lock); });
  return reading;
}

// The reading of the outermost LockTableSnapshot alive, made at its first
// question; with none alive, each question reads the table anew.
int g_snapshots = 0;
std::optional<Reading> g_reading;

Reading& CurrentReading(std::optional<Reading>& own) {
  std::optional<Reading>& reading = g_snapshots > 0 ? g_reading : own;
  if (!reading) reading = Read();
  return *reading;
}

const std::string& CommandIn(Reading& reading, std::int64_t pid) {
  const auto known = reading.commands.find(pid);
  if (known != reading.commands.end()) return known->second;
  return reading.commands.emplace(pid, CommandOf(pid)).first->second;
}

}  // namespace

std::string CommandOf(std::int64_t pid) {
  std::string name = ReadProcFile("/proc/" + std::to_string(pid) + "/comm", 256);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// /proc/locks is no snapshot: it is read a page at a time, and locks taken or
// released elsewhere between two reads shift its lines, so that a line can
// come twice or not at all. The descriptors' lock lines are each read whole,
// so they are the list (a lock reached through several descriptors of one
// process, dup or a file opened twice for a process-associated lock, listed
// once); /proc/locks only adds the locks of processes whose descriptors we
// may not look into, each once (so two such processes' equal OFD read locks
// show as one).
std::vector<HeldLock> LocksOnFile(dev_t device, ino_t inode) {
  std::optional<Reading> own;
  Reading& reading = CurrentReading(own);
  std::vector<HeldLock> held;
  for (const auto& seen : reading.through_descriptors) {
    // Named, not bound: a lambda may not capture a structured binding before clang 16.
    const FileLock& line = seen.first;
    const std::int64_t pid = seen.second;
    if (!line.On(device, inode)) continue;
    const auto same = [&](const HeldLock& entry) {
      return SameLock(entry.lock, line.lock) && entry.holder.pid == pid;
    };
    if (std::none_of(held.begin(), held.end(), same)) held.push_back({line.lock, {pid, {}}});
  }
  const std::size_t seen_through_descriptors = held.size();
  for (const FileLock& line : reading.table) {
    if (!line.On(device, inode)) continue;
    const std::int64_t owner = line.lock.pid > 0 ? line.lock.pid : 0;  // an OFD lock's holder is unknown here
    bool known = false;
    for (std::size_t i = 0; i < held.size() && !known; ++i)
      known =
          SameLock(held[i].lock, line.lock) && (i < seen_through_descriptors || held[i].holder.pid == owner);
    if (!known) held.push_back({line.lock, {owner, {}}});
  }
  for (HeldLock& entry : held) {
    if (entry.holder.pid > 0) entry.holder.command = CommandIn(reading, entry.holder.pid);
  }
  return held;
}

}  // namespace platform::internal

namespace platform {

LockTableSnapshot::LockTableSnapshot() { ++internal::g_snapshots; }

LockTableSnapshot::~LockTableSnapshot() {
  if (--internal::g_snapshots == 0) internal::g_reading.reset();
}

}  // namespace platform
