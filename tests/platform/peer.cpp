#include "peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace platform {
void PrintTo(Status status, std::ostream* out) { *out << test::StatusName(status); }
}  // namespace platform

namespace test {

using platform::Status;

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kFileNotFound:
      return "file-not-found";
    case Status::kPathNotFound:
      return "path-not-found";
    case Status::kConflict:
      return "conflict";
    case Status::kFailed:
      return "failed";
  }
  return "?";
}

std::string WhereName(Where where) { return where == Where::kThisProcess ? "ThisProcess" : "ChildProcess"; }

struct PeerState {
  explicit PeerState(const std::string& file) : path(file) {}
  ~PeerState() {
    platform::Close(stream);
    if (plain_fd >= 0) close(plain_fd);
  }
  std::string path;
  platform::Stream* stream = nullptr;
  int plain_fd = -1;
};

namespace {

constexpr uid_t kNobody = 65534;

std::string PlainLock(PeerState& state, off_t offset, off_t length) {
  if (state.plain_fd < 0) state.plain_fd = open(state.path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return fcntl(state.plain_fd, F_SETLK, &lock) == 0 ? "ok" : "conflict";
}

std::string Execute(PeerState& state, const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  if (verb == "open") {
    std::string mode_text;
    int sharing = 0;
    in >> mode_text >> std::hex >> sharing;
    platform::OpenMode mode;
    if (!platform::ParseOpenMode(mode_text.c_str(), &mode)) return "bad-mode";
    platform::OpenResult result =
        platform::Open(state.path.c_str(), mode, static_cast<platform::Sharing>(sharing));
    state.stream = result.stream;
    return StatusName(result.status);
  }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (verb == "lock" || verb == "unlock") {
    in >> offset >> length;
    const auto call = verb == "lock" ? platform::Lock : platform::Unlock;
    return StatusName(
        call(state.stream, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)));
  }
  if (verb == "write") {
    std::string text;
    in >> offset >> text;
    const bool ok = platform::Seek(state.stream, static_cast<std::int64_t>(offset),
                                   platform::Origin::kStart) == Status::kOk &&
                    platform::Write(state.stream, text.data(), text.size()) == text.size();
    return ok ? "ok" : "failed";
  }
  if (verb == "close") {
    platform::Close(state.stream);
    state.stream = nullptr;
    return "ok";
  }
  if (verb == "fcntl-lock") {
    in >> offset >> length;
    return PlainLock(state, static_cast<off_t>(offset), static_cast<off_t>(length));
  }
  return "bad-command";
}

bool DropPrivileges() { return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0); }

int ServeCommands(const std::string& path, bool unprivileged, Channel& channel) {
  if (unprivileged && !DropPrivileges()) return 99;
  PeerState state(path);
  for (;;) {
    const std::string command = channel.Receive();
    if (command.empty()) return 0;
    channel.Send(Execute(state, command));
  }
}

}  // namespace

Peer::Peer(Where where, const std::string& path, bool unprivileged) {
  if (where == Where::kThisProcess) {
    local_ = std::make_unique<PeerState>(path);
  } else {
    child_ = std::make_unique<ChildProcess>(
        [path, unprivileged](Channel& channel) { return ServeCommands(path, unprivileged, channel); });
  }
}

Peer::~Peer() = default;

std::string Peer::Run(const std::string& command) {
  if (local_) return Execute(*local_, command);
  child_->channel().Send(command);
  return child_->channel().Receive();
}

void Peer::Kill() {
  ASSERT_TRUE(child_) << "only a child peer can be killed";
  child_->Kill(SIGKILL);
  EXPECT_EQ(child_->Wait(), 128 + SIGKILL);
}

}  // namespace test
