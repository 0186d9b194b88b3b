// The reader's blocks and the file copy for the system-call count.
#include "fileio/text_reader.h"
#include "ops.h"
#include "record_files.h"
#include "text/file_copy.h"
#include "text_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

// 8 MiB holds 2048 blocks of 4096 bytes, so a larger count ends early at the end of the text.
constexpr std::uint64_t kTextBytes = 8ull << 20;

void ReaderBlocks(long count) {
  BenchTree tree;
  WriteCrLfText(tree.Host("MAIN/TEXT.TXT"), kTextBytes);
  SetLocking(true);
  TextReader* reader = OpenTextReader("C:\\MAIN\\TEXT.TXT");
  if (reader == nullptr) Die("OpenTextReader");
  char line[1024];
  // BytesConsumed is checked before each line, so a count of 2 stops after the first line that
  // brings it to 8192 or beyond.
  while (reader->BytesConsumed < count * kReaderBlockSize &&
         ReaderGetLine(line, sizeof line, reader) != nullptr) {
  }
  CloseTextReader(reader);
}

void Copies(long count) {
  BenchTree tree;
  WritePatternFile(tree.Host("MAIN/SOURCE.DAT"), 1 << 20, 7);
  SetLocking(true);
  // Each repetition names the same destination, so copies do not pile up in the tree.
  for (long i = 0; i < count; ++i) CopyFileKeepDate("C:\\MAIN\\SOURCE.DAT", "C:\\MAIN\\COPY.DAT");
}

const OperationRegistration kOperations[] = {
    OperationRegistration({"ReaderGetLine/block", ReaderBlocks, "4096-byte block of lines"}),
    OperationRegistration({"CopyFileKeepDate/1MB", Copies, "copy of 1 MB (64 blocks of 16 KB)"}),
};

}  // namespace
}  // namespace bench
