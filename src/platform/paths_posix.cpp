// DOS paths on a POSIX host: drives mapped onto host directories, names
// matched without regard to case, the current drive and directory.
//
// Decisions beyond the interface's promises:
// - DOS_DRIVES entries that are not LETTER=/ABSOLUTE/DIR, once the white space
//   around them is dropped, are ignored; a letter named twice takes its last
//   entry. A drive whose host directory does not exist behaves as a missing
//   drive.
// - "." and ".." are applied to the text of the path, as DOS does, before any
//   name is looked up; ".." at a drive's root stays there.
// - An empty path names no file (kFileNotFound).
// - Drive directories and host paths are compared after symbolic links are
//   resolved, so that the current directory (which the host reports resolved)
//   is found on a drive mapped through a link. A drive's directory is resolved
//   once, when DOS_DRIVES is read.
// - The renderings remembered for the current-directory rule are the last
//   kRememberedRenderings made, and are forgotten when DOS_DRIVES changes.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path_text.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/stream_host.h"

namespace platform {

namespace {

using internal::DosText;
using internal::IsAsciiLetter;
using internal::IsSeparator;
using internal::kDriveCount;
using internal::Location;

constexpr int kDefaultDrive = 'C' - 'A';
constexpr std::size_t kRememberedRenderings = 16;

// Each drive's host directory without a trailing '/' (so the host root is
// ""), or nothing for a drive that does not exist.
using DriveTable = std::array<std::optional<std::string>, kDriveCount>;

// The drives, with each one's directory as resolved on the host.
struct Drives {
  DriveTable directories;
  DriveTable canonical;  // resolved on first need (see RootUnder)
  std::array<bool, kDriveCount> resolved{};
  // Locations this process rendered in DOS form, the latest first.
  std::vector<Location> rendered;
};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::string WithoutTrailingSlashes(std::string directory) {
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  return directory;
}

// The host spelling of a directory kept without its trailing '/'.
std::string HostDirectory(const std::string& directory) { return directory.empty() ? "/" : directory; }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// ---- The drive table -------------------------------------------------------------

// The HOSTDIR of a DOS_DRIVES entry that names a drive: an absolute path.
bool IsDriveDirectory(const std::string& directory) { return !directory.empty() && directory[0] == '/'; }

DriveTable ParseDrives(const char* value) {
  DriveTable drives;
  if (value == nullptr) {
    drives[kDefaultDrive] = "";
    return drives;
  }
  for (const internal::DriveEntry& entry : internal::DriveEntries(value)) {
    if (IsDriveDirectory(entry.directory)) drives[entry.drive] = WithoutTrailingSlashes(entry.directory);
  }
  return drives;
}

std::string CanonicalHostPath(const std::string& path);
std::string HostDirectory(const std::string& directory);

// The drives as DOS_DRIVES names them now; parsed again only when its value
// changes.
Drives& CurrentDrives() {
  static bool parsed = false;
  static std::optional<std::string> parsed_value;
  static Drives drives;
  const char* value = internal::DriveMappingText();
  // Compared in place: the table is asked for on every open.
  const bool same = parsed && (value == nullptr ? !parsed_value.has_value()
                                                : parsed_value.has_value() && *parsed_value == value);
  if (!same) {
    drives.directories = ParseDrives(value);
    for (int drive = 0; drive < kDriveCount; ++drive) {
      drives.canonical[drive].reset();
      drives.resolved[drive] = false;
    }
    drives.rendered.clear();
    parsed_value = value ? std::optional<std::string>(value) : std::nullopt;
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

// The drive's directory resolved, when the canonical `path` is under it;
// null otherwise. A spelling that is a prefix of a canonical path is
// resolved already (it has no ".", ".." or "//", and each of its names is
// the very entry the path went through, none a link), so only a drive that
// is not found so is resolved, once.
const std::string* RootUnder(Drives& drives, int drive, const std::string& path) {
  if (!drives.directories[drive]) return nullptr;
  const std::string& spelled = *drives.directories[drive];
  if (!drives.resolved[drive] && IsUnder(spelled, path)) return &spelled;
  if (!drives.resolved[drive]) {
    drives.canonical[drive] = CanonicalHostPath(HostDirectory(spelled));
    drives.resolved[drive] = true;
  }
  return IsUnder(*drives.canonical[drive], path) ? &*drives.canonical[drive] : nullptr;
}

// The drive whose directory is the longest prefix of the canonical host path.
Status LocateCanonicalPath(Drives& drives, const std::string& path, Location* location) {
  int best = -1;
  std::size_t best_size = 0;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    const std::string* under = RootUnder(drives, drive, path);
    if (under == nullptr) continue;
    if (best < 0 || under->size() > best_size) {
      best = drive;
      best_size = under->size();
    }
  }
  if (best < 0) return Status::kPathNotFound;
  location->drive = best;
  location->names = internal::SplitNames(path.substr(best_size), '/');
  return Status::kOk;
}

Status LocateHostPath(Drives& drives, const std::string& host_path, Location* location) {
  return LocateCanonicalPath(drives, CanonicalHostPath(host_path), location);
}

// The host reports its current directory resolved already; it cannot report
// one that was removed while in use.
Status CurrentLocation(Drives& drives, Location* location) {
  char* current = getcwd(nullptr, 0);
  if (current == nullptr) return errno == ENOENT ? Status::kFileNotFound : Status::kAccessDenied;
  std::string path = current;
  std::free(current);
  return LocateCanonicalPath(drives, WithoutTrailingSlashes(std::move(path)), location);
}

// Renders a location in DOS form and remembers it for the current-directory
// rule.
std::string RenderDos(Drives& drives, const Location& location) {
  drives.rendered.insert(drives.rendered.begin(), location);
  if (drives.rendered.size() > kRememberedRenderings) drives.rendered.pop_back();
  return DosText(location);
}

// ---- From DOS paths to host paths ----------------------------------------------------

// What a name of a path turned out to be on the host.
enum class Entry { kMissing, kDirectory, kOther, kAmbiguous };

Entry EntryAt(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return Entry::kMissing;
  return S_ISDIR(info.st_mode) ? Entry::kDirectory : Entry::kOther;
}

// Appends to the directory `*path` (kept without its trailing '/') a '/'
// and the host's name of the entry that `name` means: the exact spelling
// when it exists, else the one entry that matches ignoring case, else `name`
// itself. Returns what the entry is: kMissing when nothing matches,
// kAmbiguous (after a line on standard error, unless `quiet`) when several
// do. A directory that cannot be listed matches nothing; `listing_error`,
// when given, gets its errno (0 when it was listed or not needed). The path
// grows in place: every open asks for one.
Entry AppendMatch(std::string* path, std::string_view name, bool quiet = false,
                  int* listing_error = nullptr) {
  if (listing_error != nullptr) *listing_error = 0;
  const std::size_t directory_size = path->size();
  path->push_back('/');
  path->append(name);
  const Entry exact = EntryAt(*path);
  if (exact != Entry::kMissing) return exact;
  path->resize(directory_size);
  const std::string directory = HostDirectory(*path);
  path->push_back('/');
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    if (listing_error != nullptr) *listing_error = errno;
    path->append(name);
    return Entry::kMissing;
  }
  std::vector<std::string> matches;
  while (const struct dirent* found = readdir(listing)) {
    if (EqualIgnoringCase(name, found->d_name)) matches.push_back(found->d_name);
  }
  closedir(listing);
  if (matches.size() != 1) {
    path->append(name);
    if (matches.empty()) return Entry::kMissing;
    if (!quiet)
      internal::Complain(directory + " holds " + JoinNames(matches) +
                         ", which differ only in case: " + std::string(name) + " names none of them");
    return Entry::kAmbiguous;
  }
  path->append(matches.front());
  return EntryAt(*path);
}

// The host path of a spelled path (SpellPath) whose first `known` names
// after the drive's directory (the first `root` characters) are host names
// already: every other name matched on the host. Every name but the last
// must be a directory; a missing last name keeps its spelling.
Status ResolveSpelled(const std::string& spelled, std::size_t root, std::size_t known,
                      std::string* host_path) {
  std::size_t at = root;  // where the '/' before the next name is
  for (std::size_t i = 0; i < known; ++i) at = spelled.find('/', at + 1);
  std::string path = spelled.substr(0, at);
  if (EntryAt(HostDirectory(path)) != Entry::kDirectory) return Status::kPathNotFound;
  while (at < spelled.size()) {
    const std::size_t next = std::min(spelled.find('/', at + 1), spelled.size());
    const Entry entry = AppendMatch(&path, std::string_view(spelled).substr(at + 1, next - at - 1));
    if (entry == Entry::kAmbiguous) return Status::kAccessDenied;
    if (next < spelled.size() && entry != Entry::kDirectory) return Status::kPathNotFound;
    at = next;
  }
  *host_path = HostDirectory(path);
  return Status::kOk;
}

// Appends the components of `rest` to `path`, whose first `root`
// characters are its drive's directory, as DOS applies them: "." stays,
// ".." climbs but never above the root, repeated separators count once.
void AppendComponents(const char* rest, std::size_t root, std::string* path) {
  while (*rest != '\0') {
    const char* end = rest;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    const std::string_view name(rest, static_cast<std::size_t>(end - rest));
    if (name == "..") {
      if (path->size() > root) path->resize(path->rfind('/'));
    } else if (!name.empty() && name != ".") {
      path->push_back('/');
      path->append(name);
    }
    rest = *end != '\0' ? end + 1 : end;
  }
}

// The directories of a spelled path that a remembered rendering gives in
// host form: the longest rendering on the same drive whose names begin the
// path's (after its first `root` characters), in any case, lends them its
// spelling. Returns how many it replaced; the last name of the path is
// always left to be matched.
std::size_t ApplyRenderings(const Drives& drives, int drive, std::size_t root, std::string* path) {
  const Location* best = nullptr;
  std::size_t best_count = 0;
  for (const Location& rendered : drives.rendered) {
    if (rendered.drive != drive) continue;
    std::size_t count = 0;
    for (std::size_t at = root; count < rendered.names.size(); ++count) {
      const std::size_t next = path->find('/', at + 1);
      if (next == std::string::npos ||
          !EqualIgnoringCase(rendered.names[count], std::string_view(*path).substr(at + 1, next - at - 1)))
        break;
      at = next;
    }
    if (count > best_count) {
      best = &rendered;
      best_count = count;
    }
  }
  // Equal ignoring case, so of the same length: each is written in place.
  std::size_t at = root + 1;
  for (std::size_t i = 0; i < best_count; ++i) {
    path->replace(at, best->names[i].size(), best->names[i]);
    at += best->names[i].size() + 1;
  }
  return best_count;
}

// The host path a DOS path spells under its drive's directory (its first
// `*root` characters, kept without the trailing '/'), each name as given
// but the directories a remembered rendering gives; `known` gets how many
// names that rendering gave. Made straight from the text: every open asks
// for one.
Status SpellPath(Drives& drives, const char* dos_path, std::string* path, std::size_t* root,
                 std::size_t* known) {
  if (dos_path == nullptr || *dos_path == '\0') return Status::kFileNotFound;
  const bool has_drive = IsAsciiLetter(dos_path[0]) && dos_path[1] == ':';
  const char* rest = has_drive ? dos_path + 2 : dos_path;
  const bool from_root = IsSeparator(*rest);
  Location here;
  const bool knows_here = (!has_drive || !from_root) && CurrentLocation(drives, &here) == Status::kOk;
  if (!has_drive && !knows_here) return Status::kPathNotFound;
  const int drive = has_drive ? AsciiUpper(dos_path[0]) - 'A' : here.drive;
  if (!drives.directories[drive]) return Status::kPathNotFound;
  const std::string& directory = *drives.directories[drive];
  *root = directory.size();
  path->clear();
  path->reserve(directory.size() + 1 + std::strlen(rest));
  path->append(directory);
  if (!from_root && knows_here && here.drive == drive) {
    for (const std::string& name : here.names) {
      path->push_back('/');
      path->append(name);
    }
  }
  AppendComponents(rest, *root, path);
  *known = ApplyRenderings(drives, drive, *root, path);
  return Status::kOk;
}

// The drive of a DOS path and its names below the drive's root, as given.
Status SplitDosPath(Drives& drives, const char* dos_path, int* drive, std::vector<std::string>* names) {
  return internal::SplitDosPath(
      dos_path, [&drives](Location* here) { return CurrentLocation(drives, here); },
      [&drives](int letter) { return drives.directories[letter].has_value(); }, drive, names);
}

// ---- Why a path cannot be used ------------------------------------------------------

constexpr char kEntryForm[] = "LETTER=/HOST/DIR";
constexpr char kEntryExample[] = "C=/srv/bbs;D=/other";

// What DOS_DRIVES makes of the drives, for a reason.
std::string DrivesText(const Drives& drives) {
  const char* value = internal::DriveMappingText();
  if (value == nullptr) return "DOS_DRIVES is not set, so C: is the host's root directory and the only drive";
  std::vector<std::string> named;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!drives.directories[drive]) continue;
    const std::string directory = HostDirectory(*drives.directories[drive]);
    const Entry entry = EntryAt(directory);
    named.push_back(std::string{static_cast<char>('A' + drive), ':', ' ', '('} + directory +
                    (entry == Entry::kDirectory ? ")"
                     : entry == Entry::kMissing ? ", which does not exist)"
                                                : ", which is not a directory)"));
  }
  return internal::DrivesText(named, internal::RefusedDriveEntries(value, IsDriveDirectory), kEntryForm,
                              kEntryExample);
}

// The hint for a path on drive C: while DOS_DRIVES is unset, where data
// written under DOS or an emulator usually lies elsewhere.
std::string UnsetDrivesHint(int drive) {
  if (drive != kDefaultDrive || internal::DriveMappingText() != nullptr) return "";
  return "; DOS_DRIVES is not set, so C: is the host's root directory (set DOS_DRIVES=C=HOSTDIR for the "
         "directory that was drive C:)";
}

std::string UserText() {
  const uid_t uid = geteuid();
  if (const struct passwd* user = getpwuid(uid)) return std::string("user ") + user->pw_name;
  return "uid " + std::to_string(uid);
}

// The errno of the effective user's access test of `path`, 0 when allowed.
int AccessError(const std::string& path, int mode) {
  return faccessat(AT_FDCWD, HostDirectory(path).c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// A reason for an access test's failure; empty when it passed or failed for
// a reason that is not a permission.
std::string AccessReason(const std::string& path, int mode, const char* doing) {
  const int error = AccessError(path, mode);
  if (error == EACCES || error == EPERM) return internal::PermissionDenied(HostDirectory(path), doing);
  if (error == EROFS) return HostDirectory(path) + " is on a read-only file system";
  return "";
}

PathTrouble Denied(std::string reason) { return {Status::kAccessDenied, std::move(reason)}; }

// Why `path`, a name that stat finds nothing at, can be neither opened nor
// created: a symbolic link whose target does not exist (a create never goes
// through a link). Empty otherwise.
std::string DanglingLinkReason(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return "";
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return "";
  return path + " is a symbolic link to " + target.string() +
         ", which does not exist: restore the file there, or in the link's place";
}

// The end of ExaminePath: the file itself, `path` on the host, whose last
// name `entry` tells what it is.
PathTrouble ExamineFile(const std::string& directory, const std::string& path, Entry entry, OpenMode mode) {
  if (entry == Entry::kMissing) {
    const std::string dangling = DanglingLinkReason(path);
    if (!dangling.empty()) return {Status::kPathNotFound, dangling};
    if (!internal::Creates(mode)) return {Status::kFileNotFound, ""};
    const std::string reason = AccessReason(directory, W_OK | X_OK, "create files in");
    return reason.empty() ? PathTrouble{Status::kFileNotFound, ""} : Denied(reason);
  }
  if (entry == Entry::kDirectory) return Denied(path + " is a directory");
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return Denied(path + " is not a regular file");
  const bool writes = mode != OpenMode::kRead;
  const std::string reason =
      AccessReason(path, writes ? R_OK | W_OK : R_OK, writes ? "read and write" : "read");
  return reason.empty() ? PathTrouble{} : Denied(reason);
}

}  // namespace

PathTrouble ExaminePath(const char* dos_path, OpenMode mode) {
  Drives& drives = CurrentDrives();
  int drive = 0;
  std::vector<std::string> names;
  const Status status = SplitDosPath(drives, dos_path, &drive, &names);
  if (status == Status::kFileNotFound) return {Status::kFileNotFound, ""};
  if (status != Status::kOk)
    return {Status::kPathNotFound, internal::NoDriveReason(dos_path, DrivesText(drives))};
  const std::vector<std::string> given = names;
  std::string spelled;
  std::size_t root_size = 0;
  std::size_t known = 0;
  SpellPath(drives, dos_path, &spelled, &root_size, &known);
  names = internal::SplitNames(spelled.substr(root_size), '/');
  std::string path = *drives.directories[drive];
  const Entry root = EntryAt(HostDirectory(path));
  if (root != Entry::kDirectory)
    return {Status::kPathNotFound,
            std::string("drive ") + static_cast<char>('A' + drive) + ": is " + HostDirectory(path) +
                (root == Entry::kMissing ? ", which does not exist" : ", which is not a directory")};
  Entry entry = Entry::kDirectory;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string search = AccessReason(path, X_OK, "enter");
    if (!search.empty()) return Denied(search);
    int listing_error = 0;
    const std::string directory = path;
    entry = AppendMatch(&path, names[i], /*quiet=*/true, &listing_error);
    // The host has said which names clash.
    if (entry == Entry::kAmbiguous) return Denied("");
    if (entry == Entry::kMissing && (listing_error == EACCES || listing_error == EPERM))
      return Denied("permission denied: " + UserText() + " cannot list " + HostDirectory(directory) +
                    ", so " + names[i] + " is found only spelled exactly so");
    if (i + 1 == names.size()) return ExamineFile(directory, path, entry, mode);
    if (entry != Entry::kDirectory) {
      const Location shown = {drive, std::vector<std::string>(given.begin(), given.begin() + i + 1)};
      return {Status::kPathNotFound,
              DosText(shown) + " is " + path +
                  (entry == Entry::kMissing ? ", which does not exist" : ", which is not a directory") +
                  UnsetDrivesHint(drive)};
    }
  }
  return Denied(HostDirectory(path) + " is a directory");
}

std::string WhyOnNoDrive(const std::string& host_path) {
  Drives& drives = CurrentDrives();
  std::error_code error;
  const std::string path = host_path == "." ? std::filesystem::current_path(error).string() : host_path;
  Location location;
  if (!error && LocateHostPath(drives, path, &location) == Status::kOk) return "";
  return (error ? std::string("the current directory") : CanonicalHostPath(path)) +
         " lies on no DOS drive: " + DrivesText(drives);
}

namespace internal {

std::string PermissionDenied(const std::string& path, const char* doing) {
  std::string text = "permission denied: " + UserText() + " cannot " + doing + " " + path;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return text;
  char bits[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit)
    if ((info.st_mode & (0400u >> bit)) == 0) bits[bit] = '-';
  const struct passwd* owner = getpwuid(info.st_uid);
  const struct group* group = getgrgid(info.st_gid);
  return text + " (" + bits + ", owner " + (owner ? owner->pw_name : std::to_string(info.st_uid)) +
         ", group " + (group ? group->gr_name : std::to_string(info.st_gid)) + ")";
}

void Complain(const std::string& line) {
  SayLine(LineKind::kTrouble, std::string(program_invocation_short_name) + ": " + line);
}

Status SpelledHostPath(const char* dos_path, std::string* host_path) {
  std::size_t root = 0;
  std::size_t known = 0;
  const Status status = SpellPath(CurrentDrives(), dos_path, host_path, &root, &known);
  if (status == Status::kOk && host_path->empty()) host_path->push_back('/');
  return status;
}

bool EntryPathIn(std::string_view directory, std::string_view name, std::string* path) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  path->clear();
  path->reserve(directory.size() + 1 + name.size());
  path->append(directory);
  return AppendMatch(path, name) != Entry::kAmbiguous;
}

}  // namespace internal

Status HostPath(const char* dos_path, std::string* host_path) {
  std::string spelled;
  std::size_t root = 0;
  std::size_t known = 0;
  const Status status = SpellPath(CurrentDrives(), dos_path, &spelled, &root, &known);
  return status != Status::kOk ? status : ResolveSpelled(spelled, root, known, host_path);
}

bool Exists(const char* dos_path) {
  std::string spelled;
  const bool spells = internal::SpelledHostPath(dos_path, &spelled) == Status::kOk;
  if (spells && access(spelled.c_str(), F_OK) == 0) return true;
  // The spelling was just found missing: only names matched in another case
  // are asked about again.
  std::string host_path;
  return HostPath(dos_path, &host_path) == Status::kOk && (!spells || host_path != spelled) &&
         access(host_path.c_str(), F_OK) == 0;
}

Status DosPath(const std::string& host_path, std::string* dos_path) {
  Drives& drives = CurrentDrives();
  Location location;
  const Status status = LocateHostPath(drives, host_path, &location);
  if (status == Status::kOk) *dos_path = RenderDos(drives, location);
  return status;
}

Status DosPathReaching(const std::string& host_path, std::string* dos_path) {
  Location location;
  const Status status = LocateHostPath(CurrentDrives(), host_path, &location);
  if (status != Status::kOk) return status;
  const std::string dos = DosText(location);
  std::string reached;
  if (HostPath(dos.c_str(), &reached) != Status::kOk ||
      CanonicalHostPath(reached) != CanonicalHostPath(host_path))
    return Status::kPathNotFound;
  *dos_path = dos;
  return Status::kOk;
}

Status CurrentDirectory(char* buffer, std::size_t size) {
  Drives& drives = CurrentDrives();
  Location here;
  const Status status = CurrentLocation(drives, &here);
  if (status != Status::kOk) return status;
  return internal::CopyText(RenderDos(drives, here), buffer, size);
}

}  // namespace platform
