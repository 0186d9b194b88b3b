/*
 * Turns DOS paths and the DOS_DRIVES value into parts that can be worked on, and builds the texts
 * that report them. A path goes through SplitDosPath, which settles the drive, starts from the
 * current directory's names where the path is relative, and lets ApplyComponents edit that list.
 * The drive list goes through one shared splitter, so the accepted and the refused entries are cut
 * and trimmed alike. No state is kept between calls, and the disk is reached only through the
 * callbacks handed in.
 */
#include "platform/dos_path_text.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/ascii.h"

namespace platform::internal {

namespace {

// Text that is all white space leaves begin equal to end and gives an empty string.
std::string Trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && AsciiSpace(text[begin])) ++begin;
  while (end > begin && AsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

bool IsAsciiLetter(char c) { return AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'Z'; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Names already in the list act as the starting directory: with {BBS, DATA} in it, "..\LOG" pops
// DATA and leaves {BBS, LOG}.
void ApplyComponents(const char* rest, std::vector<std::string>* names) {
  // Room for every name at once: a path is split on every open.
  names->reserve(names->size() + 1 +
                 static_cast<std::size_t>(std::count_if(rest, rest + std::strlen(rest), IsSeparator)));
  while (*rest != '\0') {
    const char* end = rest;
    while (*end != '\0' && !IsSeparator(*end)) ++end;
    const std::string_view name(rest, static_cast<std::size_t>(end - rest));
    if (name == "..") {
      if (!names->empty()) names->pop_back();
    } else if (!name.empty() && name != ".") {
      names->emplace_back(name);
    }
    // Stepping past the terminator would read beyond the string, so the last component stops on
    // it.
    rest = *end != '\0' ? end + 1 : end;
  }
}

// Unlike ApplyComponents, this keeps "." and ".." as ordinary names.
std::vector<std::string> SplitNames(const std::string& relative, char separator) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find(separator, start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) names.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// A root keeps its backslash: drive 2 without names gives "C:\", and with {BBS, DATA}
// "C:\BBS\DATA".
std::string DosText(const Location& location) {
  std::string text = {static_cast<char>('A' + location.drive), ':', '\\'};
  for (std::size_t i = 0; i < location.names.size(); ++i) {
    if (i > 0) text += '\\';
    text += location.names[i];
  }
  return text;
}

namespace {

// Calls `take` with each entry of a DOS_DRIVES value, trimmed, and whether
// it has the LETTER= form.
template <typename Take>
void ForEachEntry(const std::string& value, Take take) {
  std::size_t start = 0;
  // Equality is let in so that an empty value, or the end after a final ';', still yields one
  // empty entry; the callers drop it.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string entry = Trimmed(value.substr(start, end - start));
    const char letter = AsciiUpper(entry.empty() ? '\0' : entry[0]);
    take(entry, entry.size() >= 2 && letter >= 'A' && letter <= 'Z' && entry[1] == '=');
    start = end + 1;
  }
}

}  // namespace

std::vector<DriveEntry> DriveEntries(const std::string& value) {
  std::vector<DriveEntry> entries;
  ForEachEntry(value, [&](const std::string& entry, bool well_formed) {
    if (well_formed) entries.push_back({AsciiUpper(entry[0]) - 'A', entry.substr(2)});
  });
  return entries;
}

std::vector<std::string> RefusedDriveEntries(const std::string& value, bool (*valid)(const std::string&)) {
  std::vector<std::string> entries;
  ForEachEntry(value, [&](const std::string& entry, bool well_formed) {
    // The order of the tests matters: substr(2) is reached only for a well-formed entry, which has
    // at least two characters.
    if (!entry.empty() && (!well_formed || !valid(entry.substr(2)))) entries.push_back(entry);
  });
  return entries;
}

std::string DrivesText(const std::vector<std::string>& named, const std::vector<std::string>& refused,
                       const char* form, const char* example) {
  std::string text = !named.empty()    ? "DOS_DRIVES names "
                     : refused.empty() ? "DOS_DRIVES is empty, so no drive exists"
                                       : "DOS_DRIVES names no drive";
  for (std::size_t i = 0; i < named.size(); ++i) text += (i > 0 ? ", " : "") + named[i];
  for (const std::string& entry : refused) text += "; its entry \"" + entry + "\" is not " + form;
  if (named.empty()) text += std::string(" (entries are ") + form + " separated by ';', as " + example + ")";
  return text;
}

std::string NoDriveReason(const char* dos_path, const std::string& drives_text) {
  // The path must not be null here; an empty one counts as having no drive.
  if (!IsAsciiLetter(dos_path[0]) || dos_path[1] != ':')
    return "the current directory lies on no DOS drive: " + drives_text;
  return std::string("drive ") + AsciiUpper(dos_path[0]) + ": does not exist: " + drives_text;
}

Status SplitDosPath(const char* dos_path, const std::function<Status(Location*)>& current,
                    const std::function<bool(int drive)>& exists, int* drive,
                    std::vector<std::string>* names) {
  if (dos_path == nullptr || *dos_path == '\0') return Status::kFileNotFound;
  const bool has_drive = IsAsciiLetter(dos_path[0]) && dos_path[1] == ':';
  const char* rest = has_drive ? dos_path + 2 : dos_path;
  const bool from_root = IsSeparator(*rest);
  Location here;
  // A failure of `current` is fatal only without a drive letter; "C:X" is then taken from the root
  // of C:.
  const bool knows_here = (!has_drive || !from_root) && current(&here) == Status::kOk;
  if (!has_drive && !knows_here) return Status::kPathNotFound;
  *drive = has_drive ? AsciiUpper(dos_path[0]) - 'A' : here.drive;
  if (!exists(*drive)) return Status::kPathNotFound;
  names->clear();
  // With C:\BBS current, "C:X" gives {BBS, X}, but "D:X" gives {X}, since only the current drive's
  // directory is known.
  if (!from_root && knows_here && here.drive == *drive) *names = here.names;
  ApplyComponents(rest, names);
  return Status::kOk;
}

Status CopyText(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || text.size() + 1 > size) return Status::kFailed;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return Status::kOk;
}

}  // namespace platform::internal
