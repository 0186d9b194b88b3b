// Whether a read under a lock sees every host's last write under it. A local
// file system does. A FUSE or network file system is not known to, but for
// GlusterFS set up without its client caches: its client caches data,
// lengths and names unless it is mounted with direct I/O and zero timeouts,
// its volume adds caching translators unless they are turned off, and a
// client that lost its link keeps a lock it no longer holds unless
// client.strict-locks is on. The client shows what it runs with in the
// .meta directory at the mount's root (cmdline; graphs/active/volfile, its
// translators; and each client translator's strict-locks as it stands), so
// a few reads tell, without looking at any other process.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

namespace {

constexpr long kFuseMagic = 0x65735546;
// Network and cluster file systems, as statfs names them: NFS, SMB, SMB2,
// CIFS, Ceph, 9P, AFS (two), Coda, OCFS2, GFS2, Lustre, OrangeFS, NCP.
constexpr long kNetworkMagics[] = {0x6969,     0x517B,     0xFE534D42, 0xFF534D42, 0x00C36400,
                                   0x01021997, 0x5346414F, 0x6B414653, 0x73757245, 0x7461636F,
                                   0x01161970, 0x0BD00BD0, 0x20030528, 0x564C};

// The options a coherent client is mounted with, as its command line shows them.
constexpr const char* kMountOptions[] = {"direct-io-mode=enable", "attribute-timeout=0", "entry-timeout=0",
                                         "negative-timeout=0"};
// The caching translators a coherent volume leaves out, and the volume
// option that turns each off.
constexpr struct {
  const char* type;
  const char* option;
} kCaches[] = {
    {"performance/quick-read", "performance.quick-read"},
    {"performance/md-cache", "performance.stat-prefetch"},
    {"performance/open-behind", "performance.open-behind"},
    {"performance/write-behind", "performance.write-behind"},
    {"performance/io-cache", "performance.io-cache"},
    {"performance/read-ahead", "performance.read-ahead"},
};

constexpr std::size_t kMostRead = 1 << 20;

// A small file of the host, whole up to kMostRead bytes; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = internal::RetryOnInterrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  text->clear();
  char buffer[16384];
  ssize_t got = 0;
  while (text->size() < kMostRead &&
         (got = internal::RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); })) > 0)
    text->append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return got >= 0;
}

// A field of mountinfo as it stands: the kernel writes a space, tab, line
// end, backslash or '#' in it as a backslash and three octal digits.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3';
    if (!octal) {
      text += field[i];
      continue;
    }
    text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return text;
}

struct Mount {
  std::string point;
  std::string type;
  std::string source;
};

// The mount of the device `device`, from /proc/self/mountinfo; the one that
// shows the file system's root where several do.
bool MountOf(dev_t device, Mount* found) {
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", &text)) return false;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::istringstream lines(text);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, number, root, point, options, word;
    if (!(fields >> id >> parent >> number >> root >> point >> options) || number != wanted) continue;
    while (fields >> word && word != "-") {
    }
    Mount mount;
    if (!(fields >> mount.type >> mount.source)) continue;
    mount.point = Unescaped(point);
    mount.source = Unescaped(mount.source);
    if (!any || root == "/") *found = mount;
    any = true;
    if (root == "/") break;
  }
  return any;
}

bool HasWord(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '"' || text[at - 1] == '\n';
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == '"' || text[end] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// The translators of a volfile, each as its name and type.
std::vector<std::pair<std::string, std::string>> Translators(const std::string& volfile) {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(volfile);
  std::string line, name;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "volume") name = second;
    if (first == "type") found.emplace_back(name, second);
  }
  return found;
}

// Whether every client translator of the mount at `point` runs with
// strict-locks on now: each shows its options as they stand, set since the
// graph was made or not, in a file of its own.
bool StrictLocks(const std::string& point, const std::string& volfile) {
  bool any = false;
  for (const auto& [name, type] : Translators(volfile)) {
    if (type != "protocol/client") continue;
    std::string value;
    if (!ReadSmallFile(point + "/.meta/graphs/active/" + name + "/options/strict-locks", &value) ||
        value.compare(0, 2, "on") != 0)
      return false;
    any = true;
  }
  return any;
}

}  // namespace

std::string internal::GlusterfsChanges(const std::string& command_line, const std::string& volfile,
                                       bool strict_locks, const std::string& volume) {
  std::string mount;
  for (const char* option : kMountOptions) {
    if (HasWord(command_line, std::string("--") + option)) continue;
    mount += (mount.empty() ? "" : ",") + std::string(option);
  }
  const auto translators = Translators(volfile);
  std::string changes = mount.empty() ? "" : "mount it with -o " + mount;
  const auto add = [&](const std::string& option, const char* value) {
    changes += (changes.empty() ? "" : "; ") + ("gluster volume set " + volume + " " + option + " " + value);
  };
  for (const auto& cache : kCaches)
    for (const auto& translator : translators)
      if (translator.second == cache.type) {
        add(cache.option, "off");
        break;
      }
  if (!strict_locks) add("client.strict-locks", "on");
  return changes;
}

bool LockedReadsCoherent(const char* dos_path, std::string* advice) {
  // The path as spelled first, which costs no call; its case only when missing.
  std::string host_path;
  struct statfs info;
  if (internal::SpelledHostPath(dos_path, &host_path) != Status::kOk ||
      statfs(host_path.c_str(), &info) != 0) {
    if (HostPath(dos_path, &host_path) != Status::kOk || statfs(host_path.c_str(), &info) != 0) return true;
  }
  bool remote = info.f_type == kFuseMagic;
  for (const long magic : kNetworkMagics) remote = remote || info.f_type == magic;
  if (!remote) return true;
  struct stat file;
  Mount mount;
  if (stat(host_path.c_str(), &file) != 0 || !MountOf(file.st_dev, &mount)) {
    *advice = host_path + " is on a FUSE or network file system that is not known to keep them coherent";
    return false;
  }
  const std::string where = mount.type + " " + mount.source + " at " + mount.point;
  if (mount.type != "fuse.glusterfs") {
    *advice = where + " is not known to keep them coherent";
    return false;
  }
  std::string command_line, volfile;
  if (!ReadSmallFile(mount.point + "/.meta/cmdline", &command_line) ||
      !ReadSmallFile(mount.point + "/.meta/graphs/active/volfile", &volfile)) {
    *advice = where + ": its settings cannot be read from " + mount.point + "/.meta";
    return false;
  }
  const std::size_t colon = mount.source.find(":/");
  const std::string volume = colon == std::string::npos ? mount.source : mount.source.substr(colon + 2);
  const std::string changes =
      internal::GlusterfsChanges(command_line, volfile, StrictLocks(mount.point, volfile), volume);
  if (changes.empty()) return true;
  *advice = where + ": " + changes;
  return false;
}

}  // namespace platform
