// MWORK\WHOSON.DAT: one 4096-byte record per node, record n for node n. Each
// record carries a byte ring through which any process passes bytes and texts
// to that node.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

// The ring's slots. The ring is empty exactly when RingPut equals RingGet, so
// it holds at most kRingSize - 1 unread bytes.
inline constexpr std::uint16_t kRingSize = 1024;
inline constexpr std::uint16_t kRingCapacity = kRingSize - 1;

#pragma pack(push, 1)
struct WHOSONDATA {
  std::uint8_t WhoArea0[61];  // not interpreted; written back as read
  std::uint8_t Ring[kRingSize];
  std::uint8_t WhoArea1085[4];  // not interpreted; written back as read
  std::uint16_t RingPut;        // slot that the next put fills
  std::uint16_t RingGet;        // slot that the next take reads
  std::uint8_t Reserved[3003];
};
#pragma pack(pop)

static_assert(sizeof(WHOSONDATA) == 4096);
static_assert(offsetof(WHOSONDATA, WhoArea0) == 0);
static_assert(offsetof(WHOSONDATA, Ring) == 61);
static_assert(offsetof(WHOSONDATA, WhoArea1085) == 1085);
static_assert(offsetof(WHOSONDATA, RingPut) == 1089);
static_assert(offsetof(WHOSONDATA, RingGet) == 1091);
static_assert(offsetof(WHOSONDATA, Reserved) == 1093);

// A ring index wrapped into 0..1023, also one that a damaged record holds.
inline std::uint16_t RingSlot(std::uint32_t index) { return static_cast<std::uint16_t>(index % kRingSize); }
// The unread bytes of a record's ring, 0 to kRingCapacity.
inline std::uint16_t RingUnread(const WHOSONDATA& record) {
  return RingSlot(RingSlot(record.RingPut) + std::uint32_t{kRingSize} - RingSlot(record.RingGet));
}

// The ring operations work on an open file. Each change is a read-modify-write
// of the node's whole record under one lock, held from the read to the write
// (HoldLock), so that puts from any number of processes and takes from any
// number of processes are applied one after another. A node without a record
// (0 or below, or past the end of the file) changes nothing: no data, no byte,
// nothing stored. Indices found outside 0..1023 are taken modulo 1024.
class WHOSON_DAT : public DATAFILE<WHOSONDATA> {
 public:
  using DATAFILE::Open;
  std::int16_t Open();  // MWORK\WHOSON.DAT in the main directory

  // 1 when the node's ring holds unread bytes, else 0.
  std::int16_t RingHasData(std::int16_t node);
  // The next unread byte, 0 to 255, or -1 when the ring is empty.
  std::int16_t RingGetByte(std::int16_t node);
  // Appends the low 8 bits of `c`. A full ring stores nothing: 1 when the byte
  // was stored, else 0.
  std::int16_t RingPutByte(std::int16_t node, std::int16_t c);
  // Appends the characters of `text` without its NUL, all of them as one
  // unbroken run or, when they do not fit, none: 1 when stored, else 0. The
  // record is rewritten even for an empty text.
  std::int16_t RingPutString(std::int16_t node, const char* text);

  // Taking in two steps, for a taker that passes the bytes on and must not
  // lose them when it fails or dies in between. RingPeek copies the unread
  // bytes into `bytes` (room for kRingCapacity) and returns how many, taking
  // none; `*get` is then the slot of the first. RingTake takes `count` bytes
  // when the next take still reads slot `get` and that many are unread, that
  // is when no other taker has come between: 1 when taken, else 0.
  std::uint16_t RingPeek(std::int16_t node, std::uint8_t* bytes, std::uint16_t* get);
  std::int16_t RingTake(std::int16_t node, std::uint16_t get, std::uint16_t count);

 private:
  // Reads the record, with its lock kept for the WriteBack that must follow
  // when `held`. False, with no lock kept, when the node has no record: the
  // read itself tells, so no length is asked first.
  bool ReadRing(std::int16_t node, bool held);
  // Clears the reserved area and writes the record, releasing the held lock.
  void WriteBack(std::int16_t node);
  std::uint16_t Unread() const;
  void Append(std::uint8_t byte);
};

}  // namespace tavrin
