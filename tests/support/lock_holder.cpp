/*
 * Runs a child process that locks a byte range and then obeys text commands from the test. Each
 * LockHolder method sends one command and waits for its reply, so the two sides stay in step. The
 * strings here are the whole protocol and must match on both sides.
 */
#include "support/lock_holder.h"

#include "platform/platform.h"

namespace test {
namespace {

// args: the DOS path, the offset and the length of the range, and "shared"
// for a shared lock.
const ChildRole kLockHolder("lock-holder", [](Channel& channel, const ChildArgs& args) {
  const std::string& dos_path = args.at(0);
  const auto offset = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  const auto length = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  const platform::OpenResult held =
      platform::Open(dos_path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
  // Exit codes 2 and 3 tell a failed open from a refused lock.
  if (held.status != platform::Status::kOk) return 2;
  const bool shared = args.size() > 3 && args[3] == "shared";
  const auto lock = shared ? platform::LockShared : platform::Lock;
  if (lock(held.stream, offset, length) != platform::Status::kOk) return 3;
  channel.Send("locked");
  for (;;) {
    const std::string command = channel.Receive();
    if (command == "release") {
      // The stream stays open and the loop goes on, so open-for-write can still be asked after a
      // release.
      platform::Unlock(held.stream, offset, length);
      channel.Send("released");
    } else if (command == "open-for-write") {
      const platform::OpenResult writer =
          platform::Open(dos_path.c_str(), platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
      channel.Send(writer.status == platform::Status::kOk ? "opened" : "refused");
      platform::Close(writer.stream);
    } else {
      return 0;  // the test has ended
    }
  }
});

}  // namespace

LockHolder::LockHolder(const std::string& dos_path, std::uint32_t offset, std::uint32_t length, bool shared)
    : child_(kLockHolder,
             {dos_path, std::to_string(offset), std::to_string(length), shared ? "shared" : "exclusive"}) {
  // Waiting here means that the range is already locked when the constructor returns.
  child_.channel().Expect("locked");
}

void LockHolder::Release() {
  child_.channel().Send("release");
  child_.channel().Expect("released");
}

bool LockHolder::CanOpenForWriting() {
  child_.channel().Send("open-for-write");
  // Any reply but "opened" counts as a refusal.
  return child_.channel().Receive() == "opened";
}

}  // namespace test
