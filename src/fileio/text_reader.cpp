#include "fileio/text_reader.h"

#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "fileio/shared_file.h"

namespace tavrin {

ReaderSlot ReaderSlots[kReaderSlotCount] = {};

namespace {

constexpr int kLineFeed = 10;
constexpr int kCarriageReturn = 13;
constexpr int kEndOfText = 26;  // Ctrl-Z
constexpr int kNoByte = -1;

int FreeSlot() {
  for (int i = 0; i < kReaderSlotCount; ++i) {
    if (ReaderSlots[i].InUse == 0) return i;
  }
  return -1;
}

// Releases whatever the reader holds; each part may be missing.
void Destroy(TextReader* reader) {
  platform::Close(reader->Stream);
  delete[] reader->Buffer;
  delete reader;
}

// Reads the next block into Buffer. False at the end of the data, and when the
// block cannot be read whole: BytesConsumed then stays where it was, so that
// the next refill reads the same block again.
bool Refill(TextReader* reader) {
  if (reader->BytesConsumed == reader->FileSize) return false;
  const std::int32_t rest = reader->FileSize - reader->BytesConsumed;
  const std::int16_t n = rest > kReaderBlockSize - 1 ? kReaderBlockSize : static_cast<std::int16_t>(rest);
  // A failed read may have moved the stream part of the way into the block.
  const bool read = platform::Seek(reader->Stream, reader->BytesConsumed, platform::Origin::kStart) ==
                        platform::Status::kOk &&
                    LockedRead(reader->Buffer, static_cast<std::uint16_t>(n), 1, reader->Stream) == 1;
  if (!read) {
    reader->BytesLeft = 0;
    return false;
  }
  reader->BytesLeft = n;
  reader->NextByte = reader->Buffer;
  reader->BytesConsumed += n;
  return true;
}

// The byte at NextByte, refilling first when the block is spent; kNoByte
// when there is none.
int PeekByte(TextReader* reader) {
  if (reader->BytesLeft == 0 && !Refill(reader)) return kNoByte;
  return *reader->NextByte;
}

void Advance(TextReader* reader) {
  ++reader->NextByte;
  --reader->BytesLeft;
}

// Consumes the next byte of the text, pending CRs first. A Ctrl-Z ends the
// text for good and is not handed out.
int TakeByte(TextReader* reader) {
  if (reader->PendingCarriageReturns > 0) {
    --reader->PendingCarriageReturns;
    return kCarriageReturn;
  }
  const int byte = PeekByte(reader);
  if (byte == kEndOfText) {
    reader->BytesLeft = 0;
    reader->BytesConsumed = reader->FileSize;
    return kNoByte;
  }
  if (byte != kNoByte) Advance(reader);
  return byte;
}

// After a CR has been taken: true, with the CRs and the LF consumed, when the
// bytes that follow are CRs and then an LF. Otherwise the CRs passed stay
// pending and the byte after them stays unread.
bool LineEndFollows(TextReader* reader) {
  for (;;) {
    const int byte = PeekByte(reader);
    if (byte == kLineFeed) {
      reader->PendingCarriageReturns = 0;
      Advance(reader);
      return true;
    }
    if (byte != kCarriageReturn) return false;
    ++reader->PendingCarriageReturns;
    Advance(reader);
  }
}

bool IsSpecial(std::uint8_t byte) {
  return byte == kLineFeed || byte == kCarriageReturn || byte == kEndOfText;
}

// Bit i set when p[i], of the 16 bytes from p, is an LF, a CR or a Ctrl-Z.
unsigned SpecialBits(const std::uint8_t* p) {
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(kLineFeed)),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8(kCarriageReturn))),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(kEndOfText)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
#else
  unsigned bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= static_cast<unsigned>(IsSpecial(p[i])) << i;
  return bits;
#endif
}

// The first LF, CR or Ctrl-Z in [from, end), or end: 32 bytes at a step, so
// that a line of text takes a step or two.
const std::uint8_t* FindSpecial(const std::uint8_t* from, const std::uint8_t* end) {
  const std::uint8_t* p = from;
  for (; end - p >= 32; p += 32) {
    const unsigned bits = SpecialBits(p) | SpecialBits(p + 16) << 16;
    if (bits != 0) return p + std::countr_zero(bits);
  }
  while (p < end && !IsSpecial(*p)) ++p;
  return p;
}

// Copies the plain bytes (neither LF, CR nor Ctrl-Z) that follow NextByte in
// the current block, at most `room` of them, and consumes them; the count. The
// bytes that need the rules of ReaderGetChar stay unread.
int TakePlainRun(TextReader* reader, char* out, int room) {
  const int limit = room < reader->BytesLeft ? room : reader->BytesLeft;
  // Before the first refill NextByte points nowhere.
  if (reader->PendingCarriageReturns > 0 || limit == 0) return 0;
  const std::uint8_t* next = reader->NextByte;
  const int count = static_cast<int>(FindSpecial(next, next + limit) - next);
  std::memcpy(out, next, static_cast<std::size_t>(count));
  reader->NextByte += count;
  reader->BytesLeft = static_cast<std::int16_t>(reader->BytesLeft - count);
  return count;
}

// Consumes a CR LF that stands whole in the current block with no CR
// pending: the common line end, one LF by the rules of ReaderGetChar, taken
// without its look-ahead.
bool TakeCrLf(TextReader* reader) {
  if (reader->PendingCarriageReturns > 0 || reader->BytesLeft < 2 || reader->NextByte[0] != kCarriageReturn ||
      reader->NextByte[1] != kLineFeed)
    return false;
  reader->NextByte += 2;
  reader->BytesLeft = static_cast<std::int16_t>(reader->BytesLeft - 2);
  return true;
}

}  // namespace

TextReader* OpenTextReader(const char* name) {
  const int slot = FreeSlot();
  if (slot < 0) return nullptr;
  TextReader* reader = new (std::nothrow) TextReader{};
  if (reader == nullptr) return nullptr;
  reader->Stream = SharedOpen(name, "rb", static_cast<std::uint8_t>(platform::Sharing::kDenyNone));
  if (reader->Stream != nullptr) reader->Buffer = new (std::nothrow) std::uint8_t[kReaderBlockSize];
  // An unmeasured length would leave the reader no end to read to.
  if (reader->Buffer != nullptr) reader->FileSize = FileLength(reader->Stream);
  if (reader->Buffer == nullptr || reader->FileSize < 0) {
    Destroy(reader);
    return nullptr;
  }
  ReaderSlots[slot] = {1, reader};
  return reader;
}

void CloseTextReader(TextReader* reader) {
  if (reader == nullptr) return;
  for (ReaderSlot& slot : ReaderSlots) {
    if (slot.InUse != 0 && slot.Reader == reader) {
      slot.InUse = 0;
      break;
    }
  }
  Destroy(reader);
}

void CloseAllTextReaders() {
  for (ReaderSlot& slot : ReaderSlots) {
    if (slot.InUse == 0) continue;
    slot.InUse = 0;
    Destroy(slot.Reader);
  }
}

std::int16_t ReaderGetChar(TextReader* reader) {
  const int c = TakeByte(reader);
  if (c != kCarriageReturn) return static_cast<std::int16_t>(c);
  return LineEndFollows(reader) ? kLineFeed : kCarriageReturn;
}

char* ReaderGetLine(char* buffer, std::int16_t n, TextReader* reader) {
  if (n < 1) return nullptr;
  const int room = n - 1;
  int stored = 0;
  std::int16_t c = 0;
  while (stored < room) {
    // Runs of plain bytes go straight from the block; only line ends, CRs,
    // Ctrl-Z and block ends take the character path.
    stored += TakePlainRun(reader, buffer + stored, room - stored);
    if (stored == room) break;
    c = TakeCrLf(reader) ? kLineFeed : ReaderGetChar(reader);
    if (c == kNoByte) break;
    buffer[stored++] = static_cast<char>(c);
    if (c == kLineFeed) break;
  }
  if (c == kNoByte && stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

}  // namespace tavrin
