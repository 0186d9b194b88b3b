// The floors: the fewest system calls that a transfer's locking rule allows,
// written straight against the host. A locked transfer is an open-file-
// description lock of the bytes, one pread/pwrite and the unlock; an unlocked
// one is the pread/pwrite alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bench_tree.h"
#include "dataset/user_index.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {

inline void FloorLock(int fd, short type, off_t offset, std::size_t size) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = static_cast<off_t>(size);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) Die("floor lock");
}

inline void FloorRead(int fd, void* buffer, std::size_t size, off_t offset) {
  if (pread(fd, buffer, size, offset) != static_cast<ssize_t>(size)) Die("floor pread");
}

inline void FloorWrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  if (pwrite(fd, buffer, size, offset) != static_cast<ssize_t>(size)) Die("floor pwrite");
}

inline void FloorLockedRead(int fd, void* buffer, std::size_t size, off_t offset) {
  FloorLock(fd, F_WRLCK, offset, size);
  FloorRead(fd, buffer, size, offset);
  FloorLock(fd, F_UNLCK, offset, size);
}

inline void FloorLockedWrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  FloorLock(fd, F_WRLCK, offset, size);
  FloorWrite(fd, buffer, size, offset);
  FloorLock(fd, F_UNLCK, offset, size);
}

// The index's name work, written plainly for names without a 255 byte (those
// of the benchmarks): the home slot, h = (h * 256 + byte) mod 65521 over the
// upper-cased bytes, four bytes a remainder; and the comparison of a slot's
// name, bounded by its 61-byte field, with ASCII letters without case.
inline char FloorUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::int32_t FloorHomeSlot(std::string_view name) {
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 4 <= name.size(); i += 4) {
    std::uint32_t four = 0;
    for (std::size_t k = i; k < i + 4; ++k)
      four = four << 8 | static_cast<unsigned char>(FloorUpper(name[k]));
    h = (h << 32 | four) % 65521;
  }
  for (; i < name.size(); ++i) h = (h * 256 + static_cast<unsigned char>(FloorUpper(name[i]))) % 65521;
  return static_cast<std::int32_t>(h) + 1;
}

inline bool FloorNameIs(const char (&field)[61], std::string_view name) {
  const void* end = std::memchr(field, '\0', sizeof field);
  const std::size_t length =
      end == nullptr ? sizeof field : static_cast<std::size_t>(static_cast<const char*>(end) - field);
  if (length != name.size()) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (FloorUpper(field[i]) != FloorUpper(name[i])) return false;
  return true;
}

// A lookup's same work written raw: its home slot hashed from the name, the
// locked reads of kSlotsPerRead slots from there on, each cut at slot 65521
// as the search cuts it, and the name compared with every slot read until
// its own slot (a hit) or the empty slot that ends the run (a miss); so the
// same reads of the same file in the same order, just as cold in the caches.
// Returns the reads made; `found` points to the entry in `slots`, or is null.
inline int FloorSearch(int fd, std::string_view name, USERSINDEX (&slots)[kSlotsPerRead],
                       const USERSINDEX** found) {
  std::int32_t s = FloorHomeSlot(name);
  int reads = 0;
  for (;;) {
    const std::int32_t count = std::min<std::int32_t>(kSlotsPerRead, kIndexSlots - s + 1);
    FloorLockedRead(fd, slots, static_cast<std::size_t>(count) * sizeof(USERSINDEX),
                    static_cast<off_t>(s - 1) * static_cast<off_t>(sizeof(USERSINDEX)));
    ++reads;
    for (std::int32_t k = 0; k < count; ++k) {
      if (slots[k].Name[0] == '\0') {
        *found = nullptr;
        return reads;
      }
      if (FloorNameIs(slots[k].Name, name)) {
        *found = &slots[k];
        return reads;
      }
    }
    s = s + count > kIndexSlots ? 1 : s + count;
  }
}

}  // namespace bench
