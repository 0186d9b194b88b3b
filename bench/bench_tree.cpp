/*
 * Builds the scratch tree of a benchmark process and makes or opens host files for it. The first
 * call of SharedTree creates the tree, and later calls return that same one. A failed open ends
 * the process through Die with status 2.
 */
#include "bench_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace bench {

BenchTree::BenchTree() {
  // Closed to others, as a BBS tree is: check reports a tree others may read.
  umask(007);
  test::MakeDirectory(Host("MAIN/MWORK"));
  test::MakeDirectory(Host("NODE1/NWORK"));
}

BenchTree& SharedTree() {
  static BenchTree tree;
  return tree;
}

void WritePatternFile(const std::string& host_path, std::uint64_t bytes, std::uint32_t seed) {
  // Under the tree's umask of 007, mode 0644 gives a file of 0640.
  const int fd = open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(host_path);
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : block) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because this generator's low bits repeat after short periods.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  // The block repeats every 1 MiB: 2,500,000 bytes take two full writes and one of 402,848.
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk)) Die(host_path);
    done += chunk;
  }
  close(fd);
}

void WriteSparseFile(const std::string& host_path, std::uint64_t bytes) {
  const int fd = open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) Die(host_path);
  close(fd);
}

HostFile::HostFile(const std::string& host_path) : fd_(open(host_path.c_str(), O_RDWR | O_CLOEXEC)) {
  if (fd_ < 0) Die(host_path);
}

HostFile::~HostFile() { close(fd_); }

std::string Numbered(const char* format, long n) {
  char text[64];
  // Longer results are cut to 63 characters.
  std::snprintf(text, sizeof text, format, n);
  return text;
}

void Die(const std::string& message) {
  // Reads errno here, so call it before anything else can change errno.
  std::fprintf(stderr, "%s: %s\n", message.c_str(), std::strerror(errno));
  std::exit(2);
}

}  // namespace bench
