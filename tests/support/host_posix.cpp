#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/host.h"

namespace test::host {

namespace {
constexpr uid_t kNobody = 65534;
}  // namespace

std::string MakeTempDirectory() {
  // Short names keep DOS paths of test trees well within 80 characters.
  char pattern[] = "/tmp/tvXXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

bool GiveUpPrivileges() { return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0); }

ForeignLocker::~ForeignLocker() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool ForeignLocker::Lock(std::uint64_t offset, std::uint64_t length) {
  if (handle_ < 0) handle_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  return handle_ >= 0 && fcntl(static_cast<int>(handle_), F_SETLK, &lock) == 0;
}

}  // namespace test::host
