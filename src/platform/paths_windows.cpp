// DOS paths on a Windows host, where they are native: drive letters, '\',
// names matched without regard to case by the file system itself.
//
// With DOS_DRIVES unset every drive is the host's drive of the same letter,
// so a DOS path names the file Windows finds under it. Set, DOS_DRIVES maps
// drives onto host directories as SUBST does: LETTER=HOSTDIR entries
// separated by ';', HOSTDIR an absolute Windows path (C:\BBS, \\server\share),
// and only the drives it names exist.
//
// Decisions beyond the interface's promises, as on POSIX hosts: entries that
// are not LETTER=ABSOLUTE-DIR, once the white space around them is dropped,
// are ignored and a letter named twice takes its last entry; "." and ".." are applied to the text of the path
// before any name is looked up, and ".." at a drive's root stays there; an empty path names no file
// (kFileNotFound).

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path_text.h"
#include "platform/platform.h"
#include "platform/stream_host.h"
#include "platform/windows_internal.h"

namespace platform {

namespace {

using internal::ApplyComponents;
using internal::DosText;
using internal::IsAsciiLetter;
using internal::IsSeparator;
using internal::kDriveCount;
using internal::Location;

// Each drive's host directory without a trailing separator ("D:" for a drive
// of its own letter), or nothing for a drive that does not exist.
using DriveTable = std::array<std::optional<std::string>, kDriveCount>;

std::string WithoutTrailingSeparators(std::string directory) {
  while (!directory.empty() && IsSeparator(directory.back())) directory.pop_back();
  return directory;
}

// "X:\..." or "\\server\share...".
bool IsAbsoluteHostPath(const std::string& path) {
  const bool on_drive = path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]);
  const bool on_share = path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]);
  return on_drive || on_share;
}

// The full Windows form of a host path, with '\' only and no trailing one.
std::string FullHostPath(const std::string& path) {
  char full[MAX_PATH + 1];
  const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return WithoutTrailingSeparators(length == 0 || length > MAX_PATH ? path : std::string(full, length));
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- The drive table -------------------------------------------------------------

DriveTable ParseDrives(const char* value) {
  DriveTable drives;
  if (value == nullptr) {
    for (int drive = 0; drive < kDriveCount; ++drive)
      drives[drive] = std::string{static_cast<char>('A' + drive), ':'};
    return drives;
  }
  for (const internal::DriveEntry& entry : internal::DriveEntries(value)) {
    if (IsAbsoluteHostPath(entry.directory)) drives[entry.drive] = FullHostPath(entry.directory);
  }
  return drives;
}

// The drives as DOS_DRIVES names them now; parsed again only when its value
// changes.
const DriveTable& Drives() {
  static bool parsed = false;
  static std::optional<std::string> parsed_value;
  static DriveTable drives;
  const char* value = internal::DriveMappingText();
  const std::optional<std::string> current = value ? std::optional<std::string>(value) : std::nullopt;
  if (!parsed || current != parsed_value) {
    drives = ParseDrives(value);
    parsed_value = current;
    parsed = true;
  }
  return drives;
}

// ---- From host paths to drive locations --------------------------------------------

bool IsUnder(const std::string& root, const std::string& path) {
  return path.size() >= root.size() && EqualIgnoringCase(path.substr(0, root.size()), root) &&
         (path.size() == root.size() || IsSeparator(path[root.size()]));
}

// The drive whose directory is the longest prefix of the full host path.
Status LocateFullPath(const DriveTable& drives, const std::string& path, Location* location) {
  int best = -1;
  std::size_t best_size = 0;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!drives[drive]) continue;
    const std::string& root = *drives[drive];
    if (IsUnder(root, path) && (best < 0 || root.size() > best_size)) {
      best = drive;
      best_size = root.size();
    }
  }
  if (best < 0) return Status::kPathNotFound;
  location->drive = best;
  location->names = internal::SplitNames(path.substr(best_size), '\\');
  return Status::kOk;
}

// The names as the file system stores them, where the path exists.
std::string StoredSpelling(const std::string& path) {
  char stored[MAX_PATH + 1];
  const DWORD length = GetLongPathNameA(path.c_str(), stored, sizeof stored);
  return length == 0 || length > MAX_PATH ? path : std::string(stored, length);
}

Status LocateHostPath(const DriveTable& drives, const std::string& host_path, Location* location) {
  return LocateFullPath(drives, WithoutTrailingSeparators(StoredSpelling(FullHostPath(host_path))), location);
}

Status CurrentLocation(const DriveTable& drives, Location* location) {
  char current[MAX_PATH + 1];
  const DWORD length = GetCurrentDirectoryA(sizeof current, current);
  if (length == 0) return Status::kAccessDenied;
  if (length > MAX_PATH) return Status::kFailed;
  return LocateHostPath(drives, std::string(current, length), location);
}

// ---- From DOS paths to host paths ----------------------------------------------------

// The host path of `names` under a drive's directory. Every name but the last
// must be a directory.
Status ResolveNames(const std::string& root, const std::vector<std::string>& names, std::string* host_path) {
  std::string path = root;
  if (!IsDirectory(path + '\\')) return Status::kPathNotFound;
  for (std::size_t i = 0; i < names.size(); ++i) {
    path += '\\';
    path += names[i];
    if (i + 1 < names.size() && !IsDirectory(path)) return Status::kPathNotFound;
  }
  *host_path = names.empty() ? path + '\\' : path;
  return Status::kOk;
}

// The drive of a DOS path and its names below the drive's root, as given.
Status SplitDosPath(const DriveTable& drives, const char* dos_path, int* drive,
                    std::vector<std::string>* names) {
  return internal::SplitDosPath(
      dos_path, [&drives](Location* here) { return CurrentLocation(drives, here); },
      [&drives](int letter) { return drives[letter].has_value(); }, drive, names);
}

// ---- Why a path cannot be used ------------------------------------------------------

constexpr char kEntryForm[] = "LETTER=X:\\HOST\\DIR";
constexpr char kEntryExample[] = "C=D:\\BBS;E=\\\\server\\share";

std::string DrivesText(const DriveTable& drives) {
  const char* value = internal::DriveMappingText();
  if (value == nullptr) return "DOS_DRIVES is not set, so each drive is the Windows drive of its letter";
  std::vector<std::string> named;
  for (int drive = 0; drive < kDriveCount; ++drive) {
    if (!drives[drive]) continue;
    named.push_back(std::string{static_cast<char>('A' + drive), ':', ' ', '('} + *drives[drive] +
                    (IsDirectory(*drives[drive] + '\\') ? ")" : ", which does not exist)"));
  }
  return internal::DrivesText(named, internal::RefusedDriveEntries(value, IsAbsoluteHostPath), kEntryForm,
                              kEntryExample);
}

PathTrouble Denied(std::string reason) { return {Status::kAccessDenied, std::move(reason)}; }

// The file itself, `path` on the host.
PathTrouble ExamineFile(const std::string& path, OpenMode mode) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return Denied("access denied: " + path);
    return {Status::kFileNotFound, ""};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Denied(path + " is a directory");
  const bool writes = mode != OpenMode::kRead;
  if (writes && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return Denied(path + " is read-only");
  const HANDLE handle =
      CreateFileA(path.c_str(), writes ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return {};
  }
  if (GetLastError() == ERROR_ACCESS_DENIED)
    return Denied(std::string("access denied: this user cannot ") + (writes ? "read and write " : "read ") +
                  path);
  return {};
}

}  // namespace

Status HostPath(const char* dos_path, std::string* host_path) {
  const DriveTable& drives = Drives();
  int drive = 0;
  std::vector<std::string> names;
  const Status status = SplitDosPath(drives, dos_path, &drive, &names);
  return status != Status::kOk ? status : ResolveNames(*drives[drive], names, host_path);
}

PathTrouble ExaminePath(const char* dos_path, OpenMode mode) {
  const DriveTable& drives = Drives();
  int drive = 0;
  std::vector<std::string> names;
  const Status status = SplitDosPath(drives, dos_path, &drive, &names);
  if (status == Status::kFileNotFound) return {Status::kFileNotFound, ""};
  if (status != Status::kOk)
    return {Status::kPathNotFound, internal::NoDriveReason(dos_path, DrivesText(drives))};
  std::string path = *drives[drive];
  if (!IsDirectory(path + '\\')) {
    const std::string drive_text = std::string("drive ") + static_cast<char>('A' + drive) + ":";
    if (internal::DriveMappingText() == nullptr)
      return {Status::kPathNotFound, drive_text + " does not exist"};
    return {Status::kPathNotFound, drive_text + " is " + path + ", which does not exist"};
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    path += '\\';
    path += names[i];
    if (i + 1 == names.size()) return ExamineFile(path, mode);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_ACCESS_DENIED)
      return Denied("access denied: " + path);
    const Location shown = {drive, std::vector<std::string>(names.begin(), names.begin() + i + 1)};
    return {Status::kPathNotFound,
            DosText(shown) + " is " + path +
                (attributes == INVALID_FILE_ATTRIBUTES ? ", which does not exist"
                                                       : ", which is not a directory")};
  }
  return Denied(path + " is a directory");
}

std::string WhyOnNoDrive(const std::string& host_path) {
  const DriveTable& drives = Drives();
  std::string path = host_path;
  if (host_path == ".") {
    char current[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryA(sizeof current, current);
    if (length == 0 || length > MAX_PATH)
      return "the current directory lies on no DOS drive: " + DrivesText(drives);
    path.assign(current, length);
  }
  Location location;
  if (LocateHostPath(drives, path, &location) == Status::kOk) return "";
  return FullHostPath(path) + " lies on no DOS drive: " + DrivesText(drives);
}

bool Exists(const char* dos_path) {
  std::string host_path;
  return HostPath(dos_path, &host_path) == Status::kOk &&
         GetFileAttributesA(host_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status DosPath(const std::string& host_path, std::string* dos_path) {
  Location location;
  const Status status = LocateHostPath(Drives(), host_path, &location);
  if (status == Status::kOk) *dos_path = DosText(location);
  return status;
}

// The host matches names without case: a DOS path leads back to its host
// path, and nothing is remembered here.
Status DosPathReaching(const std::string& host_path, std::string* dos_path) {
  return DosPath(host_path, dos_path);
}

Status CurrentDirectory(char* buffer, std::size_t size) {
  Location here;
  const Status status = CurrentLocation(Drives(), &here);
  if (status != Status::kOk) return status;
  return internal::CopyText(DosText(here), buffer, size);
}

void internal::Complain(const std::string& line) {
  char module[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
  std::string program(module, length < sizeof module ? length : 0);
  program = program.substr(program.find_last_of("\\/") + 1);
  program = program.substr(0, program.rfind('.'));
  SayLine(LineKind::kTrouble, program + ": " + line);
}

}  // namespace platform
