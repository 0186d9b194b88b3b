/*
 * Opens files and locks byte ranges that other processes may hold, trying again until success, a
 * failure not worth repeating, or the bound of WaitMilliseconds. WaitForLock and OpenWithRetry are
 * the two waiting loops: both keep their timing in g_wait and, on giving up, leave a sentence in
 * g_gave_up for ReportGiveUp to print. LockedRead and LockedWrite put a transfer inside such a
 * lock, and HoldLock carries the lock from a read to the write after it. DetectShare has to run
 * first, because transfers take no lock while ShareInstalled is 0. This state is plain globals
 * without synchronization, so callers belong on one thread.
 */
#include "fileio/shared_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii.h"

namespace tavrin {

std::int16_t ShareInstalled = 0;
std::int16_t HoldLock = 0;
std::int16_t ReadOnlyOpens = 0;
std::int64_t WaitMilliseconds = kWaitMilliseconds;
// A program may put in a handler that returns, so code after a FatalError call can still run.
FatalErrorHandler FatalError = DefaultFatalError;

namespace {

constexpr std::size_t kFatalMessageSize = 1024;

// The pauses of an open that meets a sharing conflict: from the first to
// the longest, doubling, so that an open follows a release within a few
// milliseconds without trying hundreds of times a second.
constexpr std::uint32_t kFirstConflictPause = 1;
constexpr std::uint32_t kLongestConflictPause = 8;

// Set by RecordWaitNotes: the record size the notes count in, 0 for bytes.
std::uint16_t g_note_record_size = 0;

// The wait in progress: within a OneWait, the whole operation's; otherwise
// each call's own.
struct WaitState {
  int depth = 0;            // OneWait objects alive
  std::int64_t start = -1;  // the clock at its first conflict; -1 before it
  bool noted = false;
};
WaitState g_wait;

// The line ReportGiveUp writes; empty when the last wait did not give up.
std::string g_gave_up;
FailureCause g_cause = FailureCause::kUnknown;

// Starts the clock of a wait at its first conflict, at `now`.
void BeginWait(std::int64_t now) {
  // Outside a OneWait every call restarts the clock. Inside one only the first conflict sets it,
  // so later rounds keep the original start and the noted flag.
  if (g_wait.depth == 0 || g_wait.start < 0) {
    g_wait.start = now;
    if (g_wait.depth == 0) g_wait.noted = false;
  }
}

// True once, when the wait has lasted long enough to be noted.
bool DueForNote(std::int64_t now) {
  // With a start of 10000 the note falls due at 12000; from then on noted stays true and this
  // returns false for the rest of the wait.
  if (g_wait.noted || now - g_wait.start < kNoteAfterMilliseconds) return false;
  g_wait.noted = true;
  return true;
}

// The end of the next stretch of waiting: the moment the note is due, or the
// deadline.
std::int64_t NextStop(std::int64_t deadline) {
  return g_wait.noted ? deadline : std::min(deadline, g_wait.start + kNoteAfterMilliseconds);
}

void GiveUp(std::int64_t now, const std::string& what) {
  // Rounds to the nearest second: 59600 ms is reported as 60 s, 1400 ms as 1 s.
  const std::int64_t seconds = (now - g_wait.start + 500) / 1000;
  g_gave_up = "gave up after " + std::to_string(seconds) + " s " + what;
}

// Any lock or open that succeeds forgets an earlier give-up and its cause, so a later fatal error
// is not blamed on a wait that has since been overcome.
void Succeeded() {
  if (!g_gave_up.empty()) g_gave_up.clear();
  g_cause = FailureCause::kUnknown;
}

// "locked by process 4711 (tavrin)", or as much of it as the host can tell.
std::string HolderText(const char* verb, bool found, const platform::Holder& holder) {
  if (!found || holder.pid <= 0) return std::string(verb) + " another process";
  std::string text = std::string(verb) + " process " + std::to_string(holder.pid);
  if (!holder.command.empty()) text += " (" + holder.command + ")";
  return text;
}

std::string RangeText(std::uint32_t offset, std::uint32_t length) {
  // Computed in 64 bits, so a range that ends past the 32-bit limit does not wrap. The length must
  // not be 0, or the last byte would come before the first.
  const std::uint64_t last = std::uint64_t{offset} + length - 1;
  if (g_note_record_size == 0) return "bytes " + std::to_string(offset) + " to " + std::to_string(last);
  // Records count from 1. With records of 100 bytes, offset 200 and length 100 end at byte 299 and
  // give "record 3"; offset 250 with the same length ends at 349 and gives "records 3 to 4".
  const std::uint64_t first_record = offset / g_note_record_size + 1;
  const std::uint64_t last_record = last / g_note_record_size + 1;
  if (first_record == last_record) return "record " + std::to_string(first_record);
  return "records " + std::to_string(first_record) + " to " + std::to_string(last_record);
}

// Notes of waits are for a sysop watching a terminal, or for the program
// that takes the lines itself.
bool NotesWanted() { return platform::SysopLines != nullptr || platform::ErrorOutputIsTerminal(); }

void Note(const std::string& text) { platform::SayLine(platform::LineKind::kWaiting, text); }

std::string LockWaitText(platform::Stream* handle, std::uint32_t offset, std::uint32_t length,
                         platform::Status status) {
  std::string text = std::string("waiting for ") + platform::Name(handle) + " " + RangeText(offset, length);
  // Only a conflict has a holder to look up; other failures are worded without one.
  if (status != platform::Status::kConflict) return text + ", the lock kept failing";
  platform::Holder holder;
  const bool found = platform::FindLockHolder(handle, offset, length, &holder);
  return text + ", " + HolderText("locked by", found, holder);
}

std::string OpenWaitText(const char* path, platform::OpenMode mode, platform::Sharing sharing,
                         platform::Status status) {
  std::string text = std::string("waiting to open ") + path;
  if (status != platform::Status::kConflict) return text + ", the open kept failing";
  platform::Holder holder;
  const bool found = platform::FindSharingHolder(path, mode, sharing, &holder);
  return text + ", " + HolderText("in use by", found, holder);
}

// The outcomes that trying again would not change: success, a missing file or path, and denied
// access. Every other status, sharing conflicts included, sends OpenWithRetry into its loop.
bool OpenSettled(platform::Status status) {
  return status == platform::Status::kOk || status == platform::Status::kFileNotFound ||
         status == platform::Status::kPathNotFound || status == platform::Status::kAccessDenied;
}

bool WaitForLock(platform::Stream* handle, std::uint32_t offset, std::uint32_t length,
                 platform::LockKind kind) {
  const auto attempt = [&] {
    return kind == platform::LockKind::kShared ? platform::LockShared(handle, offset, length)
                                               : platform::Lock(handle, offset, length);
  };
  // The first try comes before any look at the clock, so a free range is locked without touching
  // g_wait.
  platform::Status status = attempt();
  if (status == platform::Status::kOk) {
    Succeeded();
    return true;
  }
  std::int64_t now = platform::Clock();
  BeginWait(now);
  // The bound runs from this call's first failure, not from g_wait.start, so each call inside a
  // OneWait still gets the full WaitMilliseconds.
  const std::int64_t deadline = now + WaitMilliseconds;
  // A failure is followed by a pause, also the last one before the bound.
  while (now < deadline) {
    // DueForNote stands first because it must set noted even when nobody wants notes. Otherwise
    // NextStop would return a moment already past, and the unsigned cast below would turn the
    // negative difference into a huge wait.
    if (DueForNote(now) && NotesWanted()) Note(LockWaitText(handle, offset, length, status));
    if (status == platform::Status::kConflict) {
      // The wait is cut at the moment the note is due, so the loop gets control back to write it.
      // With the usual bound and a free clock start, that is one wait of 2000 ms and then one of
      // the remaining 58000 ms.
      status = platform::LockWait(handle, offset, length, kind,
                                  static_cast<std::uint32_t>(NextStop(deadline) - now));
    } else {
      platform::Pause(
          static_cast<std::uint32_t>(std::min<std::int64_t>(kFailurePauseMilliseconds, deadline - now)));
      // No attempt starts at or after the deadline. With a bound of 60000 ms and instant failures,
      // tries fall at 0, 1000 and so on to 59000, which makes 60.
      if (platform::Clock() >= deadline) break;
      status = attempt();
    }
    if (status == platform::Status::kOk) {
      Succeeded();
      return true;
    }
    now = platform::Clock();
  }
  // The text is built now, so it names the holder found at the end of the wait, which may differ
  // from the one in the note.
  GiveUp(platform::Clock(), LockWaitText(handle, offset, length, status));
  return false;
}

// A range of length 0 is never locked: there are no bytes to protect, and RangeText could not
// describe it.
bool LockingActive(std::uint32_t length) { return ShareInstalled != 0 && length != 0; }

// The bytes of `count` items of `size`: the full product, so that a lock
// always covers every byte transferred.
std::uint32_t TransferLength(std::uint16_t size, std::uint16_t count) {
  // Both factors are widened before multiplying. The largest product, 65535 * 65535 = 4294836225,
  // still fits in 32 bits.
  return static_cast<std::uint32_t>(size) * static_cast<std::uint32_t>(count);
}

std::uint32_t Position32(platform::Stream* stream) {
  return static_cast<std::uint32_t>(platform::Tell(stream));
}

}  // namespace

std::int16_t DefaultFatalError(const char* format, ...) {
  char* message = static_cast<char*>(std::malloc(kFatalMessageSize));
  // Without memory for the message the program still ends with code 1, only silently.
  if (message != nullptr) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, kFatalMessageSize, format, args);
    va_end(args);
    // A path from a damaged SYSDAT2.DAT may hold control bytes.
    const std::string shown = platform::WithoutControlBytes(message);
    std::free(message);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
  }
  std::exit(1);
}

// Names the sysop's leave to use a main directory whose locked reads are not
// coherent across hosts.
constexpr char kAcceptStaleReads[] = "TAVRIN_ACCEPT_STALE_READS";

void DetectShare(const char* data_path) {
  // This half comes first because RefuseStaleReads may end the run, and ShareInstalled is then
  // already set.
  DetectSharingModule(data_path);
  RefuseStaleReads(data_path);
}

void DetectSharingModule(const char* data_path) {
  ShareInstalled = platform::SharingModulePresent(data_path) ? 1 : 0;
  if (ShareInstalled == 0)
    SayToSysop(std::string("byte-range locks do not work on the file system of ") + data_path +
               ": its files are used without locks");
}

void RefuseStaleReads(const char* data_path) {
  std::string advice;
  if (platform::LockedReadsCoherent(data_path, &advice)) return;
  const char* accepted = std::getenv(kAcceptStaleReads);
  // Only the exact text "1" counts as consent; an unset variable or any other value leads to the
  // fatal error.
  const bool going_on = accepted != nullptr && std::strcmp(accepted, "1") == 0;
  SayToSysop(std::string("locked reads on ") + data_path + " may miss other hosts' writes (" + advice + ")" +
             (going_on ? "; going on, as TAVRIN_ACCEPT_STALE_READS=1 says"
                       : "; set TAVRIN_ACCEPT_STALE_READS=1 to use it anyway"));
  if (!going_on) FatalError("Unable to open: %s", data_path);
}

// Keeps the previous size so that nested objects work: each destructor puts back what its own
// constructor found, which requires destroying them in reverse order.
RecordWaitNotes::RecordWaitNotes(std::uint16_t record_size) : saved_(g_note_record_size) {
  g_note_record_size = record_size;
}

RecordWaitNotes::~RecordWaitNotes() { g_note_record_size = saved_; }

// A single try without waiting. Every status other than kOk becomes 1, so the caller cannot tell a
// conflict from another failure.
std::int16_t LockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Lock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

std::int16_t UnlockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return platform::Unlock(handle, offset, length) == platform::Status::kOk ? 0 : 1;
}

bool LockWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return WaitForLock(handle, offset, length, platform::LockKind::kExclusive);
}

bool LockSharedWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length) {
  return WaitForLock(handle, offset, length, platform::LockKind::kShared);
}

OneWait::OneWait() {
  // An inner OneWait only raises the depth and leaves the clock, the noted flag and the give-up
  // line of the outer one alone.
  if (g_wait.depth++ != 0) return;
  // The whole state is replaced, so the depth just raised to 1 is written again here.
  g_wait = {1, -1, false};
  g_gave_up.clear();
  g_cause = FailureCause::kUnknown;
}

// Leaves g_gave_up and g_cause in place, so ReportGiveUp and LastFailureCause still answer after
// the operation's OneWait has ended.
OneWait::~OneWait() { --g_wait.depth; }

void ReportGiveUp() {
  if (g_gave_up.empty()) return;
  SayToSysop(g_gave_up);
  g_gave_up.clear();
  // The cause becomes kGaveUp only here, not when the wait ends, so LastFailureCause shows a
  // give-up only once its line has been written.
  g_cause = FailureCause::kGaveUp;
}

FailureCause LastFailureCause() { return g_cause; }

platform::OpenResult OpenWithRetry(const char* path, platform::OpenMode mode, platform::Sharing sharing) {
  platform::OpenResult result = platform::Open(path, mode, sharing);
  if (OpenSettled(result.status)) {
    // A settled failure leaves an earlier give-up line standing; only a real success clears it.
    if (result.status == platform::Status::kOk) Succeeded();
    return result;
  }
  std::int64_t now = platform::Clock();
  BeginWait(now);
  const std::int64_t deadline = now + WaitMilliseconds;
  std::uint32_t conflict_pause = kFirstConflictPause;
  while (now < deadline) {
    if (DueForNote(now) && NotesWanted()) Note(OpenWaitText(path, mode, sharing, result.status));
    std::uint32_t pause = kFailurePauseMilliseconds;
    // The host wakes the wait when the opens in the way let go where it can;
    // elsewhere the open is tried again after short pauses.
    if (result.status == platform::Status::kConflict &&
        platform::OpenWait(path, mode, sharing, static_cast<std::uint32_t>(NextStop(deadline) - now)) !=
            platform::Status::kFailed) {
      // The wait already spent the time, whether the way is clear or the stretch ran out, so the
      // open is tried again at once.
      pause = 0;
    } else if (result.status == platform::Status::kConflict) {
      pause = conflict_pause;
      // Gives pauses of 1, 2, 4, 8, 8 ms and so on. Other failures in between use their own pause
      // and do not reset this one.
      conflict_pause = std::min(conflict_pause * 2, kLongestConflictPause);
    }
    if (pause > 0) platform::Pause(static_cast<std::uint32_t>(std::min<std::int64_t>(pause, deadline - now)));
    if (platform::Clock() >= deadline) break;
    result = platform::Open(path, mode, sharing);
    if (OpenSettled(result.status)) {
      if (result.status == platform::Status::kOk) Succeeded();
      return result;
    }
    now = platform::Clock();
  }
  // The caller gets the status of the last attempt, without a separate status for running out of
  // time.
  GiveUp(platform::Clock(), OpenWaitText(path, mode, sharing, result.status));
  return result;
}

platform::Stream* SharedOpen(const char* path, const char* mode, std::uint8_t sharing) {
  platform::OpenMode open_mode;
  if (!platform::ParseOpenMode(mode, &open_mode)) return nullptr;
  // Checked before the cast below, so OpenWithRetry only ever sees these two sharing values from
  // here.
  if (sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyNone) &&
      sharing != static_cast<std::uint8_t>(platform::Sharing::kDenyWrite))
    return nullptr;
  return OpenWithRetry(path, open_mode, static_cast<platform::Sharing>(sharing)).stream;
}

std::uint16_t LockedRead(void* buffer, std::uint16_t size, std::uint16_t count, platform::Stream* stream) {
  // Taken before the transfer, because reading moves the position and the unlock must name the
  // same range as the lock.
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  if (LockingActive(length) && !LockWithRetry(stream, offset, length)) return 0;
  const std::size_t bytes = platform::Read(stream, buffer, length);
  // With HoldLock set the range stays locked, and the caller owes a LockedWrite at the same
  // position and of the same length to release it.
  if (LockingActive(length) && HoldLock == 0) UnlockRange(stream, offset, length);
  // Counts whole items only: 300 bytes read in items of 128 give 2. A size of 0 would divide by
  // zero, so it returns 0.
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

std::uint16_t LockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          platform::Stream* stream) {
  const std::uint32_t offset = Position32(stream);
  const std::uint32_t length = TransferLength(size, count);
  // With HoldLock set the range is already locked by the preceding LockedRead. The caller must
  // have moved the stream back to where that read began, since offset is what the unlock below
  // names.
  if (LockingActive(length) && HoldLock == 0 && !LockWithRetry(stream, offset, length)) return 0;
  // Cleared before the write, so even a short write ends the handshake and the next read or write
  // handles its own lock.
  HoldLock = 0;
  // Block writes go straight to the file, so the bytes are there before the unlock.
  const std::size_t bytes = platform::Write(stream, buffer, length);
  // Set after the lock was taken, because Succeeded resets the cause when LockWithRetry gets its
  // range.
  if (bytes < length) g_cause = FailureCause::kShortWrite;
  if (LockingActive(length)) UnlockRange(stream, offset, length);
  return size == 0 ? 0 : static_cast<std::uint16_t>(bytes / size);
}

platform::Status LockedReadNoWait(void* buffer, std::uint16_t size, platform::Stream* stream,
                                  std::size_t* read, platform::Holder* holder) {
  *read = 0;
  const std::uint32_t offset = Position32(stream);
  // Decided once, so that the unlock is issued exactly when the lock was taken.
  const bool locking = LockingActive(size);
  if (locking && LockRange(stream, offset, size) != 0) {
    // The holder is emptied when none is found, so the caller never reads a stale one. This path
    // leaves g_wait and the give-up line untouched.
    if (!platform::FindLockHolder(stream, offset, size, holder)) *holder = {};
    return platform::Status::kConflict;
  }
  *read = platform::Read(stream, buffer, size);
  if (locking) UnlockRange(stream, offset, size);
  return platform::Status::kOk;
}

platform::OpenResult OpenForUpdate(const char* path) {
  const platform::OpenResult result =
      OpenWithRetry(path, platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  // Only a missing file leads to the creating open; a missing directory, denied access or a
  // timeout goes back to the caller as it is.
  if (result.status != platform::Status::kFileNotFound) return result;
  return OpenWithRetry(path, platform::OpenMode::kReadWriteOrCreate, platform::Sharing::kDenyNone);
}

bool JoinPath(char* dst, const char* dir, const char* name) {
  const std::size_t dir_length = std::strlen(dir);
  // An empty dir also gets a separator, so "" and "A.DAT" join to "\A.DAT".
  const bool separator = dir_length == 0 || dir[dir_length - 1] != '\\';
  const std::size_t name_length = std::strlen(name);
  // Cut, as the path field cuts it, at kPathSize - 1 characters.
  std::size_t used = 0;
  const auto put = [&](const char* text, std::size_t length) {
    // used never exceeds kPathSize - 1, so the subtraction cannot wrap; once the field is full,
    // further pieces copy 0 bytes.
    const std::size_t taken = std::min(length, static_cast<std::size_t>(kPathSize) - 1 - used);
    std::memcpy(dst + used, text, taken);
    used += taken;
  };
  put(dir, dir_length);
  if (separator) put("\\", 1);
  put(name, name_length);
  dst[used] = '\0';
  // Judged on the uncut lengths. "C:\MAIN" and "NODE.DAT" need 7 + 1 + 8 = 16 and fit; 80 is the
  // longest join that does, leaving one byte for the terminator.
  return dir_length + (separator ? 1 : 0) + name_length < static_cast<std::size_t>(kPathSize);
}

char* MakePath(char* dst, const char* dir, const char* name) {
  // dst already holds the cut path for the message. If the handler returns, that cut path is what
  // the caller gets.
  if (!JoinPath(dst, dir, name)) UnableToOpen(dst);
  return dst;
}

void CopyUpperCasePath(char* dst, const char* path) {
  std::size_t i = 0;
  // Stops after index 79, so at most 80 characters are copied and the terminator lands within the
  // kPathSize bytes.
  for (; path[i] != '\0' && i + 1 < static_cast<std::size_t>(kPathSize); ++i)
    dst[i] = platform::AsciiUpper(path[i]);
  dst[i] = '\0';
}

std::int16_t UnableToOpen(const char* path) {
  // Comes before the handler, so the line about the wait precedes the fatal message and the
  // handler can already read kGaveUp from LastFailureCause.
  ReportGiveUp();
  char shown[kPathSize];
  CopyUpperCasePath(shown, path);
  return FatalError("Unable to open: %s", shown);
}

void SayWhyOpenFailed(const char* path, platform::OpenMode mode, platform::Status status) {
  if (status == platform::Status::kConflict) return;
  // Taken first: examining the path makes calls of its own.
  const std::string host_said = platform::LastFailure();
  const platform::PathTrouble trouble = platform::ExaminePath(path, mode);
  // What the path examination found takes precedence; the host's own words serve only when it
  // found nothing.
  const std::string& reason = trouble.reason.empty() ? host_said : trouble.reason;
  if (reason.empty()) return;
  SayToSysop(std::string("cannot open ") + path + ": " + reason);
}

void SayToSysop(const std::string& line) { platform::SayLine(platform::LineKind::kTrouble, line); }

std::int16_t FileExists(const char* path) { return platform::Exists(path) ? 1 : 0; }

// OpenTextReader takes a negative result to mean that the length could not be measured and refuses
// the file.
std::int32_t FileLength(platform::Stream* stream) {
  return static_cast<std::int32_t>(platform::Length(stream));
}

}  // namespace tavrin
