// The typed record file: a plain sequence of fixed-size records with no
// header, numbered from 1, shared by every node through deny-none opens and a
// lock of each record's bytes for each transfer.
#pragma once

#include <cstdint>

#include "fileio/shared_file.h"

namespace tavrin {

// A record transfer that keeps failing (a record past the end of the file, a
// lock that another node never releases, a full disk) is given up after this
// many attempts, each after the first on a reopened file, with the fatal error
// "Possibly Corrupted Data File: %s". With a lock held elsewhere that is about
// three minutes of lock time-outs.
inline constexpr int kRecordTransferAttempts = 3;

// The work of every DATAFILE, shared by all record types.
namespace record_file {

// One DATAFILE as these functions see it: its state, which they change, and
// its record buffer.
struct File {
  std::int16_t& is_open;
  platform::Stream*& stream;
  char* file_name;  // kPathSize bytes
  void* record;
  std::uint16_t record_size;
};

// Copies `path` upper-cased into `file_name` and opens it for update,
// creating it empty when it is missing; fatal "Unable to open: %s" otherwise.
// While ReadOnlyOpens is set, opens it for reading, and leaves a missing file
// closed (0).
std::int16_t Open(const File& file, const char* path);
void Close(const File& file);
// A length that cannot be measured is measured again on the file reopened by
// `file_name`, as a transfer is retried, and after kRecordTransferAttempts is
// fatal: callers take a count of 0 to mean that nothing may be read or changed.
std::int32_t Count(const File& file);
void Verify(const File& file, std::int32_t n);

enum class Direction : std::uint8_t { kRead, kWrite };

// Reads or writes record n, reopening the file by `file_name` between
// attempts, until one transfer succeeds or kRecordTransferAttempts are spent
// (fatal). True when the record was transferred.
bool Transfer(Direction direction, const File& file, std::int32_t n);

// Reads records n to n + count - 1 into `records` in one locked transfer, the
// lock covering all their bytes, as far as the file holds them: the number
// of whole records read, with nothing fatal for those past the end of the
// file (or for a record number below 1, which reads none). A read that comes
// short before the end of the file is retried as Transfer retries. A held
// read (HoldLock 1) that does not read all of them leaves no lock behind and
// HoldLock at 0, as no write will follow it.
std::uint16_t ReadIfPresent(const File& file, std::int32_t n, void* records, std::uint16_t count);

}  // namespace record_file

template <typename T>
class DATAFILE {
  static_assert(sizeof(T) <= 0xFFFF, "a record is transferred as one 16-bit item");

 public:
  DATAFILE() = default;
  ~DATAFILE() { Close(); }
  DATAFILE(const DATAFILE&) = delete;
  DATAFILE& operator=(const DATAFILE&) = delete;

  static constexpr std::uint16_t kRecordSize = static_cast<std::uint16_t>(sizeof(T));

  // Non-zero when the file is open. Opens for update, else creates the file;
  // fatal when neither works.
  std::int16_t Open(const char* path) { return record_file::Open(File(), path); }
  void Close() { record_file::Close(File()); }
  // Whole records in the file; 0 when not open.
  std::int32_t Count() { return record_file::Count(File()); }
  // Fatal "Possibly Corrupted Data File: %s" when the open file has fewer
  // than n records.
  void Verify(std::int32_t n) { record_file::Verify(File(), n); }
  void Read(std::int32_t n) { record_file::Transfer(record_file::Direction::kRead, File(), n); }
  // Read(n) for a record that may lie past the end of the file: false, with
  // nothing read, when it does (or n is below 1). Costs no more than Read
  // when the record is there. A held read (HoldLock 1) that finds no record
  // leaves no lock behind and HoldLock at 0, as no write will follow it.
  bool ReadIfPresent(std::int32_t n) { return record_file::ReadIfPresent(File(), n, &Record, 1) == 1; }
  // Records n to n + count - 1 into `records` in one locked transfer, as far
  // as the file holds them; the number read. Record is left alone.
  std::uint16_t ReadIfPresent(std::int32_t n, std::uint16_t count, T* records) {
    return record_file::ReadIfPresent(File(), n, records, count);
  }
  void Write(std::int32_t n) { record_file::Transfer(record_file::Direction::kWrite, File(), n); }

  std::int16_t IsOpen = 0;
  platform::Stream* Stream = nullptr;
  char FileName[kPathSize] = {};
  T Record = {};

 private:
  record_file::File File() { return {IsOpen, Stream, FileName, &Record, kRecordSize}; }
};

}  // namespace tavrin
