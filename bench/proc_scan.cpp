// tavrin-bench-proc-scan: the floor of a frame of `tavrin-admin top`, one
// scan of the host's lock table as the frame needs it: every descriptor's
// fdinfo file of every process read once, then /proc/locks. Prints the
// lock lines seen, so that the reads are not left out.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool IsNumber(const char* name) {
  return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// The lock lines of one /proc file.
long LockLines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[65536];
  std::size_t size = 0;
  for (ssize_t got; size < sizeof text && (got = read(fd, text + size, sizeof text - size)) > 0;)
    size += static_cast<std::size_t>(got);
  close(fd);
  long lines = 0;
  for (std::size_t i = 0; i + 5 <= size; ++i)
    if ((i == 0 || text[i - 1] == '\n') && std::memcmp(text + i, "lock:", 5) == 0) ++lines;
  return lines;
}

}  // namespace

int main() {
  long lines = 0;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return 1;
  while (const dirent* process = readdir(processes)) {
    if (!IsNumber(process->d_name)) continue;
    const std::string fdinfo = std::string("/proc/") + process->d_name + "/fdinfo";
    DIR* descriptors = opendir(fdinfo.c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* descriptor = readdir(descriptors))
      if (IsNumber(descriptor->d_name)) lines += LockLines(fdinfo + "/" + descriptor->d_name);
    closedir(descriptors);
  }
  closedir(processes);
  const int table = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  char chunk[65536];
  while (table >= 0 && read(table, chunk, sizeof chunk) > 0) {
  }
  if (table >= 0) close(table);
  std::printf("%ld lock lines through descriptors\n", lines);
  return 0;
}
