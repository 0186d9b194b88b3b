#include "dataset/message_headers.h"

#include <algorithm>
#include <cstdio>

#include "dataset/directories.h"

namespace tavrin {

void HeaderFileName(char* name, std::int16_t conference) {
  std::snprintf(name, kPathSize, "MWORK\\M%04d.HDR", conference);
}

std::int16_t MNNNN_HDR::Open(std::int16_t conference) {
  char name[kPathSize];
  HeaderFileName(name, conference);
  return OpenInDirectory(*this, MainDirectory, name);
}

std::int16_t MNNNN_HDR::SearchedCount() {
  return static_cast<std::int16_t>(std::min<std::int32_t>(Count(), kMaxSearchedHeaders));
}

// Stops on the first header numbered exactly `number`; otherwise narrows until
// the last probe is the first header numbered above `number` or the one just
// before it. The bounds are 32-bit so that lo may pass the last record.
MNNNN_HDR::Probe MNNNN_HDR::BinarySearch(std::int32_t number, std::int16_t count) {
  Probe probe = {-1, false};
  std::int32_t lo = 1;
  std::int32_t hi = count;
  while (lo <= hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    Read(mid);
    probe.last = static_cast<std::int16_t>(mid);
    const std::int32_t k = Record.MessageNumber;
    if (k <= number)
      lo = mid + 1;
    else
      hi = mid - 1;
    if (k == number) {
      probe.equal = true;
      break;
    }
  }
  return probe;
}

std::int16_t MNNNN_HDR::ScanFrom(std::int16_t first, std::int16_t count, std::int32_t number,
                                 std::optional<std::int32_t> key) {
  for (std::int32_t i = first; i <= count; ++i) {
    Read(i);
    if (Record.MessageNumber >= number && (!key || Record.HdrLong315 == *key))
      return static_cast<std::int16_t>(i);
  }
  return -1;
}

std::int16_t MNNNN_HDR::FindMessage(std::int32_t number) {
  const Probe probe = BinarySearch(number, SearchedCount());
  return probe.equal ? probe.last : -1;
}

std::int16_t MNNNN_HDR::FindMessageAtOrAfter(std::int32_t number) {
  const std::int16_t count = SearchedCount();
  if (count == 0) return -1;
  return ScanFrom(BinarySearch(number, count).last, count, number, std::nullopt);
}

std::int16_t MNNNN_HDR::FindMessageWithKey(std::int32_t key, std::int32_t number) {
  const std::int16_t count = SearchedCount();
  if (count == 0) return -1;
  return ScanFrom(BinarySearch(number, count).last, count, number, key);
}

// A name cut to fit `name` still makes a full path too long to open.
platform::Stream* OpenMessageFile(std::int16_t conference, const char* extension) {
  char name[kPathSize];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.%s", conference, extension);
  char path[kPathSize];
  const bool joined = JoinPath(path, MainDirectory, name);
  const platform::OpenResult opened =
      joined ? OpenForUpdate(path) : platform::OpenResult{nullptr, platform::Status::kFailed};
  if (opened.status != platform::Status::kOk) {
    if (joined) SayWhyOpenFailed(path, platform::OpenMode::kReadWriteOrCreate, opened.status);
    UnableToOpen(path);
    return nullptr;
  }
  return opened.stream;
}

}  // namespace tavrin
