// tavrin-example MAINDIR NODEDIR NAME: adds the user NAME to the BBS of
// MAINDIR, finds the user again by the name in capitals, and reads the node
// record of NODEDIR, through the installed library alone (the static
// archives). Paths are host paths on a DOS drive (see DOS_DRIVES).
#include <tavrin/bbs.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

int Fail(const sysop::Error& error) {
  std::fprintf(stderr, "tavrin-example: %s\n", error.message.c_str());
  return error.kind == sysop::ErrorKind::kInvalid ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tavrin-example MAINDIR NODEDIR NAME\n");
    return 2;
  }
  sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(argv[1]);
  if (!bbs.ok()) return Fail(bbs.error());
  const sysop::Result<sysop::AddedUser> added = bbs.value().AddUser(argv[3]);
  if (!added.ok()) return Fail(added.error());
  std::string capitals = argv[3];
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const sysop::Result<std::uint16_t> found = bbs.value().FindUser(capitals);
  if (!found.ok()) return Fail(found.error());
  const sysop::Result<sysop::NodeRecord> node = bbs.value().ReadNode(argv[2]);
  if (!node.ok()) return Fail(node.error());
  std::printf("added user %d, found as %d\nnode %d, security level %d\n", added.value().user, found.value(),
              node.value().number, node.value().security_level);
  return 0;
}
