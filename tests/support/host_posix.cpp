/*
 * Answers the host calls of the test support with POSIX system calls. The functions about
 * privileges all branch on the effective user id, where 0 means a superuser. PlainLocker opens its
 * file at the first Lock and keeps that descriptor until it is destroyed.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/host.h"

namespace test::host {

namespace {
constexpr uid_t kNobody = 65534;
}  // namespace

std::string MakeTempDirectory() {
  // Short names keep DOS paths of test trees well within 80 characters.
  char pattern[] = "/tmp/tvXXXXXX";
  // mkdtemp fills in the X's in place, so the pattern must be a writable array; the returned
  // string is a copy of it.
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

bool IsWindows() { return false; }

// The walk's own descriptor is among those counted.
std::size_t OpenHandles() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error))
    ++count;
  return count;
}

void SetModificationTime(const std::string& path, std::time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::time_t ModificationTime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

bool UnprivilegedPrefix(std::vector<std::string>* words) {
  words->clear();
  // Without superuser rights there is nothing to drop, so the empty prefix counts as success.
  if (geteuid() != 0) return true;
  constexpr char kSetpriv[] = "/usr/bin/setpriv";
  if (access(kSetpriv, X_OK) != 0) return false;
  const std::string id = std::to_string(kNobody);
  *words = {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  return true;
}

bool BecomeUser(unsigned uid, unsigned gid, unsigned also, unsigned mask) {
  const gid_t group = static_cast<gid_t>(gid);
  const gid_t groups[] = {group, static_cast<gid_t>(also)};
  // The groups must change before the user id: after setuid to an ordinary user, setgroups and
  // setgid would be refused.
  if (geteuid() != 0 || setgroups(2, groups) != 0 || setgid(group) != 0 ||
      setuid(static_cast<uid_t>(uid)) != 0)
    return false;
  umask(static_cast<mode_t>(mask));
  return true;
}

bool CanBecomeUsers() { return geteuid() == 0; }

bool GiveUpPrivileges() { return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0); }

PlainLocker::~PlainLocker() {
  // Closing any descriptor of a file drops every fcntl lock this process holds on that file.
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool PlainLocker::Lock(std::uint64_t offset, std::uint64_t length) {
  if (handle_ < 0) handle_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // F_SETLK fails at once on a conflict instead of waiting.
  return handle_ >= 0 && fcntl(static_cast<int>(handle_), F_SETLK, &lock) == 0;
}

}  // namespace test::host
