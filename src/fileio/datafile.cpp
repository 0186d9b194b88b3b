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

std::int16_t Open(const File& file, const char* path) {
  Close(file);
  // The reopen of a transfer passes file_name itself as the path.
  char requested[kPathSize];
  std::snprintf(requested, sizeof requested, "%s", path);
  CopyUpperCase(file.file_name, requested);
  if (std::strlen(path) >= static_cast<std::size_t>(kPathSize))
    return FatalError("Unable to open: %s", file.file_name);

  const platform::Status status = OpenForUpdate(file.file_name, &file.stream);
  if (status != platform::Status::kOk) return FatalError("Unable to open: %s", file.file_name);
  file.is_open = 1;
  return 1;
}

void Close(const File& file) {
  if (file.is_open != 1) return;
  platform::Close(file.stream);
  file.stream = nullptr;
  file.is_open = 0;
}

std::int32_t Count(const File& file) {
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    if (attempt > 0) Open(file, file.file_name);
    if (file.is_open == 0) return 0;
    const std::int64_t length = platform::Length(file.stream);
    if (length >= 0) return static_cast<std::int32_t>(length / file.record_size);
  }
  FatalError("Possibly Corrupted Data File: %s", file.file_name);
  return 0;
}

void Verify(const File& file, std::int32_t n) {
  if (file.is_open == 0) return;
  if (Count(file) < n) FatalError("Possibly Corrupted Data File: %s", file.file_name);
}

bool Transfer(Direction direction, const File& file, std::int32_t n, PastEnd past_end) {
  const std::int64_t offset = RecordOffset(n, file.record_size);
  if (past_end == PastEnd::kAbsent && offset < 0) return false;
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    // Reopening also releases any lock the old handle still held.
    if (attempt > 0) Open(file, file.file_name);
    if (file.is_open == 0) return false;
    if (offset < 0 || platform::Seek(file.stream, offset, platform::Origin::kStart) != platform::Status::kOk)
      continue;
    if (TransferOnce(direction, file.stream, file.record, file.record_size) != 0) return true;
    // The length is asked only once a transfer has found nothing.
    if (past_end == PastEnd::kAbsent && LiesPastEnd(file.stream, offset, file.record_size)) return false;
  }
  FatalError("Possibly Corrupted Data File: %s", file.file_name);
  return false;
}

bool ReadIfPresent(const File& file, std::int32_t n) {
  const bool held = HoldLock != 0;
  if (Transfer(Direction::kRead, file, n, PastEnd::kAbsent)) return true;
  // A held read keeps its lock even when it reads nothing: there is no write
  // to come that would release it, so it is released here.
  if (held) {
    const std::int64_t offset = RecordOffset(n, file.record_size);
    if (ShareInstalled != 0 && file.is_open != 0 && offset >= 0)
      UnlockRange(file.stream, static_cast<std::uint32_t>(offset), file.record_size);
    HoldLock = 0;
  }
  return false;
}

}  // namespace record_file
