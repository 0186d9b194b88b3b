// A conference's header file MWORK\Mnnnn.HDR: 1024-byte headers in ascending
// order of message number, which the writers of the file keep; and the
// conference's other message files MWORK\Mnnnn.ext.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fileio/datafile.h"

namespace tavrin {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

#pragma pack(push, 1)
struct MHDRDATA {
  std::uint8_t HdrArea0[303];    // not interpreted
  std::int32_t MessageNumber;    // the file is in ascending order of it
  std::uint8_t HdrArea307[8];    // not interpreted
  std::int32_t HdrLong315;       // the second key of FindMessageWithKey
  std::uint8_t HdrArea319[705];  // not interpreted
};
#pragma pack(pop)

static_assert(sizeof(MHDRDATA) == 1024);
static_assert(offsetof(MHDRDATA, HdrArea0) == 0);
static_assert(offsetof(MHDRDATA, MessageNumber) == 303);
static_assert(offsetof(MHDRDATA, HdrArea307) == 307);
static_assert(offsetof(MHDRDATA, HdrLong315) == 315);
static_assert(offsetof(MHDRDATA, HdrArea319) == 319);

// Record numbers of the searches are signed 16-bit: headers past this one are
// never searched.
inline constexpr std::int16_t kMaxSearchedHeaders = INT16_MAX;

// The relative name of the conference's header file, "MWORK\M%04d.HDR" with the
// conference number, into `name` of kPathSize bytes.
void HeaderFileName(char* name, std::int16_t conference);

class MNNNN_HDR : public DATAFILE<MHDRDATA> {
 public:
  // MWORK\M%04d.HDR for the conference, in the main directory. It hides
  // DATAFILE::Open(path), with which Open(0) would be ambiguous.
  std::int16_t Open(std::int16_t conference);

  // The searches read headers of the open file one locked read at a time and
  // change nothing; Record holds the last header read, the one found after a
  // success. Each gives a record number, or -1 when there is none (also for an
  // empty or closed file, which is not read at all).

  // A header whose MessageNumber equals `number`.
  std::int16_t FindMessage(std::int32_t number);
  // The first header whose MessageNumber is at least `number`.
  std::int16_t FindMessageAtOrAfter(std::int32_t number);
  // The first header from the first one numbered at least `number` on whose
  // HdrLong315 equals `key`.
  std::int16_t FindMessageWithKey(std::int32_t key, std::int32_t number);

 private:
  struct Probe {
    std::int16_t last;  // the last record the binary search read
    bool equal;         // it stopped on a header numbered exactly `number`
  };
  std::int16_t SearchedCount();
  Probe BinarySearch(std::int32_t number, std::int16_t count);
  // Scans from record `first` to `count` for a header numbered at least
  // `number` and, when given, with HdrLong315 equal to `key`.
  std::int16_t ScanFrom(std::int16_t first, std::int16_t count, std::int32_t number,
                        std::optional<std::int32_t> key);
};

// Opens the conference's message file MWORK\M%04d.<extension> in the main
// directory for update with deny-none sharing, creating it empty when it is
// missing (never emptying one that exists). Fatal "Unable to open: %s" with
// the path as built when it can be neither opened nor created, or when the
// path does not fit; null if the handler returns. The caller owns the stream.
platform::Stream* OpenMessageFile(std::int16_t conference, const char* extension);

}  // namespace tavrin
