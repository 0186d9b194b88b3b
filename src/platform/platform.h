// The one door between Tavrin and the operating system.
//
// Everything the BBS data layer needs from DOS is here, in DOS terms: streams
// opened with a sharing code, byte-range locks on a handle, the installation
// check of the file-sharing module, a file's packed date and time, the
// existence test, the current drive and directory, DOS paths, the pauses and
// the clock of waits, and exit handlers. No file outside src/platform/ talks
// to the host system directly, and no host type appears in this interface,
// so that another implementation of the same calls can slot in beside the
// POSIX one.
//
// Unless a call says otherwise it never blocks waiting for another process:
// where DOS answered "sharing violation" or "lock violation" at once, so do we.
//
// Caveats: what a caller must never do
// - Open one file twice in one process expecting the two streams to share
//   their locks. Each Open is a handle of its own, as in DOS: a lock through
//   one conflicts with the other, and closing one releases only its own.
// - Fork with streams open and use them on both sides. A child shares the
//   open files of its parent, and with them their locks and sharing claims:
//   an unlock on either side releases the range for both, and a lock stays
//   until both have closed the stream. Programs run by exec inherit nothing.
// - Run a node as a user who may not write the BBS directories: on a POSIX
//   host sharing modes are kept in a lock file in each directory, which only
//   the directory's writers may open.
// - Delete, rename or replace a directory's lock file (SHARING.LCK) while
//   programs use the BBS: a process of either build that holds claims in the
//   old one refuses its next claiming open with a line, but the opens it
//   already has no longer meet those made since.
// - Reach one file by two names (hard links) and expect its sharing modes to
//   meet: they are kept per name in its directory.
// - Count on sharing modes or byte-range locks across hosts where
//   SharingModulePresent says locks do not work.
// - Lock or unlock a length of 0: it names no byte and is refused (kFailed),
//   so callers skip the lock as DOS callers do.
// - Expect locks past 4 GiB: offsets and lengths are 32-bit, as in DOS, and
//   the data layer keeps every record offset below 2 GiB (a lock reaching
//   byte 2^32 is refused on a POSIX host).
// - Call the layer from two threads at once: it keeps per-process state
//   (the registry of open streams, on POSIX the shared claim descriptors)
//   without any lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What a call reports, in the terms the data layer acts on.
enum class Status : std::uint8_t {
  kOk = 0,
  kFileNotFound,  // the last component of the path does not exist
  kPathNotFound,  // a drive or a directory on the way does not exist
  kConflict,      // sharing conflict or lock violation: try again later
  // Waiting cannot help: no permission, a read-only file system, a directory,
  // FIFO or device in place of the file, a loop of symbolic links, a name
  // that several host names match (see Paths), no usable lock directory, as
  // many files open as this process may have.
  kAccessDenied,
  kFailed,  // anything else (an I/O error, a host out of open files): may pass later
};

// The four binary stream modes of the system.
enum class OpenMode : std::uint8_t {
  kReadWrite,        // "r+b": an existing file, for reading and writing
  kCreateReadWrite,  // "w+b": create or empty, for reading and writing
  kRead,             // "rb":  an existing file, for reading
  kCreateWrite,      // "wb":  create or empty, for writing
  // For update, creating the file empty when it is missing but never emptying
  // one that exists: the safe form of "r+b, else w+b" when another process may
  // create the same file between the two opens.
  kReadWriteOrCreate,
};

// Parses "r+b", "w+b", "rb" or "wb". Returns false for any other text.
bool ParseOpenMode(const char* text, OpenMode* mode);

// DOS sharing codes. Two opens of a file conflict, in one process or two,
// when one has an access (reading, writing) that the other denies: deny-none
// denies nothing, deny-read reading, deny-write writing, deny-all both.
// Any other code is taken as deny-none.
enum class Sharing : std::uint8_t {
  kDenyAll = 0x10,
  kDenyWrite = 0x20,
  kDenyRead = 0x30,
  kDenyNone = 0x40,
};

// Whether an open with `sharing` denies others reading, or writing, the file.
bool DeniesReads(Sharing sharing);
bool DeniesWrites(Sharing sharing);

// An open file: its DOS handle (the unit that owns byte-range locks) and its
// stream state (position, end-of-file and error flags, a read-ahead buffer
// for character transfers). Opaque outside the platform layer.
class Stream;

// ---- Opening and closing ---------------------------------------------------

struct OpenResult {
  Stream* stream;  // null unless status is kOk
  Status status;
};

// Opens the DOS path `dos_path` with `mode` and `sharing`. A sharing refusal is
// kConflict and leaves the file as it was (a refused "w+b" does not empty it).
// A missing file for "r+b"/"rb" is kFileNotFound; a missing directory or
// drive on the way is kPathNotFound. Anything but a regular file in its place
// is kAccessDenied, found without waiting for it (a FIFO never blocks the
// open). Never waits for another process.
//
// Sharing modes hold between every two opens of one file, in one process or
// two, whatever path, drive or mount of the directory each used, and on a
// POSIX host between hosts wherever the file system carries byte-range
// locks. They are kept outside the file (on a POSIX host in the lock file
// SHARING.LCK of the file's directory, which the first open that needs it
// creates with the directory's writers' permissions), so the file's own
// byte-range lock space holds only the callers' locks and, on a POSIX host,
// a lock of byte 2^32, where DOSBox-X keeps a DOS program's sharing mode: an
// open meets those by the DOS table, and a deny open takes one, so that
// DOSBox-X sees its mode (dos_emulator_modes_posix.cpp). An open is refused
// for a conflicting open that stands, or for one still deciding once its
// decision outlasts a spin of 200 ms of Clock (a stopped process); on
// Windows the system's share modes, taken first, also refuse it for an open
// of another program still deciding. An
// open that cannot reach the lock file, or finds that a lock file its
// process holds claims in was deleted, renamed or replaced, is kAccessDenied
// after one line on standard error that names it; but a deny-none read that
// cannot reach it stands without its claim (deny-read opens do not see it).
// The lock file is found among the directory's names as a data file is,
// without regard to case, and a file's claims are the same whatever the
// case of its name.
//
// A file or directory that the layer creates gets its directory's group,
// read and write (and search) for that group when the directory is
// group-writable, and nothing for others, whatever the umask and the
// directory's mode: a stranger who could open a file could lock it.
OpenResult Open(const char* dos_path, OpenMode mode, Sharing sharing);

// The DOS path the stream was opened with, as given to Open.
const char* Name(const Stream* stream);

// Closes the stream if CloseAll has not closed it already, releasing its
// locks and its sharing claim, and frees it. Null is ignored.
void Close(Stream* stream);

// Closes every stream opened through Open that is still open, each once. The
// Stream objects stay valid (every call on them fails) until their owner calls
// Close, which then only frees them.
void CloseAll();

// True while the stream's handle is open (false after CloseAll).
bool IsOpen(const Stream* stream);

// ---- Positioned transfers of whole blocks -----------------------------------
// These never use the stream's read-ahead buffer: a block read always comes
// from the file itself, and a block write is in the file (visible to every
// other process) when the call returns. Both move the position by the bytes
// transferred.

// Reads up to `bytes` bytes at the current position. Returns the count read;
// fewer than asked means end of file or an error (see Error).
std::size_t Read(Stream* stream, void* buffer, std::size_t bytes);

// Writes `bytes` bytes at the current position. Returns the count written.
std::size_t Write(Stream* stream, const void* buffer, std::size_t bytes);

enum class Origin : std::uint8_t { kStart, kCurrent, kEnd };

// Moves the position. Returns kFailed for a negative target or a closed stream.
Status Seek(Stream* stream, std::int64_t offset, Origin origin);

// The current position, or -1 for a closed stream.
std::int64_t Tell(const Stream* stream);

// The file's length in bytes, or -1 when it cannot be read. The position does
// not change.
std::int64_t Length(Stream* stream);

// Makes every write of the stream reach the file. Writes are not held back by
// this layer, so this only reports whether the stream is usable: 0, or -1.
int Flush(Stream* stream);

// ---- Character transfers (the behaviour of fgetc, fputc, fgets, fputs and
// vfprintf on a binary stream) ------------------------------------------------
// Reads may be served from a read-ahead buffer; the buffer is dropped by every
// seek, block transfer, write and lock, so that a read made under a new lock
// sees what other processes wrote before they released theirs.

int GetChar(Stream* stream);                                         // 0..255, or -1 (also once AtEnd)
int PutChar(int c, Stream* stream);                                  // c as unsigned char, or -1
char* GetLine(char* buffer, int size, Stream* stream);               // buffer, or null
int PutString(const char* text, Stream* stream);                     // non-negative, or -1
int VPrintf(Stream* stream, const char* format, std::va_list args);  // count, or negative

bool AtEnd(const Stream* stream);  // the end-of-file flag
bool Error(const Stream* stream);  // the error flag

// ---- Byte-range locks (DOS function 5Ch) ---------------------------------------
// A lock is exclusive and never waits: it is kConflict when any byte of the
// range is locked through another open of the file, in this process or
// another, and also when it overlaps a range that this same stream holds. An
// unlock must name exactly a range this stream locked; otherwise it is
// kFailed and unlocks nothing. Ranges past the end of the file can be locked;
// on a POSIX host a range that reaches byte 2^32 (DOSBox-X's sharing modes)
// is kFailed.
// Closing the stream, or the death of the process, releases its locks.

Status Lock(Stream* stream, std::uint32_t offset, std::uint32_t length);
Status Unlock(Stream* stream, std::uint32_t offset, std::uint32_t length);

// A shared lock: as Lock, but it coexists with other shared locks of the
// range and excludes, and is excluded by, every exclusive one. Unlock
// releases it.
Status LockShared(Stream* stream, std::uint32_t offset, std::uint32_t length);

enum class LockKind : std::uint8_t { kExclusive, kShared };

// Lock or LockShared, waiting up to `milliseconds` for other opens to let go
// of the range: kOk as soon as they have, kConflict when the time passes
// first or the wait is cut short (a signal), at once for a range this stream
// holds. On a POSIX host the wait is the kernel's own blocking lock, queued
// where the file system queues lock requests (a network file system's
// server), so that a release wakes the waiter at once and waiters never race
// each other with attempts; elsewhere it is attempts a few milliseconds
// apart. Replaceable, so that tests wait on their own clock.
using LockWaitFunction = Status (*)(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                                    std::uint32_t milliseconds);
extern LockWaitFunction LockWait;
Status DefaultLockWait(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                       std::uint32_t milliseconds);

// Waits up to `milliseconds` for the opens in the way of opening `dos_path`
// with `mode` and `sharing` (an Open that was kConflict) to let go: kOk as
// soon as the claims that refused it are given up (the next Open may still
// meet another that came first), kConflict when the time passes first or
// the wait is cut short. On a POSIX host it is the kernel's blocking lock
// on those claims' bytes in the lock file, so that their release wakes it
// at once; kFailed, without waiting, where the host has no such wait (the
// Windows build) or the lock file cannot be had: the caller then pauses and
// tries again. Replaceable, so that tests wait on their own clock.
using OpenWaitFunction = Status (*)(const char* dos_path, OpenMode mode, Sharing sharing,
                                    std::uint32_t milliseconds);
extern OpenWaitFunction OpenWait;
Status DefaultOpenWait(const char* dos_path, OpenMode mode, Sharing sharing, std::uint32_t milliseconds);

// The installation check of the file-sharing module, made on the file system
// that holds `dos_path` (a directory or a file): true exactly where the
// byte-range locks above work there. Also true when the path cannot be
// examined at all (its own open then reports why).
bool SharingModulePresent(const char* dos_path);

// Whether a read under a lock is sure to see every host's last write under
// it, on the file system that holds `dos_path` (a directory): true on a
// local file system, and on a GlusterFS volume mounted with direct I/O and
// zero timeouts whose caching translators are off and client.strict-locks
// on. False on any other FUSE or network file system, with `advice` saying
// what it is and, for GlusterFS, each setting to change. True where the path
// cannot be examined (its open then says why), and on Windows, whose mounts
// are not looked into. A local disk costs one call; a FUSE mount a few more.
bool LockedReadsCoherent(const char* dos_path, std::string* advice);

// ---- Who stands in the way (for notes while waiting, and for inspection) -------

// A process that holds a lock or an open; pid 0 when the host cannot tell.
struct Holder {
  std::int64_t pid = 0;
  std::string command;  // its command name, when the host can tell
};

// The holder of a lock on any byte of (offset, length) through another open
// of the stream's file. False when no such lock is held now.
bool FindLockHolder(Stream* stream, std::uint32_t offset, std::uint32_t length, Holder* holder);

// The holder of an open that refuses opening `dos_path` with `mode` and
// `sharing` now. False when there is none, or it cannot be told.
bool FindSharingHolder(const char* dos_path, OpenMode mode, Sharing sharing, Holder* holder);

// One byte-range lock on a file, as the host's lock table shows it.
struct LockInfo {
  std::uint64_t offset = 0;
  std::int64_t length = 0;  // -1: to the end of the file, however far it grows
  bool write = true;        // an exclusive lock; else a shared one
  bool per_open = true;     // held by an open (as ours are); else by a process
  Holder holder;
  // On a directory's sharing lock file (SHARING.LCK): the file whose slot
  // the lock lies in and what its bytes claim, in a few words; else empty.
  std::string claim;
};

// One sharing claim on a file: an open with write access, or a deny-write open.
struct ClaimInfo {
  bool deny_write = false;
  Holder holder;
};

// Every byte-range lock on the file `dos_path` (by offset), and the sharing
// claims of its opens. kFileNotFound/kPathNotFound when it does not exist;
// kFailed when the host does not show its locks. Where the host's lock
// table does not show the file system's locks (FUSE: they are kept by the
// file system, on every host that mounts it), `asked` becomes true and the
// locked ranges are found by asking the file system, one lock for each
// range however many share it, and without their holders.
Status ListLocks(const char* dos_path, std::vector<LockInfo>* locks, std::vector<ClaimInfo>* claims,
                 bool* asked);

// While an object of this class lives, the host's lock table is read once,
// at the first question that needs it (ListLocks, FindLockHolder,
// FindSharingHolder), and every later question is answered from that
// reading: a view of many files reads every process's descriptors in one
// pass. Objects nest, the outermost one's reading serving all; with none
// alive every question reads the table anew. Nothing to do on Windows, which
// names no holder.
class LockTableSnapshot {
 public:
  LockTableSnapshot();
  ~LockTableSnapshot();
  LockTableSnapshot(const LockTableSnapshot&) = delete;
  LockTableSnapshot& operator=(const LockTableSnapshot&) = delete;
};

// ---- A file's date and time (DOS function 57h) ----------------------------------
// DOS packed words, local time: date = (year - 1980) << 9 | month << 5 | day,
// time = hour << 11 | minute << 5 | second / 2. Years 1980 to 2107.

Status GetDateTime(Stream* stream, std::uint16_t* date, std::uint16_t* time);
// Sets the file's modification time.
Status SetDateTime(Stream* stream, std::uint16_t date, std::uint16_t time);

// ---- Paths, drives and the current directory ----------------------------------
// DOS paths map onto the host as a DOS emulator's mounts do. By default drive
// C: is the host root. The environment variable DOS_DRIVES, when set, lists
// the drives as LETTER=HOSTDIR entries separated by ';', and only those exist.
// Both '\' and '/' separate components; "." and ".." never climb above a
// drive's root. A DOS name is one file: each component is the host name
// spelled exactly as given when there is one, else the one host name that
// matches it without regard to ASCII case; when several match and none is
// spelled as given, the path is refused (kAccessDenied, after one line on
// standard error naming them). A path that begins, in any case, with a
// directory that CurrentDirectory or DosPath rendered in this process keeps
// the host names of that rendering for those components, so that the current
// directory stays the directory it named when its name comes back upper-cased.
// White space around a DOS_DRIVES entry is not part of it.

// The existence test of a path (access mode 0).
bool Exists(const char* dos_path);

// Maps a DOS path to the host path it names. A missing last component keeps
// the spelling given; a missing drive or directory is kPathNotFound; a name
// that several host names match is kAccessDenied.
Status HostPath(const char* dos_path, std::string* host_path);

// Renders a host path (absolute, or relative to the host's current directory)
// in DOS form on the drive whose host directory is its longest prefix, in the
// case the host stores it. kPathNotFound when it lies outside every drive.
Status DosPath(const std::string& host_path, std::string* dos_path);

// The DOS path of `host_path`, as DosPath gives it, when that DOS path leads
// back to `host_path` as every open resolves it (HostPath), and without
// remembering the rendering: for a program that lists host directories
// (node directories, the tree) and treats each as the data layer would.
// kPathNotFound as DosPath's, and for a case twin that its DOS path does not
// reach (`mwork` beside `MWORK`, where C:\MAIN\MWORK means `MWORK`).
Status DosPathReaching(const std::string& host_path, std::string* dos_path);

// The current drive and directory as DOS shows it: C:\BBS\NODE1, or C:\ at
// the root. kPathNotFound when the host's current directory lies outside every
// drive; kFileNotFound when it was removed while in use; kAccessDenied when the
// host cannot tell it otherwise; kFailed when the text with its terminator does
// not fit in `size`.
Status CurrentDirectory(char* buffer, std::size_t size);

// Creates the host directory `host_path` (its parent must exist), with the
// permissions that files created by Open get: those of the parent's writers,
// whatever the umask. kOk; kAccessDenied when permission refuses it, `error`
// then naming the directory that refused, with its mode and owner (one on
// the way that this user may not enter, or the parent); kFailed when it
// exists or cannot be made otherwise, with the host's reason in `error`.
Status MakeHostDirectory(const std::string& host_path, std::string* error);

// What users who are neither the owner of the host file or directory
// `host_path` nor in its group may do to it: kWrite when they may write it
// (replace or delete its files, for a directory), kRead when they may only
// read it (list it, for a directory: its files are reached only as far as
// their own modes let them), kNone otherwise, and where the host keeps access
// lists instead of modes (Windows) or the path cannot be examined.
enum class Others : std::uint8_t { kNone, kRead, kWrite };
Others OthersMay(const std::string& host_path);

// ---- Why a path cannot be used ----------------------------------------------------
// For the line a program prints before it gives up on an open or a path. The
// host is asked again, so what these say is what stands in the way now.

// What stands between this process and opening `dos_path` with `mode`: a
// drive that does not exist (with what DOS_DRIVES names, and each of its
// entries that names no drive), a directory on the way that is missing or
// that this user may not enter or list, a file this user may not read or
// write, a directory in which it may not create the file, a read-only file
// system, a directory or device in the file's place. `status` is kOk when
// nothing does; kFileNotFound when only the file is missing (and nothing
// keeps `mode` from creating it, where it creates); kPathNotFound or
// kAccessDenied otherwise, `reason` then saying why in a few words that name
// host paths. `reason` is empty where the host has said why already (a name
// that several host names match).
struct PathTrouble {
  Status status = Status::kOk;
  std::string reason;
};
PathTrouble ExaminePath(const char* dos_path, OpenMode mode);

// Why the host path (absolute, or relative to the current directory; "." is
// that directory) lies on no DOS drive: what DOS_DRIVES names, and each of
// its entries that names no drive. Empty when it lies on one.
std::string WhyOnNoDrive(const std::string& host_path);

// ---- Time and process ------------------------------------------------------------

// Opens the null device on each of the standard descriptors 0, 1 and 2 (on
// Windows, the standard handles and the C runtime's descriptors) that is not
// open, so that no file the program opens later takes its place and gets what
// the program prints. Call it first thing in main, before any file is opened.
// False when the null device cannot be opened; nothing is then safe to open.
bool OpenMissingStandardStreams();

// Makes the host's signals for a write past the process's file size limit
// and for a write to a pipe that nobody reads failed writes instead, which
// the program reports. Writes of this layer that would pass the limit fail
// whole, before a byte is written. Call it once, first thing in main.
void ReportWriteLimitsAsErrors();

// Why the last open or block write of this layer failed, in a few words
// ("too many files are open in this process", "no space is left on the
// device", "it would pass the file size limit of 4096 bytes"); empty when
// it succeeded or the host gave no reason.
const std::string& LastFailure();

// True when standard output is open now. Asked before
// OpenMissingStandardStreams, it tells whether the program was given an
// output at all, since the null device stands in for a missing one after.
bool StandardOutputOpen();

// True when standard error is a terminal (where notes about waits are shown).
bool ErrorOutputIsTerminal();
// True when standard input and standard output are both a terminal (where a
// full-screen view can run).
bool InteractiveTerminal();

// The pause between attempts of a wait, of `milliseconds`. Replaceable, so
// that tests count pauses instead of sleeping.
using PauseFunction = void (*)(std::uint32_t milliseconds);
extern PauseFunction Pause;
void DefaultPause(std::uint32_t milliseconds);

// Milliseconds of a monotonic clock, for the bounds of waits. Replaceable
// with Pause and LockWait, so that tests move time themselves.
using ClockFunction = std::int64_t (*)();
extern ClockFunction Clock;
std::int64_t DefaultClock();

// What a line for the sysop is about.
enum class LineKind : std::uint8_t {
  kWaiting,  // a wait for another process that has lasted a while
  kTrouble,  // why a file cannot be used, a wait given up, a file system's limits
};

// Where the lines for the sysop go (the data layer's notes of waits and
// troubles, and the platform's own complaints, which begin with the
// program's name): null, the default, for standard error; otherwise the
// handler gets each line, without a line end. Process-wide; a program sets it
// while no operation runs.
using LineHandler = void (*)(LineKind kind, const std::string& line);
extern LineHandler SysopLines;

// Gives the line to SysopLines, or else to WriteSysopLine.
void SayLine(LineKind kind, const std::string& line);
// Writes the line and a line end to standard error, after what stands on
// standard output (which the line often explains).
void WriteSysopLine(const std::string& line);

// Makes the paths use `mapping`, in the form of DOS_DRIVES, instead of the
// environment's DOS_DRIVES; nullopt goes back to the environment. An empty
// mapping names no drive. Process-wide, as the environment is.
void UseDriveMapping(std::optional<std::string> mapping);

// The drive mapping in use, for a line to the sysop: "DOS_DRIVES=C=/srv/bbs",
// or "DOS_DRIVES not set".
std::string DriveMappingInUse();

// Registers a handler that runs when the program ends through a normal exit,
// before static objects are destroyed. False when it cannot be registered.
bool RegisterExitHandler(void (*handler)());

}  // namespace platform
