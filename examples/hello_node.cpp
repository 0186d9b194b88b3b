// hello-node MAINDIR NAME NODE: adds the user NAME and passes a line to NODE's
// ring, through the shared library; the drives come from DOS_DRIVES.
#include <tavrin/bbs.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: hello-node MAINDIR NAME NODE\n"), 2;
  sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(argv[1]);
  if (!bbs.ok()) return std::fprintf(stderr, "%s\n", bbs.error().message.c_str()), 1;
  const sysop::Result<sysop::AddedUser> added = bbs.value().AddUser(argv[2]);
  if (!added.ok()) return std::fprintf(stderr, "%s\n", added.error().message.c_str()), 1;
  const std::string text =
      std::string(argv[2]) + " joined as user " + std::to_string(added.value().user) + "\r\n";
  const sysop::Result<std::size_t> put =
      bbs.value().RingPut(static_cast<std::int16_t>(std::atoi(argv[3])), text);
  if (!put.ok()) return std::fprintf(stderr, "%s\n", put.error().message.c_str()), 1;
  std::printf("user %d, %zu bytes to node %s\n", added.value().user, put.value(), argv[3]);
  return 0;
}
