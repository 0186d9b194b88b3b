// Record transfers, Count and FileLength for the system-call count.
#include "dataset/whos_on.h"
#include "ops.h"
#include "record_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {

// A function-local static is built on first use, so registrations in other source files can run
// first during static initialization and still find the vector.
std::vector<Operation>& Operations() {
  static std::vector<Operation> operations;
  return operations;
}

namespace {

// Size, locking and direction are template arguments because Operation::run takes a plain function
// with only a count. The tree is built first so that DOS_DRIVES is set before the record file
// opens.
template <std::size_t Size, bool kLocked, bool kWrite>
void Transfers(long count) {
  BenchTree tree;
  RecordFile<Size> records(tree, "R.DAT");
  SetLocking(kLocked);
  for (long i = 0; i < count; ++i) {
    if (kWrite) {
      // Record numbers wrap: i of 0 gives 1, 255 gives 256 and 256 gives 1 again, so a large count
      // stays within the prepared file.
      records.file.Write(RecordFile<Size>::RecordAt(i));
    } else {
      records.file.Read(RecordFile<Size>::RecordAt(i));
    }
  }
}

void Counts(long count) {
  BenchTree tree;
  RecordFile<4096> records(tree, "R.DAT");
  for (long i = 0; i < count; ++i) records.file.Count();
}

void FileLengths(long count) {
  BenchTree tree;
  RecordFile<4096> records(tree, "R.DAT");
  for (long i = 0; i < count; ++i) FileLength(records.file.Stream);
}

// One byte put into node 1's ring and taken back: the put's held read and
// write, the take's unlocked test, then its held read and write.
void RingPutGet(long count) {
  BenchTree tree;
  WriteSparseFile(tree.Host("MAIN/MWORK/WHOSON.DAT"), sizeof(WHOSONDATA) * 2);
  SetLocking(true);
  WHOSON_DAT ring;
  ring.DATAFILE::Open("C:\\MAIN\\MWORK\\WHOSON.DAT");
  for (long i = 0; i < count; ++i) {
    ring.RingPutByte(1, 'x');
    ring.RingGetByte(1);
  }
}

const OperationRegistration kOperations[] = {
    OperationRegistration({"DATAFILE::Read/4096/locked", Transfers<4096, true, false>, "record"}),
    OperationRegistration({"DATAFILE::Write/4096/locked", Transfers<4096, true, true>, "record"}),
    OperationRegistration({"DATAFILE::Read/65/locked", Transfers<65, true, false>, "record"}),
    OperationRegistration({"DATAFILE::Write/65/locked", Transfers<65, true, true>, "record"}),
    OperationRegistration({"DATAFILE::Read/4096/unlocked", Transfers<4096, false, false>, "record"}),
    OperationRegistration({"DATAFILE::Write/4096/unlocked", Transfers<4096, false, true>, "record"}),
    OperationRegistration({"DATAFILE::Read/65/unlocked", Transfers<65, false, false>, "record"}),
    OperationRegistration({"DATAFILE::Write/65/unlocked", Transfers<65, false, true>, "record"}),
    OperationRegistration({"DATAFILE::Count", Counts, "call"}),
    OperationRegistration({"FileLength", FileLengths, "call"}),
    OperationRegistration({"Ring/put+get", RingPutGet, "byte put and taken"}),
};

}  // namespace
}  // namespace bench
