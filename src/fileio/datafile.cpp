#include "fileio/datafile.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii.h"

namespace record_file {
namespace {

void CopyUpperCase(char* file_name, const char* path) {
  std::size_t i = 0;
  for (; path[i] != '\0' && i + 1 < static_cast<std::size_t>(kPathSize); ++i) {
    file_name[i] = platform::AsciiUpper(path[i]);
  }
  file_name[i] = '\0';
}

// The byte offset of record n, or -1 when it lies outside the signed 32-bit
// range of offsets (record numbers below 1 among them).
std::int64_t RecordOffset(std::int32_t n, std::uint16_t record_size) {
  const std::int64_t offset = (static_cast<std::int64_t>(n) - 1) * record_size;
  return (offset < 0 || offset > INT32_MAX) ? -1 : offset;
}

// True when the record at `offset` ends past the end of a file whose length
// could be measured; an unmeasured length leaves the record to the transfer.
bool LiesPastEnd(platform::Stream* stream, std::int64_t offset, std::uint16_t record_size) {
  const std::int64_t length = platform::Length(stream);
  return length >= 0 && offset + record_size > length;
}

std::uint16_t TransferOnce(Direction direction, platform::Stream* stream, void* record,
                           std::uint16_t record_size) {
  const RecordWaitNotes notes(record_size);
  return direction == Direction::kRead ? LockedRead(record, record_size, 1, stream)
                                       : LockedWrite(record, record_size, 1, stream);
}

}  // namespace

std::int16_t Open(std::int16_t& is_open, platform::Stream*& stream, char* file_name, const char* path) {
  Close(is_open, stream);
  // The reopen of a transfer passes file_name itself as the path.
  char requested[kPathSize];
  std::snprintf(requested, sizeof requested, "%s", path);
  CopyUpperCase(file_name, requested);
  if (std::strlen(path) >= static_cast<std::size_t>(kPathSize))
    return FatalError("Unable to open: %s", file_name);

  const platform::Status status = OpenForUpdate(file_name, &stream);
  if (status != platform::Status::kOk) return FatalError("Unable to open: %s", file_name);
  is_open = 1;
  return 1;
}

void Close(std::int16_t& is_open, platform::Stream*& stream) {
  if (is_open != 1) return;
  platform::Close(stream);
  stream = nullptr;
  is_open = 0;
}

std::int32_t Count(std::int16_t& is_open, platform::Stream*& stream, char* file_name, std::uint16_t record_size) {
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    if (attempt > 0) Open(is_open, stream, file_name, file_name);
    if (is_open == 0) return 0;
    const std::int64_t length = platform::Length(stream);
    if (length >= 0) return static_cast<std::int32_t>(length / record_size);
  }
  FatalError("Possibly Corrupted Data File: %s", file_name);
  return 0;
}

void Verify(std::int16_t& is_open, platform::Stream*& stream, char* file_name, std::uint16_t record_size,
            std::int32_t n) {
  if (is_open == 0) return;
  if (Count(is_open, stream, file_name, record_size) < n) FatalError("Possibly Corrupted Data File: %s", file_name);
}

bool Transfer(Direction direction, std::int16_t& is_open, platform::Stream*& stream, char* file_name,
              void* record, std::uint16_t record_size, std::int32_t n, PastEnd past_end) {
  const std::int64_t offset = RecordOffset(n, record_size);
  if (past_end == PastEnd::kAbsent && offset < 0) return false;
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    // Reopening also releases any lock the old handle still held.
    if (attempt > 0) Open(is_open, stream, file_name, file_name);
    if (is_open == 0) return false;
    if (offset < 0 || platform::Seek(stream, offset, platform::Origin::kStart) != platform::Status::kOk)
      continue;
    if (TransferOnce(direction, stream, record, record_size) != 0) return true;
    // The length is asked only once a transfer has found nothing.
    if (past_end == PastEnd::kAbsent && LiesPastEnd(stream, offset, record_size)) return false;
  }
  FatalError("Possibly Corrupted Data File: %s", file_name);
  return false;
}

bool ReadIfPresent(std::int16_t& is_open, platform::Stream*& stream, char* file_name, void* record,
                   std::uint16_t record_size, std::int32_t n) {
  const bool held = HoldLock != 0;
  if (Transfer(Direction::kRead, is_open, stream, file_name, record, record_size, n, PastEnd::kAbsent)) return true;
  // A held read keeps its lock even when it reads nothing: there is no write
  // to come that would release it, so it is released here.
  if (held) {
    const std::int64_t offset = RecordOffset(n, record_size);
    if (ShareInstalled != 0 && is_open != 0 && offset >= 0)
      UnlockRange(stream, static_cast<std::uint32_t>(offset), record_size);
    HoldLock = 0;
  }
  return false;
}

}  // namespace record_file
