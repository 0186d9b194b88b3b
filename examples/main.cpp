// tavrin-example MAINDIR NODEDIR NAME: finds the user NAME in the BBS of
// MAINDIR and reads the node record of NODEDIR, through the installed
// library alone. Paths are host paths on a DOS drive (see DOS_DRIVES).
#include <cstdio>
#include <string>

#include "sysop/nodes.h"
#include "sysop/users.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tavrin-example MAINDIR NODEDIR NAME\n");
    return 2;
  }
  const sysop::Result<std::uint16_t> user = sysop::FindUserNamed(argv[1], argv[3]);
  if (!user.ok()) {
    std::fprintf(stderr, "tavrin-example: %s\n", user.error().message.c_str());
    return 1;
  }
  const sysop::Result<NODEDATA> node = sysop::ReadNodeRecord(argv[2]);
  if (!node.ok()) {
    std::fprintf(stderr, "tavrin-example: %s\n", node.error().message.c_str());
    return 1;
  }
  std::printf("user %d\nnode %d, security level %d\n", user.value(), node.value().NodeNumber,
              node.value().SecurityLevel);
  return 0;
}
