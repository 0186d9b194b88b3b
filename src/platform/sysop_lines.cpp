// What a program sets for its whole process: where the lines for the sysop
// go, and the drive mapping that stands in for DOS_DRIVES.
#include <cstdio>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/dos_path_text.h"
#include "platform/platform.h"

namespace platform {

LineHandler SysopLines = nullptr;

namespace {

std::optional<std::string>& MappingInUse() {
  static std::optional<std::string> mapping;
  return mapping;
}

}  // namespace

void UseDriveMapping(std::optional<std::string> mapping) { MappingInUse() = std::move(mapping); }

namespace internal {

const char* DriveMappingText() {
  const std::optional<std::string>& mapping = MappingInUse();
  return mapping ? mapping->c_str() : std::getenv("DOS_DRIVES");
}

}  // namespace internal

void SayLine(LineKind kind, const std::string& line) {
  if (SysopLines != nullptr)
    SysopLines(kind, line);
  else
    WriteSysopLine(line);
}

void WriteSysopLine(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", WithoutControlBytes(line).c_str());
}
std::string DriveMappingInUse() {
  const char* value = internal::DriveMappingText();
  return value == nullptr ? "DOS_DRIVES not set" : std::string("DOS_DRIVES=") + value;
}

}  // namespace platform
