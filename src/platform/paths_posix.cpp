// DOS paths on a POSIX host: drives mapped onto host directories, names
// matched without regard to case, the current drive and directory.
//
// Decisions beyond the interface's promises:
// - DOS_DRIVES entries that are not LETTER=/ABSOLUTE/DIR are ignored; a letter
//   named twice takes its last entry. A drive whose host directory does not
//   exist behaves as a missing drive.
// - "." and ".." are applied to the text of the path, as DOS does, before any
//   name is looked up; ".." at a drive's root stays there.
// - An empty path names no file (kFileNotFound).
// - Drive directories and host paths are compared after symbolic links are
//   resolved, so that the current directory (which the host reports resolved)
//   is found on a drive mapped through a link.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr char kDrivesVariable[] = "DOS_DRIVES";
constexpr int kDriveCount = 26;
constexpr int kDefaultDrive = 'C' - 'A';

// Each drive's host directory without a trailing '/' (so the host root is
// ""), or nothing for a drive that does not exist.
using DriveTable = std::array<std::optional<std::string>, kDriveCount>;

// A place on a drive: the drive and the names below its root.
struct Location {
  int drive = 0;
  std::vector<std::string> names;
};

bool IsAsciiLetter(char c) { return AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'Z'; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool IsUpperCase(const std::string& name) {
  for (char c : name) {
    if (AsciiUpper(c) != c) return false;
  }
  return true;
}

std::string WithoutTrailingSlashes(std::string directory) {
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  return directory;
}

// The host spelling of a directory kept without its trailing '/'.
std::string HostDirectory(const std::string& directory) { return directory.empty() ? "/" : directory; }

// ---- The drive table -------------------------------------------------------------

DriveTable ParseDrives(const char* value) {
  DriveTable drives;
  if (value == nullptr) {
    drives[kDefaultDrive] = "";
    return drives;
  }
  const std::string text = value;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (entry.size() >= 3 && IsAsciiLetter(entry[0]) && entry[1] == '=' && entry[2] == '/') {
      drives[AsciiUpper(entry[0]) - 'A'] = WithoutTrailingSlashes(entry.substr(2));
    }
    start = end + 1;
  }
  return drives;
}

// The drives as DOS_DRIVES names them now; parsed again only when its value
// changes.
const DriveTable& Drives() {
  static bool parsed = false;
  static std::optional<std::string> parsed_value;
  static DriveTable drives;
  const char* value = std::getenv(kDrivesVariable);
  const std::optional<std::string> current = value ? std::optional<std::string>(value) : std::nullopt;
  if (!parsed || current != parsed_value) {
    drives = ParseDrives(value);
    parsed_value = current;
    parsed = true;
  }
  return drives;
}

// ---- From host paths to drive locations --------------------------------------------

// `path` made absolute and free of ".", ".." and links where it exists.
std::string CanonicalHostPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return WithoutTrailingSlashes((error ? absolute.lexically_normal() : resolved).string());
}

bool IsUnder(const std::string& root, const std::string& path) {
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<std::string> SplitHostNames(const std::string& relative) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) names.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The drive whose directory is the longest prefix of the canonical host path.
Status LocateCanonicalPath(const DriveTable& drives, const std::string& path, Location* location) {
  int best = -1;
  std::string best_root;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!drives[drive]) continue;
    const std::string root = CanonicalHostPath(HostDirectory(*drives[drive]));
    if (IsUnder(root, path) && (best < 0 || root.size() > best_root.size())) {
      best = drive;
      best_root = root;
    }
  }
  if (best < 0) return Status::kPathNotFound;
  location->drive = best;
  location->names = SplitHostNames(path.substr(best_root.size()));
  return Status::kOk;
}

Status LocateHostPath(const DriveTable& drives, const std::string& host_path, Location* location) {
  return LocateCanonicalPath(drives, CanonicalHostPath(host_path), location);
}

// The host reports its current directory resolved already.
Status CurrentLocation(const DriveTable& drives, Location* location) {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return Status::kFailed;
  return LocateCanonicalPath(drives, WithoutTrailingSlashes(current.string()), location);
}

std::string RenderDos(const Location& location) {
  std::string text = {static_cast<char>('A' + location.drive), ':', '\\'};
  for (std::size_t i = 0; i < location.names.size(); ++i) {
    if (i > 0) text += '\\';
    text += location.names[i];
  }
  return text;
}

// ---- From DOS paths to host paths ----------------------------------------------------

// Applies the components of `rest` to `names`, as DOS does: "." stays, ".."
// climbs but never above the root, repeated separators count once.
void ApplyComponents(const char* rest, std::vector<std::string>* names) {
  while (*rest != '\0') {
    const char* end = rest;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    const std::string name(rest, end);
    if (name == "..") {
      if (!names->empty()) names->pop_back();
    } else if (!name.empty() && name != ".") {
      names->push_back(name);
    }
    rest = *end != '\0' ? end + 1 : end;
  }
}

// Among entries that equal `name` but for case: the upper-case one, else the
// first in byte order.
bool PreferredOf(const std::string& candidate, const std::string& chosen) {
  if (chosen.empty()) return true;
  if (IsUpperCase(candidate) != IsUpperCase(chosen)) return IsUpperCase(candidate);
  return candidate < chosen;
}

// What a name of a path turned out to be on the host.
enum class Entry { kMissing, kDirectory, kOther };

Entry EntryAt(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return Entry::kMissing;
  return S_ISDIR(info.st_mode) ? Entry::kDirectory : Entry::kOther;
}

// The host's name of the entry of `directory` that `name` means: the exact
// spelling when it exists, else the preferred entry that matches ignoring
// case. `entry` tells what it is (kMissing when nothing matches).
std::string MatchName(const std::string& directory, const std::string& name, Entry* entry) {
  *entry = EntryAt(directory + "/" + name);
  if (*entry != Entry::kMissing) return name;
  DIR* listing = opendir(HostDirectory(directory).c_str());
  if (listing == nullptr) return name;
  std::string chosen;
  while (const struct dirent* found = readdir(listing)) {
    if (EqualIgnoringCase(name, found->d_name) && PreferredOf(found->d_name, chosen)) chosen = found->d_name;
  }
  closedir(listing);
  if (chosen.empty()) return name;
  *entry = EntryAt(directory + "/" + chosen);
  return chosen;
}

// The host path of `names` under a drive's directory. Every name but the last
// must be a directory; a missing last name keeps its spelling.
Status ResolveNames(const std::string& root, const std::vector<std::string>& names, std::string* host_path) {
  if (EntryAt(HostDirectory(root)) != Entry::kDirectory) return Status::kPathNotFound;
  std::string path = root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Entry entry;
    const std::string name = MatchName(path, names[i], &entry);
    path += '/';
    path += name;
    if (i + 1 < names.size() && entry != Entry::kDirectory) return Status::kPathNotFound;
  }
  *host_path = HostDirectory(path);
  return Status::kOk;
}

}  // namespace

Status HostPath(const char* dos_path, std::string* host_path) {
  if (dos_path == nullptr || *dos_path == '\0') return Status::kFileNotFound;
  const DriveTable& drives = Drives();
  const bool has_drive = IsAsciiLetter(dos_path[0]) && dos_path[1] == ':';
  const char* rest = has_drive ? dos_path + 2 : dos_path;
  const bool from_root = IsSeparator(*rest);
  Location here;
  const bool knows_here = (!has_drive || !from_root) && CurrentLocation(drives, &here) == Status::kOk;
  if (!has_drive && !knows_here) return Status::kPathNotFound;
  const int drive = has_drive ? AsciiUpper(dos_path[0]) - 'A' : here.drive;
  if (!drives[drive]) return Status::kPathNotFound;
  std::vector<std::string> names;
  if (!from_root && knows_here && here.drive == drive) names = here.names;
  ApplyComponents(rest, &names);
  return ResolveNames(*drives[drive], names, host_path);
}

bool Exists(const char* dos_path) {
  std::string host_path;
  return HostPath(dos_path, &host_path) == Status::kOk && access(host_path.c_str(), F_OK) == 0;
}

Status DosPath(const std::string& host_path, std::string* dos_path) {
  Location location;
  const Status status = LocateHostPath(Drives(), host_path, &location);
  if (status == Status::kOk) *dos_path = RenderDos(location);
  return status;
}

Status CurrentDirectory(char* buffer, std::size_t size) {
  Location here;
  const Status status = CurrentLocation(Drives(), &here);
  if (status != Status::kOk) return status;
  const std::string text = RenderDos(here);
  if (buffer == nullptr || text.size() + 1 > size) return Status::kFailed;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return Status::kOk;
}

}  // namespace platform
