// DATAFILE::Read/Write of 4096- and 65-byte records, locked and unlocked,
// Count and FileLength, each beside its floor on the same file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "floors.h"
#include "record_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

// Both files belong to the one static in SharedFiles, so they are prepared together even when a
// filter selects benchmarks of a single size.
struct Files {
  RecordFile<4096> large{SharedTree(), "R4096.DAT"};
  RecordFile<65> small{SharedTree(), "R65.DAT"};
};

// Built on the first call from a running benchmark; registration only stores functions and creates
// no files.
Files& SharedFiles() {
  static Files files;
  return files;
}

template <std::size_t Size>
RecordFile<Size>& FileOf() {
  // The branch not taken has to be discarded at compile time, because the two members have
  // different types. A size other than 4096 or 65 therefore fails to compile instead of using the
  // wrong file.
  if constexpr (Size == 4096) {
    return SharedFiles().large;
  } else {
    return SharedFiles().small;
  }
}

template <std::size_t Size>
void DatafileRead(benchmark::State& state, bool locked) {
  RecordFile<Size>& records = FileOf<Size>();
  // The switch is process-wide, so each DATAFILE transfer benchmark sets it, outside the timed
  // loop, instead of inheriting the previous one's.
  SetLocking(locked);
  std::int64_t i = 0;
  for (auto _ : state) {
    records.file.Read(RecordFile<Size>::RecordAt(i++));
    benchmark::DoNotOptimize(records.file.Record);
  }
}

template <std::size_t Size>
void DatafileWrite(benchmark::State& state, bool locked) {
  RecordFile<Size>& records = FileOf<Size>();
  SetLocking(locked);
  std::int64_t i = 0;
  for (auto _ : state) {
    // The 256 records match the 256 values of a byte, so record n gets n - 1 on every pass: i =
    // 256 writes 0 to record 1 again.
    records.file.Record.Bytes[0] = static_cast<std::uint8_t>(i);
    records.file.Write(RecordFile<Size>::RecordAt(i++));
  }
}

template <std::size_t Size>
void FloorReadLoop(benchmark::State& state, bool locked) {
  RecordFile<Size>& records = FileOf<Size>();
  Block<Size> buffer;
  std::int64_t i = 0;
  for (auto _ : state) {
    // Records count from 1 but offsets from 0: for 65-byte records, i = 257 gives record 2 at
    // offset 65.
    const off_t offset = RecordFile<Size>::OffsetOf(RecordFile<Size>::RecordAt(i++));
    // The floor picks its call by the flag itself, so SetLocking plays no part here.
    if (locked) {
      FloorLockedRead(records.fd(), &buffer, Size, offset);
    } else {
      FloorRead(records.fd(), &buffer, Size, offset);
    }
    benchmark::DoNotOptimize(buffer);
  }
}

template <std::size_t Size>
void FloorWriteLoop(benchmark::State& state, bool locked) {
  RecordFile<Size>& records = FileOf<Size>();
  // A private copy, so the floor's changes to byte 0 leave the DATAFILE's own record alone.
  Block<Size> buffer = records.file.Record;
  std::int64_t i = 0;
  for (auto _ : state) {
    buffer.Bytes[0] = static_cast<std::uint8_t>(i);
    const off_t offset = RecordFile<Size>::OffsetOf(RecordFile<Size>::RecordAt(i++));
    if (locked) {
      FloorLockedWrite(records.fd(), &buffer, Size, offset);
    } else {
      FloorWrite(records.fd(), &buffer, Size, offset);
    }
  }
}

void DatafileCount(benchmark::State& state) {
  RecordFile<4096>& records = FileOf<4096>();
  for (auto _ : state) benchmark::DoNotOptimize(records.file.Count());
}

void SharedFileLength(benchmark::State& state) {
  RecordFile<4096>& records = FileOf<4096>();
  for (auto _ : state) benchmark::DoNotOptimize(FileLength(records.file.Stream));
}

void FloorFstat(benchmark::State& state) {
  RecordFile<4096>& records = FileOf<4096>();
  struct stat info;
  for (auto _ : state) {
    if (fstat(records.fd(), &info) != 0) Die("floor fstat");
    benchmark::DoNotOptimize(info.st_size);
  }
}

// The size text only names the benchmark and has to agree with Size by hand.
template <std::size_t Size>
void RegisterTransfers(const char* size) {
  const std::string suffix = std::string("/") + size;
  for (const bool locked : {true, false}) {
    const std::string mode = locked ? "/locked" : "/unlocked";
    benchmark::RegisterBenchmark(("DATAFILE::Read" + suffix + mode).c_str(), DatafileRead<Size>, locked);
    benchmark::RegisterBenchmark(("DATAFILE::Write" + suffix + mode).c_str(), DatafileWrite<Size>, locked);
    benchmark::RegisterBenchmark(("floor:read" + suffix + mode).c_str(), FloorReadLoop<Size>, locked);
    benchmark::RegisterBenchmark(("floor:write" + suffix + mode).c_str(), FloorWriteLoop<Size>, locked);
  }
}

bool Register() {
  RegisterTransfers<4096>("4096");
  RegisterTransfers<65>("65");
  benchmark::RegisterBenchmark("DATAFILE::Count", DatafileCount);
  benchmark::RegisterBenchmark("FileLength", SharedFileLength);
  benchmark::RegisterBenchmark("floor:fstat", FloorFstat);
  return true;
}

// Initialising this constant runs Register before main, which is why Register returns a value at
// all.
const bool kRegistered = Register();

}  // namespace
}  // namespace bench
