#include "fileio/shared_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii.h"

std::int16_t ShareInstalled = 0;
std::int16_t HoldLock = 0;
FatalErrorHandler FatalError = DefaultFatalError;

namespace {

constexpr std::size_t kFatalMessageSize = 1024;

// A wait is noted once it has lasted this many pauses, about two seconds.
constexpr int kPausesBeforeNote = 2;

// Set by RecordWaitNotes: the record size the notes count in, 0 for bytes.
std::uint16_t g_note_record_size = 0;

// "locked by process 4711 (tavrin)", or as much of it as the host can tell.
std::string HolderText(const char* verb, bool found, const platform::Holder& holder) {
  if (!found || holder.pid <= 0) return std::string(verb) + " another process";
  std::string text = std::string(verb) + " process " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

std::string RangeText(std::uint32_t offset, std::uint32_t length) {
  const std::uint64_t last = std::uint64_t{offset} + length - 1;
  if (g_note_record_size == 0) return "bytes " + std::to_string(offset) + " to " + std::to_string(last);
  const std::uint64_t first_record = offset / g_note_record_size + 1;
  const std::uint64_t last_record = last / g_note_record_size + 1;
  if (first_record == last_record) return "record " + std::to_string(first_record);
  return "records " + std::to_string(first_record) + " to " + std::to_string(last_record);
}

void Note(const std::string& text) {
  if (platform::ErrorOutputIsTerminal()) std::fprintf(stderr, "%s\n", text.c_str());
}

void NoteLockWait(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  if (!platform::ErrorOutputIsTerminal()) return;
  platform::Holder holder;
  const bool found = platform::FindLockHolder(handle, offset, length, &holder);
  Note(std::string("waiting for ") + platform::Name(handle) + " " + RangeText(offset, length) + ", " +
       HolderText("locked by", found, holder));
}

void NoteOpenWait(const char* path, platform::OpenMode mode, platform::Sharing sharing,
                  platform::Status status) {
  if (!platform::ErrorOutputIsTerminal()) return;
  platform::Holder holder;
  const bool found =
      status == platform::Status::kConflict && platform::FindSharingHolder(path, mode, sharing, &holder);
  Note(std::string("waiting to open ") + path + ", " + HolderText("in use by", found, holder));
}

bool LockingActive(std::uint32_t length) { return ShareInstalled != 0 && length != 0; }

// The bytes of `count` items of `size`: the full product, so that a lock
// always covers every byte transferred.
std::uint32_t TransferLength(std::uint16_t size, std::uint16_t count) {
  return static_cast<std::uint32_t>(size) * static_cast<std::uint32_t>(count);
}

std::uint32_t Position32(platform::Stream* stream) {
  return static_cast<std::uint32_t>(platform::Tell(stream));
}

}  // namespace

std::int16_t DefaultFatalError(const char* format, ...) {
  char* message = static_cast<char*>(std::malloc(kFatalMessageSize));
  if (message != nullptr) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, kFatalMessageSize, format, args);
    va_end(args);
    std::fwrite(message, 1, std::strlen(message), stdout);
    std::free(message);
  }
  std::exit(1);
}

// Names the sysop's leave to use a main directory whose locked reads are not
// coherent across hosts.
constexpr char kAcceptStaleReads[] = "TAVRIN_ACCEPT_STALE_READS";

void DetectShare(const char* data_path) {
  ShareInstalled = platform::SharingModulePresent(data_path) ? 1 : 0;
  if (ShareInstalled == 0) {
    std::fprintf(stderr,
                 "byte-range locks do not work on the file system of %s: its files are used without locks\n",
                 data_path);
    return;
  }
  std::string advice;
  if (platform::LockedReadsCoherent(data_path, &advice)) return;
  const char* accepted = std::getenv(kAcceptStaleReads);
  const bool going_on = accepted != nullptr && std::strcmp(accepted, "1") == 0;
  std::fprintf(stderr, "locked reads on %s may miss other hosts' writes (%s)%s\n", data_path, advice.c_str(),
               going_on ? "; going on, as TAVRIN_ACCEPT_STALE_READS=1 says"
                        : "; set TAVRIN_ACCEPT_STALE_READS=1 to use it anyway");
  if (!going_on) FatalError("Unable to open: %s", data_path);
}

RecordWaitNotes::RecordWaitNotes(std::uint16_t record_size) : saved_(g_note_record_size) {
  g_note_record_size = record_size;
}

RecordWaitNotes::~RecordWaitNotes() { g_note_record_size = saved_; }

std::int16_t LockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Lock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

std::int16_t UnlockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Unlock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

bool LockWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    if (LockRange(handle, offset, length) == 0) return true;
    if (attempt == kPausesBeforeNote) NoteLockWait(handle, offset, length);
    platform::Pause();
  }
  return false;
}

platform::OpenResult OpenWithRetry(const char* path, platform::OpenMode mode, platform::Sharing sharing) {
  platform::OpenResult result = {nullptr, platform::Status::kFailed};
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    result = platform::Open(path, mode, sharing);
    const platform::Status status = result.status;
    if (status == platform::Status::kOk || status == platform::Status::kFileNotFound ||
        status == platform::Status::kPathNotFound || status == platform::Status::kAccessDenied)
      return result;
    if (attempt == kPausesBeforeNote) NoteOpenWait(path, mode, sharing, status);
    platform::Pause();
  }
  return result;
}

platform::Stream* SharedOpen(const char* path, const char* mode, std::uint8_t sharing) {
  platform::OpenMode open_mode;
  if (!platform::ParseOpenMode(mode, &open_mode)) return nullptr;
  if (sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyNone) &&
      sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyWrite))
    return nullptr;
  return OpenWithRetry(path, open_mode, static_cast<platform::Sharing>(sharing)).stream;
}

std::uint16_t LockedRead(void* buffer, std::uint16_t size, std::uint16_t count, platform::Stream* stream) {
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  if (LockingActive(length) && !LockWithRetry(stream, offset, length)) return 0;
  const std::size_t bytes = platform::Read(stream, buffer, length);
  if (LockingActive(length) && HoldLock == 0) UnlockRange(stream, offset, length);
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

std::uint16_t LockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          platform::Stream* stream) {
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  if (LockingActive(length) && HoldLock == 0 && !LockWithRetry(stream, offset, length)) return 0;
  HoldLock = 0;
  // Block writes go straight to the file, so the bytes are there before the unlock.
  const std::size_t bytes = platform::Write(stream, buffer, length);
  if (LockingActive(length)) UnlockRange(stream, offset, length);
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

platform::OpenResult OpenForUpdate(const char* path) {
  const platform::OpenResult result =
      OpenWithRetry(path, platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  if (result.status != platform::Status::kFileNotFound) return result;
  return OpenWithRetry(path, platform::OpenMode::kReadWriteOrCreate, platform::Sharing::kDenyNone);
}

bool JoinPath(char* dst, const char* dir, const char* name) {
  const std::size_t dir_length = std::strlen(dir);
  const bool separator = dir_length == 0 || dir[dir_length - 1] != '\\';
  const std::size_t total = dir_length + (separator ? 1 : 0) + std::strlen(name);
  std::snprintf(dst, kPathSize, "%s%s%s", dir, separator ? "\\" : "", name);
  return total < static_cast<std::size_t>(kPathSize);
}

char* MakePath(char* dst, const char* dir, const char* name) {
  if (!JoinPath(dst, dir, name)) UnableToOpen(dst);
  return dst;
}

std::int16_t UnableToOpen(const char* path) {
  char shown[kPathSize];
  std::size_t i = 0;
  for (; path[i] != '\0' && i + 1 < sizeof shown; ++i) shown[i] = platform::AsciiUpper(path[i]);
  shown[i] = '\0';
  return FatalError("Unable to open: %s", shown);
}

std::int16_t FileExists(const char* path) { return platform::Exists(path) ? 1 : 0; }

std::int32_t FileLength(platform::Stream* stream) {
  return static_cast<std::int32_t>(platform::Length(stream));
}
