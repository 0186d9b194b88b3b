// Shared access to the BBS's files: detection of the file-sharing module,
// shared opening with retries, region-locked transfers with the held-lock
// handshake, the small file utilities and the fatal-error hook.
//
// Waiting rule: every wait for another process lasts at most 60 seconds
// (WaitMilliseconds) and
// ends as soon as the other process lets go: a lock is waited for by the
// platform's waiting lock, an open that meets a sharing conflict waits for
// the opens in its way with the platform's OpenWait (tried again after
// pauses of 1, 2, 4 and then 8 ms where the host cannot wait so), and a
// failure that may pass (an I/O error, a host out of open files) is tried
// again after pauses of 1000 ms,
// 60 attempts. No lock and no unlock is ever issued while ShareInstalled is 0.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavrin {

// A full path with its terminator: every path of the system is at most 80
// characters.
inline constexpr int kPathSize = 81;

// The bound of every wait for another process: a node's.
inline constexpr std::int64_t kWaitMilliseconds = 60 * 1000;
// The bound the waits use: kWaitMilliseconds unless the program sets its own
// (a sysop's command, which a person waits on at a terminal, a shorter one).
extern std::int64_t WaitMilliseconds;
// The pause after a failure that may pass, and so the number of its attempts
// within the bound.
inline constexpr std::uint32_t kFailurePauseMilliseconds = 1000;
inline constexpr int kWaitAttempts = static_cast<int>(kWaitMilliseconds / kFailurePauseMilliseconds);
// A wait is noted once it has lasted this long.
inline constexpr std::int64_t kNoteAfterMilliseconds = 2000;

// Non-zero when the file-sharing module is present; set only by DetectShare.
extern std::int16_t ShareInstalled;

// Set to 1 by a caller just before the read of a read-modify-write:
// LockedRead then keeps the record's lock, and the next LockedWrite takes it
// over and clears the flag.
extern std::int16_t HoldLock;

// While non-zero, the record files and the operation locks open their files
// for reading alone, with deny-none sharing (which takes no sharing claim),
// and never create one: a missing file stays closed and holds no records.
// Set by an operation that only reads, for its own run.
extern std::int16_t ReadOnlyOpens;

// The handler of every fatal data error: a printf-style format and its values.
// The default prints the message and ends the program with exit code 1.
using FatalErrorHandler = std::int16_t (*)(const char* format, ...);
extern FatalErrorHandler FatalError;

// Formats the message into a 1024-byte heap buffer (cut at 1023 characters),
// writes it to standard output as it stands, with no line end, and ends the
// program with exit code 1 through the normal exit processing.
[[noreturn]] std::int16_t DefaultFatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets ShareInstalled from the installation check of the file-sharing module,
// made on the file system of `data_path` (the main directory, or a data
// file). Where byte-range locks do not work there, one line on standard error
// says so, and the files are used without locks. Then RefuseStaleReads.
void DetectShare(const char* data_path);

// The two halves of DetectShare. DetectSharingModule sets ShareInstalled and
// says when there are no locks; RefuseStaleReads, where the file system of
// `data_path` (which must exist) is not known to let a read under a lock see
// every host's last write (platform::LockedReadsCoherent), says in one line
// what it is and the settings to change, and ends the run with
// FatalError("Unable to open: %s") unless the environment variable
// TAVRIN_ACCEPT_STALE_READS is 1.
void DetectSharingModule(const char* data_path);
void RefuseStaleReads(const char* data_path);

// The platform's byte-range lock and unlock of an open handle: 0 on success,
// non-zero on failure. A lock fails while any byte of the range is locked;
// an unlock must name exactly a range that the same handle locked.
std::int16_t LockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length);
std::int16_t UnlockRange(platform::Stream* handle, std::uint32_t offset, std::uint32_t length);

// Takes the lock of (offset, length), waiting for it up to the bound. True
// when the range is locked. The caller applies it only when ShareInstalled is
// non-zero and length is not 0. A wait that lasts past kNoteAfterMilliseconds
// is noted once (platform::SayLine, kWaiting) when standard error is a
// terminal or platform::SysopLines takes the lines: the file, the range, and
// who holds it. A wait that gives up leaves its line for
// ReportGiveUp.
bool LockWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length);
// The same for a shared lock of the range.
bool LockSharedWithRetry(platform::Stream* handle, std::uint32_t offset, std::uint32_t length);

// While alive, the notes of LockWithRetry name the records of `record_size`
// bytes that a range covers instead of its bytes (the record file's
// transfers).
class RecordWaitNotes {
 public:
  explicit RecordWaitNotes(std::uint16_t record_size);
  ~RecordWaitNotes();
  RecordWaitNotes(const RecordWaitNotes&) = delete;
  RecordWaitNotes& operator=(const RecordWaitNotes&) = delete;

 private:
  std::uint16_t saved_;
};

// While the outermost one is alive, the waits of LockWithRetry and
// OpenWithRetry are one wait, however many rounds of them its operation
// makes (a record transfer, with its reopens): noted at most once, and timed
// from its first conflict for the line of ReportGiveUp.
class OneWait {
 public:
  OneWait();
  ~OneWait();
  OneWait(const OneWait&) = delete;
  OneWait& operator=(const OneWait&) = delete;
};

// When the last wait gave up and nothing has succeeded since, writes one line
// on standard error that says what was waited for, for how long, and who
// held it when the host can tell ("gave up after 60 s waiting for
// C:\NODE1\NODE.DAT record 1, locked by process 4711 (tavrin)"), and forgets
// it. Called just before a fatal error that may follow a wait.
void ReportGiveUp();

// What the data layer knew of the failure behind the fatal error that follows
// it, for a handler that gives that error to a program as a value.
enum class FailureCause : std::uint8_t {
  kUnknown,
  kGaveUp,      // a wait for another process gave up (ReportGiveUp wrote its line)
  kShortWrite,  // a locked write put fewer bytes than it was given (a full disk)
};
// The cause seen since the outermost OneWait began, until a wait succeeds.
FailureCause LastFailureCause();

// Opens `path`, trying again up to the bound after each sharing conflict or
// other failure that may pass; "file or path not found" and "access denied"
// give up at once. Without a stream the result carries the last failure. A
// wait is noted, and its giving up left for ReportGiveUp, as LockWithRetry's.
platform::OpenResult OpenWithRetry(const char* path, platform::OpenMode mode, platform::Sharing sharing);

// Opens `path` with the stream mode "r+b", "w+b", "rb" or "wb" and the DOS
// sharing code 0x40 (deny none) or 0x20 (deny write), as OpenWithRetry does.
// Returns the stream, or null.
platform::Stream* SharedOpen(const char* path, const char* mode, std::uint8_t sharing);

// Transfer `count` items of `size` bytes at the stream's position under a
// lock of exactly those bytes; the number of whole items transferred, 0 when
// the lock timed out. See HoldLock for the held read and the write after it.
std::uint16_t LockedRead(void* buffer, std::uint16_t size, std::uint16_t count, platform::Stream* stream);
std::uint16_t LockedWrite(const void* buffer, std::uint16_t size, std::uint16_t count,
                          platform::Stream* stream);

// One locked read that never waits, for a viewer that must not stall while
// a node holds a record: `size` bytes at the stream's position under a lock of
// exactly those bytes, taken once and released at once. kConflict, with
// nothing read and `holder` named as far as the host can tell, when another
// open holds any of them; otherwise kOk and `*read` bytes read (fewer at the
// end of the file). HoldLock is neither used nor changed.
platform::Status LockedReadNoWait(void* buffer, std::uint16_t size, platform::Stream* stream,
                                  std::size_t* read, platform::Holder* holder);

// Opens `path` for update with deny-none sharing, creating it empty when it
// is missing, with the waits of OpenWithRetry. An existing file is never
// emptied: not when its update open fails (a create open would empty it), and
// not when another node creates it between the two opens.
platform::OpenResult OpenForUpdate(const char* path);

// Joins `dir` and the relative `name` into `dst` (kPathSize bytes), with one
// backslash between them unless `dir` ends in one. A result longer than 80
// characters is fatal ("Unable to open: %s" with the path cut to fit).
char* MakePath(char* dst, const char* dir, const char* name);

// MakePath without the fatal error: false, with the path cut to 80
// characters in `dst`, when the join is longer than that.
bool JoinPath(char* dst, const char* dir, const char* name);

// Copies `path` into `dst` (kPathSize bytes) upper-cased, cut to 80
// characters: the form of a record file's FileName and of the fatal messages.
void CopyUpperCasePath(char* dst, const char* path);

// FatalError("Unable to open: %s") for a path that is not a record file's
// FileName: shown upper-cased and cut to 80 characters, as FileName is.
// Returns the handler's value.
std::int16_t UnableToOpen(const char* path);

// Gives `line` to platform::SayLine (kTrouble): to platform::SysopLines,
// or to standard error after what stands on standard output, where the fatal
// message that often follows goes. Every line the data layer says to the
// sysop leaves by it.
void SayToSysop(const std::string& line);

// Writes one line to standard error that says why `path` could not be
// opened with `mode`, when the host can tell ("cannot open
// C:\MAIN\SYSDAT1.DAT: C:\MAIN is /srv/bbs/MAIN, which does not exist"):
// the line before a fatal "Unable to open: %s"; when the path is sound, what
// the host said of the open ("too many files are open in this process").
// Nothing after a sharing conflict, which the wait explains, or when the host
// can tell nothing.
void SayWhyOpenFailed(const char* path, platform::OpenMode mode, platform::Status status);

// 1 when the file exists, 0 otherwise.
std::int16_t FileExists(const char* path);

// The length of the stream's file in bytes; the position does not change.
std::int32_t FileLength(platform::Stream* stream);

}  // namespace tavrin
