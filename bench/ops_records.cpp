// Record transfers, Count and FileLength for the system-call count.
#include "ops.h"
#include "record_files.h"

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

// Constructing an element adds its operation to Operations(); the array exists for that effect.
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
};

}  // namespace
}  // namespace bench
