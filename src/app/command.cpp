#include "app/command.h"

#include <cstdio>
#include <cstring>

#include "dataset/data_set.h"
#include "platform/ascii.h"
#include "platform/low16.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

// The current directory as DOS shows it: at most 79 characters.
constexpr std::size_t kCurrentDirectorySize = 80;

// Sets NodeDirectory from the current directory; false (with a message) when
// the directory cannot be read, cannot be rendered in DOS form or does not
// fit.
bool TakeNodeDirectory() {
  char current[kCurrentDirectorySize];
  switch (platform::CurrentDirectory(current, sizeof current)) {
    case platform::Status::kOk:
      BoundedCopy(NodeDirectory, current, kPathSize);
      return true;
    case platform::Status::kFailed:
      std::printf("The current directory is longer than %zu characters.\n", kCurrentDirectorySize - 1);
      return false;
    case platform::Status::kPathNotFound:
      // What DOS_DRIVES names, on the line before.
      SayToSysop(platform::WhyOnNoDrive("."));
      std::printf("The current directory is not on a DOS drive.\n");
      return false;
    default:
      std::printf("The current directory cannot be read.\n");
      return false;
  }
}

// Reads MainDirectory from record 1 of SYSDAT2.DAT, before any lock is used.
void TakeMainDirectory() {
  SysDat2File.Open();
  if (SysDat2File.IsOpen != 0 && SysDat2File.Count() < 1) {
    // Most often the file Open has just made, which stays as the data layer
    // leaves every file it creates: say so before the fatal message.
    if (FileLength(SysDat2File.Stream) == 0) {
      SayToSysop(std::string(SysDat2File.FileName) +
                 " is empty: this is not a node directory, or its SYSDAT2.DAT was lost (a missing one is "
                 "created empty and left so; tavrin-admin init MAINDIR NODEDIR writes it)");
    }
    SysDat2File.Verify(1);
  }
  SysDat2File.Read(1);
  SysDat2File.Close();
  // A MainPath without its terminator gives its first 80 characters.
  const char* main_path = SysDat2File.Record.MainPath;
  std::size_t length = 0;
  while (length < kPathSize - 1 && main_path[length] != '\0') ++length;
  std::memcpy(MainDirectory, main_path, length);
  MainDirectory[length] = '\0';
}

// Record 1 of NODE.DAT gets the new level, held locked from its read to its
// write so that no change another node makes in between is lost.
void WriteSecurityLevel(std::int16_t level) {
  NodeFile.Open();
  NodeFile.Verify(1);
  HoldLock = 1;
  NodeFile.Read(1);
  NodeFile.Record.SecurityLevel = level;
  CleanNodeRecord(NodeFile.Record);
  NodeFile.Write(1);
  NodeFile.Close();
}

// The exact words that ask for the usage text or the version instead of
// setting a level; without this, "tavrin --help" wrote level 0.
bool IsHelpRequest(const char* word) {
  return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 || std::strcmp(word, "/?") == 0;
}

bool IsVersionRequest(const char* word) { return std::strcmp(word, "--version") == 0; }

void PrintUsage() {
  std::printf(
      "usage: tavrin LEVEL\n"
      "Run in a node's directory, writes LEVEL into SecurityLevel of record 1 of the\n"
      "node's NODE.DAT; the BBS's main directory is read from the node's SYSDAT2.DAT.\n"
      "LEVEL is decimal text taken modulo 65536 as a signed 16-bit number; text that\n"
      "is not a number gives 0.\n\n"
      "  -h, --help, /?  print this text\n"
      "  --version       print the version (the banner's first line)\n\n"
      "DOS_DRIVES maps the DOS drives onto host directories; see tavrin(1).\n");
}

}  // namespace

void PrintBanner() {
  std::printf("%s\n", "Tavrin 10.0");
  std::printf("Node security level utility, Tavrin project.\n");
  std::printf("Built on the Tavrin BBS data layer.\n\n");
}

char* BoundedCopy(char* dst, const char* src, std::int16_t size) {
  const std::size_t limit = static_cast<std::size_t>(size) - 1;
  const std::size_t length = std::strlen(src);
  if (length < limit) {
    std::memcpy(dst, src, length);
    std::memset(dst + length, 0, limit - length);
  } else {
    std::memcpy(dst, src, limit);
  }
  dst[limit] = '\0';
  return dst;
}

std::int16_t ParseLevel(const char* text) {
  while (platform::AsciiSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return platform::Low16(value);
}

int RunNodeSecurityCommand(int argc, char** argv) {
  PrintBanner();
  if (argc != 2) {
    std::printf("\a\aYou forgot the new node security level.\n");
    return 1;
  }
  if (IsVersionRequest(argv[1])) return 0;
  if (IsHelpRequest(argv[1])) {
    PrintUsage();
    return 0;
  }
  const std::int16_t level = ParseLevel(argv[1]);
  if (!TakeNodeDirectory()) return 1;
  TakeMainDirectory();
  OpenDataSet();
  WriteSecurityLevel(level);
  return 0;
}
