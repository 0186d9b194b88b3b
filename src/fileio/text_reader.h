// A read-only, forward-only reader of text files that other nodes may be
// writing meanwhile: deny-none sharing, blocks of up to 4096 bytes each read
// under a lock of its own bytes, CR LF handed out as LF, and a Ctrl-Z byte
// ending the text for good. The file's length is measured once at the open;
// bytes appended later are never read.
//
// Up to 20 readers are open at a time, recorded in ReaderSlots so that one
// call closes them all. Nothing here is fatal or prints anything.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavrin {

inline constexpr std::int16_t kReaderBlockSize = 4096;
inline constexpr int kReaderSlotCount = 20;

struct TextReader {
  platform::Stream* Stream;    // owned; opened "rb", deny none
  std::uint8_t* Buffer;        // owned; kReaderBlockSize bytes, the current block
  std::uint8_t* NextByte;      // the next byte of Buffer to hand out
  std::int16_t BytesLeft;      // bytes of the current block from NextByte on
  std::int32_t BytesConsumed;  // file bytes read into Buffer since the open
  std::int32_t FileSize;       // the length measured at the open
  // CRs that the look-ahead after a CR has passed without finding an LF:
  // they come before NextByte in the text and are handed out first.
  std::int32_t PendingCarriageReturns;
};

struct ReaderSlot {
  std::int16_t InUse;  // 1 while Reader is open; Reader means nothing otherwise
  TextReader* Reader;
};

extern ReaderSlot ReaderSlots[kReaderSlotCount];

// Opens `name` for reading in the lowest free slot. Null when all slots are in
// use, memory is short, the file cannot be opened (at once when it does not
// exist) or its length cannot be measured; nothing is kept then.
TextReader* OpenTextReader(const char* name);

// Closes the reader's file, frees it and its slot. Null is ignored.
void CloseTextReader(TextReader* reader);

// Closes and frees every reader recorded in ReaderSlots.
void CloseAllTextReaders();

// The next character (0 to 255), CR LF and CR...CR LF coming out as one LF;
// -1 at the end of the text, at a Ctrl-Z and ever after it, or when a block
// cannot be read (the next call tries that block again).
std::int16_t ReaderGetChar(TextReader* reader);

// Reads at most n - 1 characters of the next line, its LF included, and ends
// them with NUL. The buffer, or null (the buffer untouched) when the text
// ended or a block failed before any character, or when n is below 1.
char* ReaderGetLine(char* buffer, std::int16_t n, TextReader* reader);

}  // namespace tavrin
