// What the Windows sources of the platform layer share among themselves.
// Internal to src/platform/.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/sharing_protocol.h"

namespace platform::internal {

// The OVERLAPPED of a positioned call at `offset`.
inline OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// True when an armed fault fails this call; GetLastError then holds the
// Windows error of the same failure.
bool Injected(FaultPoint point);

// Gives a file or directory that this process has just made at `path` the
// permissions a BBS's files need. Under Wine, whose files take its server's
// umask (0644, directories 0755 with the usual 022), so that another user of
// the BBS's group is refused: read and write for the owner and the group (a
// directory: everything, its set-group-ID kept) and nothing for others,
// through an access list that Wine turns into those modes. On Windows the
// access list the directory passes on stands.
void FitCreated(const std::string& path, bool directory);

// Writes "PROGRAM: line" and a line end to standard error.
void Complain(const std::string& line);

// Takes the sharing claim of an open of the file at `host_path` with
// `roles`, in its directory's lock file (see sharing_protocol.cpp): kOk with
// *claim the lock-file handle that holds it (INVALID_HANDLE_VALUE for a
// deny-none read that cannot have the lock file, which claims nothing);
// kConflict when a conflicting open stands, or one still deciding outlasts a
// short spin; kAccessDenied, after a line, when the lock file cannot be
// used; kFailed otherwise.
Status TakeClaim(const std::string& host_path, const sharing::Roles& roles, HANDLE* claim);
// Gives the claim up: closing its handle drops every lock it holds.
void ReleaseClaim(HANDLE* claim);

}  // namespace platform::internal
