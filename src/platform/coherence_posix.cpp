// Whether a read under a lock sees every host's last write under it, on the
// file systems known to break that as mounted: GlusterFS over FUSE, whose
// client caches data, lengths and names unless it is mounted with direct I/O
// and zero timeouts, and whose volume keeps caches of its own (and lets a
// client that lost its link keep a lock it no longer holds) unless they are
// turned off. The mount options are read from the client process's command
// line, the volume's from glusterd's files where this host has them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace platform {

namespace {

constexpr long kFuseMagic = 0x65735546;

// The options a coherent client is mounted with, as its command line shows them.
constexpr const char* kMountOptions[] = {"--direct-io-mode=enable", "--attribute-timeout=0",
                                         "--entry-timeout=0", "--negative-timeout=0"};
constexpr const char* kMountAdvice =
    "direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0";
// The volume options a coherent volume has, as glusterd's info file lists them.
constexpr const char* kVolumeOptions[] = {"performance.quick-read=off",  "performance.stat-prefetch=off",
                                          "performance.open-behind=off", "performance.write-behind=off",
                                          "performance.io-cache=off",    "performance.read-ahead=off",
                                          "client.strict-locks=on"};

struct Mount {
  std::string point;
  std::string type;
  std::string source;
};

// The mount that holds `path` (already resolved), from /proc/self/mountinfo.
bool MountOf(const std::string& path, Mount* found) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::size_t best = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    while (fields >> word && word != "-") {
    }
    Mount mount;
    mount.point = point;
    if (!(fields >> mount.type >> mount.source)) continue;
    const bool inside = path == point || point == "/" ||
                        (path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
    if (inside && point.size() >= best) {
      best = point.size();
      *found = mount;
    }
  }
  return best > 0;
}

// The command line of the GlusterFS client serving `point`, or empty when
// none can be read.
std::vector<std::string> ClientCommandLine(const std::string& point) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  std::vector<std::string> found;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) words.push_back(word);
    if (words.size() < 2 || words.back() != point) continue;
    const std::string& program = words.front();
    if (program.size() < 9 || program.compare(program.size() - 9, 9, "glusterfs") != 0) continue;
    found = words;
    break;
  }
  closedir(proc);
  return found;
}

// The volume's options from glusterd's info file, when this host keeps it.
bool VolumeOptions(const std::string& volume, std::vector<std::string>* options) {
  std::ifstream in("/var/lib/glusterd/vols/" + volume + "/info");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) options->push_back(line);
  return true;
}

bool Has(const std::vector<std::string>& words, const char* word) {
  for (const std::string& w : words)
    if (w == word) return true;
  return false;
}

}  // namespace

bool LockedReadsCoherent(const char* dos_path, std::string* advice) {
  // The path as spelled first, which costs no call; its case only when missing.
  std::string host_path;
  struct statfs info;
  if (internal::SpelledHostPath(dos_path, &host_path) != Status::kOk ||
      statfs(host_path.c_str(), &info) != 0) {
    if (HostPath(dos_path, &host_path) != Status::kOk || statfs(host_path.c_str(), &info) != 0) return true;
  }
  if (info.f_type != kFuseMagic) return true;
  char resolved[PATH_MAX];
  if (realpath(host_path.c_str(), resolved) == nullptr) return true;
  Mount mount;
  if (!MountOf(resolved, &mount) || mount.type != "fuse.glusterfs") return true;
  std::string missing;
  const std::vector<std::string> client = ClientCommandLine(mount.point);
  bool mount_ok = !client.empty();
  for (const char* option : kMountOptions) mount_ok = mount_ok && Has(client, option);
  if (!client.empty() && !mount_ok) missing = std::string("mount it with ") + kMountAdvice;
  const std::size_t colon = mount.source.find(":/");
  std::vector<std::string> options;
  if (colon != std::string::npos && VolumeOptions(mount.source.substr(colon + 2), &options)) {
    std::string off;
    for (const char* option : kVolumeOptions) {
      if (Has(options, option)) continue;
      if (!off.empty()) off += " ";
      off += option;
    }
    if (!off.empty()) missing += (missing.empty() ? "" : "; ") + std::string("set the volume's ") + off;
  }
  if (missing.empty()) return true;
  *advice = "GlusterFS " + mount.source + " at " + mount.point + ": " + missing;
  return false;
}

}  // namespace platform
