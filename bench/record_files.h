// Record files for the transfer figures: one file per record size, open both
// through DATAFILE and as a plain descriptor for the floors, so that ours and
// the floor work on the same file with the same kernel lock state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench_tree.h"
#include "fileio/datafile.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {

template <std::size_t Size>
struct Block {
  std::uint8_t Bytes[Size];
};

template <std::size_t Size>
class RecordFile {
 public:
  // Transfers cycle over this many records, so that both sides touch the
  // same bytes in the same order.
  static constexpr std::int32_t kRecords = 256;

  RecordFile(const BenchTree& tree, const std::string& name)
      : host_path_(Prepared(tree.Host("MAIN/MWORK/" + name))), raw_(host_path_) {
    file.Open(("C:\\MAIN\\MWORK\\" + name).c_str());
  }

  static std::int32_t RecordAt(std::int64_t i) { return static_cast<std::int32_t>(i % kRecords) + 1; }
  static off_t OffsetOf(std::int32_t n) { return static_cast<off_t>(n - 1) * static_cast<off_t>(Size); }
  int fd() const { return raw_.fd(); }

  DATAFILE<Block<Size>> file;

 private:
  static std::string Prepared(const std::string& host_path) {
    WritePatternFile(host_path, Size * kRecords, Size);
    return host_path;
  }

  std::string host_path_;
  HostFile raw_;
};

// Locking as a figure needs it: on (the module detected) or off.
void SetLocking(bool active);

}  // namespace bench
