// ReaderGetLine over a 64 MB CR LF text beside glibc getline over the same
// file, and CopyFileKeepDate of 256 MB beside a plain 16 KB read/write loop
// without locks, both with locking active.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_tree.h"
#include "fileio/text_reader.h"
#include "record_files.h"
#include "text/file_copy.h"
#include "text_files.h"

namespace bench {
namespace {

constexpr std::uint64_t kTextBytes = 64ull << 20;
constexpr std::uint64_t kCopyBytes = 256ull << 20;
constexpr std::size_t kCopyBlock = 16384;

struct TextFiles {
  TextFiles() {
    WriteCrLfText(tree.Host("MAIN/TEXT.TXT"), kTextBytes);
    WritePatternFile(tree.Host("MAIN/SOURCE.DAT"), kCopyBytes, 7);
  }
  const BenchTree& tree = SharedTree();
};

TextFiles& SharedTextFiles() {
  static TextFiles files;
  return files;
}

// state.range(0): 1 with locking active (one lock and unlock per 4096-byte
// block), 0 without, which leaves the reading and line splitting alone.
void ReaderLines(benchmark::State& state) {
  SharedTextFiles();
  SetLocking(state.range(0) != 0);
  char line[1024];
  for (auto _ : state) {
    TextReader* reader = OpenTextReader("C:\\MAIN\\TEXT.TXT");
    if (reader == nullptr) Die("OpenTextReader");
    std::int64_t lines = 0;
    while (ReaderGetLine(line, sizeof line, reader) != nullptr) ++lines;
    CloseTextReader(reader);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void GlibcGetline(benchmark::State& state) {
  const std::string path = SharedTextFiles().tree.Host("MAIN/TEXT.TXT");
  char* line = nullptr;
  std::size_t capacity = 0;
  for (auto _ : state) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) Die(path);
    std::int64_t lines = 0;
    while (getline(&line, &capacity, in) >= 0) ++lines;
    std::fclose(in);
    benchmark::DoNotOptimize(lines);
  }
  std::free(line);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void CopyKeepingDate(benchmark::State& state) {
  SharedTextFiles();
  SetLocking(true);
  for (auto _ : state) CopyFileKeepDate("C:\\MAIN\\SOURCE.DAT", "C:\\MAIN\\COPY.DAT");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

void PlainCopy(benchmark::State& state) {
  const BenchTree& tree = SharedTextFiles().tree;
  const std::string source = tree.Host("MAIN/SOURCE.DAT");
  const std::string destination = tree.Host("MAIN/COPY.DAT");
  std::vector<char> buffer(kCopyBlock);
  for (auto _ : state) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Die("plain copy");
    for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;) {
      if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got) Die("plain copy");
    }
    close(out);
    close(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

BENCHMARK(ReaderLines)->Name("ReaderGetLine/64MB")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReaderLines)->Name("ReaderGetLine/64MB/unlocked")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(GlibcGetline)->Name("peer:getline/64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(CopyKeepingDate)->Name("CopyFileKeepDate/256MB")->Unit(benchmark::kMillisecond);
BENCHMARK(PlainCopy)->Name("peer:read_write/256MB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
