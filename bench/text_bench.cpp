// ReaderGetLine over CR LF texts of 1 MB and 64 MB beside a raw loop that
// locks every 4096-byte block as the reader must, and beside glibc getline;
// CopyFileKeepDate of 1 MB and 256 MB beside a plain 16 KB read/write loop and
// copy_file_range. Ours run with locking active; the peers take no locks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "fileio/text_reader.h"
#include "floors.h"
#include "record_files.h"
#include "text/file_copy.h"
#include "text_files.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace bench {
namespace {

constexpr std::size_t kCopyBlock = 16384;
constexpr std::uint64_t kMegabyte = 1ull << 20;

// The text of `megabytes` MB, C:\MAIN\TEXTn.TXT, made once per process.
std::string TextFile(long megabytes) {
  const std::string name = Numbered("TEXT%ld.TXT", megabytes);
  static std::vector<long> made;
  if (std::find(made.begin(), made.end(), megabytes) == made.end()) {
    WriteCrLfText(SharedTree().Host("MAIN/" + name), static_cast<std::uint64_t>(megabytes) * kMegabyte);
    made.push_back(megabytes);
  }
  return name;
}

// The copy's source of `megabytes` MB, C:\MAIN\SRCn.DAT, made once per process.
std::string SourceFile(long megabytes) {
  const std::string name = Numbered("SRC%ld.DAT", megabytes);
  static std::vector<long> made;
  if (std::find(made.begin(), made.end(), megabytes) == made.end()) {
    WritePatternFile(SharedTree().Host("MAIN/" + name), static_cast<std::uint64_t>(megabytes) * kMegabyte, 7);
    made.push_back(megabytes);
  }
  return name;
}

std::string DestinationFile(long megabytes) { return Numbered("COPY%ld.DAT", megabytes); }

void CountBytes(benchmark::State& state, long megabytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * megabytes *
                          static_cast<std::int64_t>(kMegabyte));
}

void ReaderLines(benchmark::State& state, long megabytes, bool locked) {
  const std::string path = "C:\\MAIN\\" + TextFile(megabytes);
  SetLocking(locked);
  char line[1024];
  for (auto _ : state) {
    TextReader* reader = OpenTextReader(path.c_str());
    if (reader == nullptr) Die("OpenTextReader");
    std::int64_t lines = 0;
    while (ReaderGetLine(line, sizeof line, reader) != nullptr) ++lines;
    CloseTextReader(reader);
    benchmark::DoNotOptimize(lines);
  }
  CountBytes(state, megabytes);
}

// The least the reader's locking rule allows: per 4096-byte block a lock, one
// pread and the unlock; then each line cut at its LF with memchr and copied
// out, a line that spans two blocks joined, as getline hands lines out. No CR
// and no Ctrl-Z is looked for.
void LockedBlockLines(benchmark::State& state, long megabytes) {
  const std::string path = SharedTree().Host("MAIN/" + TextFile(megabytes));
  char block[kReaderBlockSize];
  char line[1024];
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size < 0) Die(path);
    std::int64_t lines = 0;
    std::size_t kept = 0;
    for (off_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(kReaderBlockSize, size - at));
      FloorLockedRead(fd, block, n, at);
      at += static_cast<off_t>(n);
      for (const char* p = block; p < block + n;) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(block + n - p));
        const char* stop = lf != nullptr ? static_cast<const char*>(lf) + 1 : block + n;
        const std::size_t length =
            std::min<std::size_t>(static_cast<std::size_t>(stop - p), sizeof line - 1 - kept);
        std::memcpy(line + kept, p, length);
        kept += length;
        if (lf != nullptr) {
          line[kept] = '\0';
          ++lines;
          kept = 0;
        }
        p = stop;
      }
    }
    close(fd);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(line);
  }
  CountBytes(state, megabytes);
}

void GlibcGetline(benchmark::State& state, long megabytes) {
  const std::string path = SharedTree().Host("MAIN/" + TextFile(megabytes));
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
  CountBytes(state, megabytes);
}

void CopyKeepingDate(benchmark::State& state, long megabytes) {
  const std::string source = "C:\\MAIN\\" + SourceFile(megabytes);
  const std::string destination = "C:\\MAIN\\" + DestinationFile(megabytes);
  SetLocking(true);
  for (auto _ : state) CopyFileKeepDate(source.c_str(), destination.c_str());
  CountBytes(state, megabytes);
}

// Opens the host source and destination of a peer copy.
void OpenPeerCopy(long megabytes, int* in, int* out) {
  const BenchTree& tree = SharedTree();
  *in = open(tree.Host("MAIN/" + SourceFile(megabytes)).c_str(), O_RDONLY | O_CLOEXEC);
  *out = open(tree.Host("MAIN/" + DestinationFile(megabytes)).c_str(),
              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (*in < 0 || *out < 0) Die("peer copy");
}

void PlainCopy(benchmark::State& state, long megabytes) {
  std::vector<char> buffer(kCopyBlock);
  for (auto _ : state) {
    int in, out;
    OpenPeerCopy(megabytes, &in, &out);
    for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;) {
      if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got) Die("plain copy");
    }
    close(out);
    close(in);
  }
  CountBytes(state, megabytes);
}

// The copy a user would choose on Linux: the kernel moves the bytes itself.
void KernelCopy(benchmark::State& state, long megabytes) {
  for (auto _ : state) {
    int in, out;
    OpenPeerCopy(megabytes, &in, &out);
    ssize_t copied;
    while ((copied = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
    }
    if (copied < 0) Die("copy_file_range");
    close(out);
    close(in);
  }
  CountBytes(state, megabytes);
}

bool Register() {
  const auto add = [](const std::string& name, auto function, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), function, args...)->Unit(benchmark::kMillisecond);
  };
  for (const long mb : {1L, 64L}) {
    const std::string size = Numbered("/%ldMB", mb);
    add("ReaderGetLine" + size, ReaderLines, mb, true);
    add("floor:locked_blocks" + size, LockedBlockLines, mb);
    add("peer:getline" + size, GlibcGetline, mb);
  }
  add("ReaderGetLine/64MB/unlocked", ReaderLines, 64L, false);
  for (const long mb : {1L, 256L}) {
    const std::string size = Numbered("/%ldMB", mb);
    add("CopyFileKeepDate" + size, CopyKeepingDate, mb);
    add("peer:read_write" + size, PlainCopy, mb);
    add("peer:copy_file_range" + size, KernelCopy, mb);
  }
  return true;
}

const bool kRegistered = Register();

}  // namespace
}  // namespace bench
