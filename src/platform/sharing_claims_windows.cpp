// Sharing claims of opens on a Windows host: LockFileEx on the lock file of
// the file's directory, taken beside the share modes of CreateFile, so that
// the opens of programs of other builds on the same files (Linux programs
// beside Wine, or across a network share) meet these by DOS rules too.
//
// Every claim has a handle of the lock file of its own, opened at its name
// each time, so it always meets the claims of every open that opened the
// file there since; closing the handle, or the end of the process, drops
// every lock it holds. The handle shares reading and writing but not
// deletion, so no Windows program can delete or replace the lock file while
// a claim is held there.
//
// Each byte of a claim is a lock of its own, since Windows gives up only
// whole locks, and looks are locks too: see sharing_protocol.cpp for the
// order of both.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sharing_protocol.h"
#include "platform/windows_internal.h"

namespace platform::internal {

namespace {

using namespace sharing;

// A claim's bytes in the order they are claimed: deciding bytes first, so
// that a look in between sees an open still deciding. They are given up in
// the other order.
constexpr std::int64_t kClaimOrder[] = {kWriterDeciding, kDenyWriteDeciding, kWriter, kDenyWrite};

bool InRange(std::int64_t byte, std::int64_t first, std::int64_t length) {
  return byte >= first && byte < first + length;
}

// What a lock the lock file's file system refused means.
Status LockFailure(const std::string& path, DWORD error) {
  if (error == ERROR_LOCK_VIOLATION) return Status::kConflict;
  if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) return Status::kFailed;
  Complain(CannotKeepSharingModes(
      path, std::string(kNoByteRangeLocks) + " (Windows error " + std::to_string(error) + ")"));
  return Status::kAccessDenied;
}

class WindowsClaimBytes final : public ClaimBytes {
 public:
  WindowsClaimBytes(HANDLE file, const std::string& path, std::int64_t slot)
      : file_(file), path_(path), slot_(slot) {}

  Status Claim(std::int64_t first, std::int64_t length) override { return ClaimAs(first, length, false); }

  // An exclusive try cannot tell a standing open from a look.
  bool StandingInTheWay(std::int64_t, std::int64_t) override { return false; }

  void Withdraw(std::int64_t first, std::int64_t length) override {
    for (int i = 3; i >= 0; --i) {
      if (InRange(kClaimOrder[i], first, length)) Unlock(kClaimOrder[i]);
    }
  }

  // Each kind's bytes behind its gate: the deciding byte, then, holding it,
  // the standing byte.
  Seen Look(std::int64_t first, std::int64_t length) override {
    Seen seen;
    const bool writers = first <= kWriter;
    const bool deniers = first + length > kDenyWrite;
    if (writers && !TakeGate(kWritersLookGate, &seen)) return seen;
    if (deniers && !TakeGate(kDeniersLookGate, &seen)) {
      if (writers) Unlock(kWritersLookGate);
      return seen;
    }
    if (writers) LookAtKind(kWriterDeciding, kWriter, &seen, &seen.writer_deciding);
    if (deniers && !seen.failed) LookAtKind(kDenyWriteDeciding, kDenyWrite, &seen, &seen.denier_deciding);
    if (deniers) Unlock(kDeniersLookGate);
    if (writers) Unlock(kWritersLookGate);
    return seen;
  }

  // The decision of a deny-write open with write access: all four bytes
  // exclusive, or a look holding nothing, until it stands or is refused.
  Status DecideHoldingAll() {
    for (int attempt = 0; attempt < kDecisionAttempts; ++attempt) {
      Status status = ClaimAs(kWriterDeciding, kDenyWriteDeciding + 1, true);
      if (status == Status::kOk) {
        Unlock(kWriterDeciding);
        Unlock(kDenyWriteDeciding);
        return Status::kOk;
      }
      if (status != Status::kConflict) return status;
      const Seen seen = Look(kWriterDeciding, kDenyWriteDeciding + 1);
      if (seen.failed) return Status::kFailed;
      if (seen.held && !seen.looking && !seen.writer_deciding && !seen.denier_deciding)
        return Status::kConflict;
      Nap();
    }
    return Status::kConflict;
  }

 private:
  bool Lock(std::int64_t byte, bool exclusive) {
    if (Injected(FaultPoint::kOpen)) return false;
    OVERLAPPED at = At(static_cast<std::uint64_t>(slot_ + byte));
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    return LockFileEx(file_, flags, 0, 1, 0, &at) != 0;
  }

  // Not a checkpoint: giving up cannot be made to fail.
  void Unlock(std::int64_t byte) {
    OVERLAPPED at = At(static_cast<std::uint64_t>(slot_ + byte));
    UnlockFileEx(file_, 0, 1, 0, &at);
  }

  // The bytes in range, all or none.
  Status ClaimAs(std::int64_t first, std::int64_t length, bool exclusive) {
    for (int i = 0; i < 4; ++i) {
      if (!InRange(kClaimOrder[i], first, length) || Lock(kClaimOrder[i], exclusive)) continue;
      const Status status = LockFailure(path_, GetLastError());
      for (int j = i - 1; j >= 0; --j) {
        if (InRange(kClaimOrder[j], first, length)) Unlock(kClaimOrder[j]);
      }
      return status;
    }
    return Status::kOk;
  }

  // False, with what `seen` must say, when the gate is not had: another
  // looker is at these bytes, or the lock failed.
  bool TakeGate(std::int64_t gate, Seen* seen) {
    if (Lock(gate, true)) return true;
    const Status status = LockFailure(path_, GetLastError());
    seen->failed = status != Status::kConflict;
    seen->held = seen->looking = !seen->failed;
    return false;
  }

  void LookAtKind(std::int64_t deciding, std::int64_t standing, Seen* seen, bool* kind_deciding) {
    if (!Lock(deciding, true)) {
      const Status status = LockFailure(path_, GetLastError());
      seen->failed = status != Status::kConflict;
      seen->held = *kind_deciding = !seen->failed;
      return;
    }
    if (Lock(standing, true)) {
      Unlock(standing);
    } else if (LockFailure(path_, GetLastError()) == Status::kConflict) {
      seen->held = true;
    } else {
      seen->failed = true;
    }
    Unlock(deciding);
  }

  HANDLE file_;
  const std::string& path_;
  std::int64_t slot_;
};

std::size_t LastSeparator(const std::string& host_path) { return host_path.find_last_of("\\/"); }

std::string LockFileOf(const std::string& host_path) {
  const std::size_t separator = LastSeparator(host_path);
  const std::string directory = separator == std::string::npos ? "." : host_path.substr(0, separator);
  return directory + "\\" + kLockFileName;
}

// The line and status of a lock file that cannot be opened.
Status LockFileFailure(const std::string& path, DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kConflict;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      Complain(CannotKeepSharingModes(
          path, "Windows error " + std::to_string(error) + " (" + kDirectoriesMustBeWritable + ")"));
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

}  // namespace

Status TakeClaim(const std::string& host_path, bool writes, bool denies_writes, HANDLE* claim) {
  *claim = INVALID_HANDLE_VALUE;
  if (!writes && !denies_writes) return Status::kOk;
  const std::string path = LockFileOf(host_path);
  const HANDLE file = Injected(FaultPoint::kOpen) ? INVALID_HANDLE_VALUE
                                                  : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // On a read-only medium nobody can write the file: nothing to deny.
    if (error == ERROR_WRITE_PROTECT && !writes) return Status::kOk;
    return LockFileFailure(path, error);
  }
  const std::size_t separator = LastSeparator(host_path);
  const std::string_view name = separator == std::string::npos
                                    ? std::string_view(host_path)
                                    : std::string_view(host_path).substr(separator + 1);
  WindowsClaimBytes bytes(file, path, SlotOfName(name));
  const Status status =
      writes && denies_writes ? bytes.DecideHoldingAll() : Decide(bytes, writes, denies_writes);
  if (status != Status::kOk) {
    CloseHandle(file);
    return status;
  }
  *claim = file;
  return Status::kOk;
}

void ReleaseClaim(HANDLE* claim) {
  if (*claim != INVALID_HANDLE_VALUE) CloseHandle(*claim);
  *claim = INVALID_HANDLE_VALUE;
}

}  // namespace platform::internal
