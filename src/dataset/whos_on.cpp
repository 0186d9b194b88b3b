#include "dataset/whos_on.h"

#include <cstring>

#include "dataset/directories.h"

namespace tavrin {

std::int16_t WHOSON_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\WHOSON.DAT"); }

// Read would be fatal for a record that does not exist; ReadIfPresent costs
// the same when it does.
bool WHOSON_DAT::ReadRing(std::int16_t node, bool held) {
  if (held) HoldLock = 1;
  if (!ReadIfPresent(node)) return false;
  Record.RingPut = RingSlot(Record.RingPut);
  Record.RingGet = RingSlot(Record.RingGet);
  return true;
}

void WHOSON_DAT::WriteBack(std::int16_t node) {
  std::memset(Record.Reserved, 0, sizeof Record.Reserved);
  Write(node);
}

std::uint16_t WHOSON_DAT::Unread() const { return RingUnread(Record); }

void WHOSON_DAT::Append(std::uint8_t byte) {
  Record.Ring[Record.RingPut] = byte;
  Record.RingPut = RingSlot(Record.RingPut + 1u);
}

std::int16_t WHOSON_DAT::RingHasData(std::int16_t node) {
  if (!ReadRing(node, false)) return 0;
  return Record.RingPut != Record.RingGet ? 1 : 0;
}

std::int16_t WHOSON_DAT::RingGetByte(std::int16_t node) {
  if (RingHasData(node) == 0 || !ReadRing(node, true)) return -1;
  // Another taker may have emptied the ring since the unlocked test; the
  // record still goes back, to release the lock.
  std::int16_t byte = -1;
  if (Unread() != 0) {
    byte = Record.Ring[Record.RingGet];
    Record.RingGet = RingSlot(Record.RingGet + 1u);
  }
  WriteBack(node);
  return byte;
}

std::int16_t WHOSON_DAT::RingPutByte(std::int16_t node, std::int16_t c) {
  if (!ReadRing(node, true)) return 0;
  const bool fits = Unread() < kRingCapacity;
  if (fits) Append(static_cast<std::uint8_t>(c));
  WriteBack(node);
  return fits ? 1 : 0;
}

std::int16_t WHOSON_DAT::RingPutString(std::int16_t node, const char* text) {
  if (!ReadRing(node, true)) return 0;
  const std::size_t length = std::strlen(text);
  const bool fits = length <= static_cast<std::size_t>(kRingCapacity - Unread());
  if (fits)
    for (std::size_t i = 0; i < length; ++i) Append(static_cast<std::uint8_t>(text[i]));
  WriteBack(node);
  return fits ? 1 : 0;
}

std::uint16_t WHOSON_DAT::RingPeek(std::int16_t node, std::uint8_t* bytes, std::uint16_t* get) {
  *get = 0;
  if (!ReadRing(node, false)) return 0;
  *get = Record.RingGet;
  const std::uint16_t count = Unread();
  for (std::uint16_t i = 0; i < count; ++i) bytes[i] = Record.Ring[RingSlot(*get + i)];
  return count;
}

std::int16_t WHOSON_DAT::RingTake(std::int16_t node, std::uint16_t get, std::uint16_t count) {
  if (!ReadRing(node, true)) return 0;
  const bool unchanged = Record.RingGet == get && Unread() >= count;
  if (unchanged) Record.RingGet = RingSlot(get + count);
  WriteBack(node);
  return unchanged ? 1 : 0;
}

}  // namespace tavrin
