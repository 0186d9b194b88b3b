#include "fileio/datafile.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrin {

namespace record_file {
namespace {

// The byte offset of record n, or -1 when it lies outside the signed 32-bit
// range of offsets (record numbers below 1 among them).
std::int64_t RecordOffset(std::int32_t n, std::uint16_t record_size) {
  const std::int64_t offset = (static_cast<std::int64_t>(n) - 1) * record_size;
  return (offset < 0 || offset > INT32_MAX) ? -1 : offset;
}

// How many of the `count` records from `offset` on lie wholly within a file
// whose length could be measured; -1 when it could not, which leaves the
// records to the transfer.
std::int64_t RecordsPresent(platform::Stream* stream, std::int64_t offset, std::uint16_t record_size,
                            std::uint16_t count) {
  const std::int64_t length = platform::Length(stream);
  if (length < 0) return -1;
  return std::clamp<std::int64_t>((length - offset) / record_size, 0, count);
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
  // The reopen of a transfer passes file_name itself as the path, which the
  // copy, byte by byte in place, may take.
  const bool too_long = std::strlen(path) >= static_cast<std::size_t>(kPathSize);
  CopyUpperCasePath(file.file_name, path);
  if (too_long) return FatalError("Unable to open: %s", file.file_name);

  const platform::OpenResult opened =
      ReadOnlyOpens != 0
          ? OpenWithRetry(file.file_name, platform::OpenMode::kRead, platform::Sharing::kDenyNone)
          : OpenForUpdate(file.file_name);
  file.stream = opened.stream;
  if (ReadOnlyOpens != 0 && opened.status == platform::Status::kFileNotFound) return 0;
  if (opened.status != platform::Status::kOk) {
    ReportGiveUp();
    SayWhyOpenFailed(file.file_name,
                     ReadOnlyOpens != 0 ? platform::OpenMode::kRead : platform::OpenMode::kReadWriteOrCreate,
                     opened.status);
    return FatalError("Unable to open: %s", file.file_name);
  }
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

bool Transfer(Direction direction, const File& file, std::int32_t n) {
  const std::int64_t offset = RecordOffset(n, file.record_size);
  const OneWait wait;
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    // Reopening also releases any lock the old handle still held.
    if (attempt > 0) Open(file, file.file_name);
    if (file.is_open == 0) return false;
    if (offset < 0 || platform::Seek(file.stream, offset, platform::Origin::kStart) != platform::Status::kOk)
      continue;
    if (TransferOnce(direction, file.stream, file.record, file.record_size) != 0) return true;
  }
  ReportGiveUp();
  if (direction == Direction::kWrite && file.is_open != 0 && platform::Error(file.stream) &&
      !platform::LastFailure().empty())
    SayToSysop(std::string("cannot write ") + file.file_name + " record " + std::to_string(n) + ": " +
               platform::LastFailure());
  FatalError("Possibly Corrupted Data File: %s", file.file_name);
  return false;
}

namespace {

// The attempts of ReadIfPresent: a locked read of all `count` records, which
// may stop at the file's end; stopping before it is a failure.
std::uint16_t ReadUpToEnd(const File& file, std::int64_t offset, void* records, std::uint16_t count) {
  const OneWait wait;
  for (int attempt = 0; attempt < kRecordTransferAttempts; ++attempt) {
    if (attempt > 0) Open(file, file.file_name);
    if (file.is_open == 0) return 0;
    if (platform::Seek(file.stream, offset, platform::Origin::kStart) != platform::Status::kOk) continue;
    std::uint16_t read;
    {
      const RecordWaitNotes notes(file.record_size);
      read = LockedRead(records, file.record_size, count, file.stream);
    }
    if (read == count) return read;
    // The length is asked only once a read has come short.
    const std::int64_t present = RecordsPresent(file.stream, offset, file.record_size, count);
    if (present >= 0 && read >= present) return read;
  }
  ReportGiveUp();
  FatalError("Possibly Corrupted Data File: %s", file.file_name);
  return 0;
}

}  // namespace

std::uint16_t ReadIfPresent(const File& file, std::int32_t n, void* records, std::uint16_t count) {
  const bool held = HoldLock != 0;
  const std::int64_t offset = RecordOffset(n, file.record_size);
  const std::uint16_t read = offset < 0 ? 0 : ReadUpToEnd(file, offset, records, count);
  // A held read keeps its lock even when it comes short: there is no write
  // to come that would release it, so it is released here.
  if (held && read < count) {
    if (ShareInstalled != 0 && file.is_open != 0 && offset >= 0)
      UnlockRange(file.stream, static_cast<std::uint32_t>(offset), std::uint32_t{file.record_size} * count);
    HoldLock = 0;
  }
  return read;
}

}  // namespace record_file

}  // namespace tavrin
