// Sharing claims of opens on a Windows host: LockFileEx on the lock file of
// the file's directory, taken beside the share modes of CreateFile, so that
// the opens of programs of other builds on the same files (Linux programs
// beside Wine, or across a network share) meet these by DOS rules too.
//
// Every claim has a handle of the lock file of its own, opened at its name
// each time; closing the handle, or the end of the process, drops every
// lock it holds. The handle shares reading and writing but not deletion, so
// no Windows program can delete or replace the lock file while a claim is
// held there; a program of another build can (a Linux one beside Wine).
// So, as on every host, an open first checks that each lock file its
// process holds claims in is still the file at its name, and is refused
// with a line otherwise; and once decided, that the one it decided in still
// is, deciding again in the new one otherwise.
//
// Each byte of a claim is a lock of its own, since Windows gives up only
// whole locks, and looks are locks too: see sharing_protocol.cpp for the
// order of both.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sharing_protocol.h"
#include "platform/windows_internal.h"

namespace platform::internal {

namespace {

using namespace sharing;

// Every claim's handle in this process, with its lock file's path. Never
// destroyed: exit handlers may still close streams.
std::vector<std::pair<HANDLE, std::string>>& g_claims = *new std::vector<std::pair<HANDLE, std::string>>;

// How often an open begins again because the lock file it decided in lost
// its name meanwhile, before it gives up.
constexpr int kNameAttempts = 3;

// A slot's claimed bytes in the order they are claimed: deciding bytes
// first, so that a look in between sees an open still deciding. They are
// given up in the other order.
constexpr std::int64_t kClaimOrder[] = {kAccessDeciding, kDenialDeciding, kAccess, kDenial};

// The slot that `byte` (from the write slot) is in.
std::int64_t SlotAt(std::int64_t byte) { return byte - byte % kSlotBytes; }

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
    const std::int64_t slot = SlotAt(first);
    for (int i = 3; i >= 0; --i) {
      if (InRange(slot + kClaimOrder[i], first, length)) Unlock(slot + kClaimOrder[i]);
    }
  }

  // Each kind's bytes behind its gate: the deciding byte, then, holding it,
  // the standing byte.
  Seen Look(std::int64_t first, std::int64_t length) override {
    Seen seen;
    const std::int64_t slot = SlotAt(first);
    const bool accessors = first <= slot + kAccess;
    const bool deniers = first + length > slot + kDenial;
    if (accessors && !TakeGate(slot + kAccessLookGate, &seen)) return seen;
    if (deniers && !TakeGate(slot + kDenialLookGate, &seen)) {
      if (accessors) Unlock(slot + kAccessLookGate);
      return seen;
    }
    if (accessors) LookAtKind(slot + kAccessDeciding, slot + kAccess, &seen, &seen.access_deciding);
    if (deniers && !seen.failed)
      LookAtKind(slot + kDenialDeciding, slot + kDenial, &seen, &seen.denial_deciding);
    if (deniers) Unlock(slot + kDenialLookGate);
    if (accessors) Unlock(slot + kAccessLookGate);
    return seen;
  }

  // A look made of locks cannot see past this open's own claims.
  bool LooksPastOwnClaims() const override { return false; }

  Status ClaimAlone(std::int64_t slot) override {
    return ClaimAs(slot + kAccessDeciding, kDenialDeciding + 1, true);
  }

 private:
  bool Lock(std::int64_t byte, bool exclusive) {
    if (Injected(FaultPoint::kOpen)) return false;
    OVERLAPPED at = At(static_cast<std::uint64_t>(slot_ + byte));
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    return LockFileEx(file_, flags, 0, 1, 0, &at) != 0;
  }

  // Giving up cannot be made to fail; its checkpoint only pauses.
  void Unlock(std::int64_t byte) {
    Injected(FaultPoint::kGiveUp);
    OVERLAPPED at = At(static_cast<std::uint64_t>(slot_ + byte));
    UnlockFileEx(file_, 0, 1, 0, &at);
  }

  // The bytes in range, all or none.
  Status ClaimAs(std::int64_t first, std::int64_t length, bool exclusive) {
    const std::int64_t slot = SlotAt(first);
    for (int i = 0; i < 4; ++i) {
      const std::int64_t byte = slot + kClaimOrder[i];
      if (!InRange(byte, first, length) || Lock(byte, exclusive)) continue;
      const Status status = LockFailure(path_, GetLastError());
      for (int j = i - 1; j >= 0; --j) {
        if (InRange(slot + kClaimOrder[j], first, length)) Unlock(slot + kClaimOrder[j]);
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

// Whether a lock file that cannot be had leaves a deny-none read to stand
// without a claim: one it may not make or write, or a read-only medium.
bool ReaderStandsUnclaimed(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_FILE_NOT_FOUND ||
         error == ERROR_PATH_NOT_FOUND;
}

// The line and status of a lock file that cannot be opened.
Status LockFileFailure(const std::string& path, DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Status::kConflict;
    case ERROR_FILE_NOT_FOUND:
      // Opened to be made if missing, beside a file just opened: the file
      // system will not show the name.
      Complain(CannotKeepSharingModes(path,
                                      "Windows error 2 (the file system hides the name: a Samba share "
                                      "must not hide it with veto files)"));
      return Status::kAccessDenied;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      Complain(CannotKeepSharingModes(
          path, "Windows error " + std::to_string(error) + " (" + kDirectoriesMustBeWritable + ")"));
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

// Which file a handle has open.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(HANDLE handle, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Which file is at `path` now; false when none is.
bool IdAt(const std::string& path, FileId* id) {
  const HANDLE named = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool known = IdOf(named, id);
  CloseHandle(named);
  return known;
}

// Whether the file at `path` is the one `handle` has open: a lock file
// deleted, renamed or replaced is not, and claims in it no longer meet
// those of opens that found the file at the name since.
bool IsNamed(const std::string& path, HANDLE handle) {
  FileId named, held;
  return IdAt(path, &named) && IdOf(handle, &held) && named == held;
}

// False, after a line, when a lock file this process holds claims in no
// longer has its name. Each lock file's name is looked up once.
bool ClaimsNamed() {
  std::vector<std::pair<std::string, FileId>> named;
  for (const auto& [handle, path] : g_claims) {
    auto at =
        std::find_if(named.begin(), named.end(), [&path](const auto& known) { return known.first == path; });
    if (at == named.end()) {
      FileId id;
      at = named.emplace(named.end(), path, IdAt(path, &id) ? id : FileId{});
    }
    FileId held;
    if (!IdOf(handle, &held) || !(held == at->second)) {
      Complain(LockFileGone(path));
      return false;
    }
  }
  return true;
}

// The claim of one open in the lock file at `path`; `moved` set when the
// file lost its name while the open decided in it, which then holds nothing.
Status ClaimIn(const std::string& path, std::string_view name, const Roles& roles, HANDLE* claim,
               bool* moved) {
  const HANDLE file = Injected(FaultPoint::kOpen) ? INVALID_HANDLE_VALUE
                                                  : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // On a read-only medium nobody can write the file, nor claim; a deny-none
    // read stands without a claim wherever the lock file cannot be had.
    if (error == ERROR_WRITE_PROTECT && !roles.writes) return Status::kOk;
    if (!roles.writes && !roles.Denies() && ReaderStandsUnclaimed(error)) return Status::kOk;
    return LockFileFailure(path, error);
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) FitCreated(path, /*directory=*/false);
  WindowsClaimBytes bytes(file, path, SlotOfName(name));
  const Status status = Decide(bytes, roles);
  *moved = status != Status::kFailed && !IsNamed(path, file);
  if (status != Status::kOk || *moved) {
    CloseHandle(file);
    return status;
  }
  *claim = file;
  g_claims.emplace_back(file, path);
  return Status::kOk;
}

}  // namespace

Status TakeClaim(const std::string& host_path, const Roles& roles, HANDLE* claim) {
  *claim = INVALID_HANDLE_VALUE;
  const std::string path = LockFileOf(host_path);
  const std::size_t separator = LastSeparator(host_path);
  const std::string_view name = separator == std::string::npos
                                    ? std::string_view(host_path)
                                    : std::string_view(host_path).substr(separator + 1);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!ClaimsNamed()) return Status::kAccessDenied;
    bool moved = false;
    const Status status = ClaimIn(path, name, roles, claim, &moved);
    if (!moved) return status;
  }
  return Status::kFailed;
}

void ReleaseClaim(HANDLE* claim) {
  if (*claim != INVALID_HANDLE_VALUE) {
    std::erase_if(g_claims,
                  [claim](const std::pair<HANDLE, std::string>& held) { return held.first == *claim; });
    CloseHandle(*claim);
  }
  *claim = INVALID_HANDLE_VALUE;
}

}  // namespace platform::internal
