// Every lock byte of the data files that guards a whole operation rather than
// one record transfer, in one list.
//
// Such a lock is taken through an OperationLock, on a handle of its own, for
// the length of an operation of several transfers. It must lie where no
// record transfer of its file ever locks, or a node's transfer would wait on
// another node's operation, and an operation on its own transfers. Each byte
// below is one that the file's records never reach:
//
// - USERS.IDX and ALIAS.IDX, the index-wide lock of AddName, RenameName, a
//   search that missed (taken shared), and repair: the byte just past slot 65521, the last
//   slot. No operation creates, extends or shortens an index file.
// - USERS.DAT, the user change lock of sysop::AddUser and sysop::RenameUser
//   (and of check while it counts the users), so that
//   users added at once get distinct numbers and a name is given once: the
//   first byte of record 65535, the number that FindUser gives for "not
//   found" and that is never a user's, so nothing reads or writes it.
// - WHOSON.DAT, the lock of its growth by sysop::CompleteBbs: the first byte
//   of record 32768, one past the last record a signed 16-bit node number
//   names, which no ring transfer touches.
// - a conference's header file M####.HDR, the lock of sysop::AddMessageHeader
//   appending a header: the first byte of record 32768, past the 32767
//   headers that the searches reach and that an add writes.
// - SYSDAT1.DAT, SYSDAT2.DAT and NODE.DAT, the lock of sysop::CompleteBbs
//   writing a missing record 1: the first byte of record 2, which nothing of a
//   one-record file transfers.
//
// The platform layer keeps sharing modes outside the data files; of its own
// it locks in them only, for an instant, the byte at 2^62 when it probes
// whether locks work there, far past any 32-bit offset. So the files' lock
// space holds only these, that probe and the records' own locks. Each of
// these locks is one byte long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataset/message_headers.h"
#include "dataset/user_index.h"
#include "dataset/user_records.h"
#include "dataset/whos_on.h"

namespace tavrin {

inline constexpr std::uint32_t kReservedLockLength = 1;

inline constexpr std::uint32_t kIndexLockOffset =
    static_cast<std::uint32_t>(kIndexSlots) * sizeof(USERSINDEX);

inline constexpr std::uint32_t kUserChangeLockOffset = (kUserNotFound - 1u) * sizeof(USERSDATA);

inline constexpr std::uint32_t kWhosOnGrowthLockOffset = std::uint32_t{INT16_MAX} * sizeof(WHOSONDATA);

// The headers an add appends, at most; the searches reach no further.
inline constexpr std::int32_t kHeaderAppendLimit = INT16_MAX;
inline constexpr std::uint32_t kHeaderAppendLockOffset = std::uint32_t{kHeaderAppendLimit} * sizeof(MHDRDATA);

// The first-record lock of a one-record file of records of type T.
template <typename T>
inline constexpr std::uint32_t kFirstRecordLockOffset = sizeof(T);

static_assert(std::uint64_t{kIndexSlots} * sizeof(USERSINDEX) <= UINT32_MAX);
static_assert(std::uint64_t{kUserNotFound - 1u} * sizeof(USERSDATA) <= UINT32_MAX);
static_assert(std::uint64_t{INT16_MAX} * sizeof(WHOSONDATA) <= UINT32_MAX);

}  // namespace tavrin
