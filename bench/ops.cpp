// tavrin-bench-ops OPERATION COUNT: sets up what OPERATION needs, then runs it
// COUNT times, for bench/syscalls to count the system calls of each run under
// strace. Two runs with different counts give the calls of one operation.
#include "ops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const bench::Operation& operation : bench::Operations())
      std::printf("%s\t%s\n", operation.name, operation.unit);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrin-bench-ops OPERATION COUNT | --list\n");
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  for (const bench::Operation& operation : bench::Operations()) {
    if (std::strcmp(operation.name, argv[1]) == 0) {
      operation.run(count);
      return 0;
    }
  }
  std::fprintf(stderr, "tavrin-bench-ops: no operation %s\n", argv[1]);
  return 2;
}
