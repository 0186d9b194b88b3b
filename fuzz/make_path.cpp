// MakePath against the plain join, and the DOS path mapping of its result:
// a full path of at most 80 characters is the join itself; a longer one is
// the fatal "Unable to open: %s" with the join cut to 80 characters and
// upper-cased, never a byte past the 81-byte buffer. A mapped path never leaves its drive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive.h"
#include "fileio/shared_file.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "support/hooks.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = platform::AsciiUpper(c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = fuzz::DriveRoot();
  const test::FatalCapture fatal;
  const std::vector<std::string>& messages = fatal.messages();
  // dir NUL name NUL: both cut at their own terminator.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string dir = input.substr(0, split);
  std::string name = split == std::string::npos ? "" : input.substr(split + 1);
  name = name.substr(0, name.find('\0'));

  const bool separator = dir.empty() || dir.back() != '\\';
  const std::string joined = dir + (separator ? "\\" : "") + name;
  const std::unique_ptr<char[]> dst(new char[kPathSize]);  // exactly its size, so that ASan sees an overrun
  if (MakePath(dst.get(), dir.c_str(), name.c_str()) != dst.get()) fuzz::Disagree("MakePath's result");
  if (joined.size() <= 80) {
    if (!messages.empty() || joined != dst.get()) fuzz::Disagree("a path that fits");
  } else if (messages.size() != 1 || messages[0] != "Unable to open: " + Upper(joined.substr(0, 80)) ||
             joined.substr(0, 80) != dst.get()) {
    fuzz::Disagree("a path too long");
  }

  std::string host;
  if (platform::HostPath(dst.get(), &host) == platform::Status::kOk &&
      (host.compare(0, root.size(), root) != 0 || (host.size() > root.size() && host[root.size()] != '/')))
    fuzz::Disagree("a DOS path mapped outside its drive");
  return 0;
}
