// Another node holding a byte range of one file locked: a forked child with a
// deny-none read open of its own, which keeps the lock until told to release
// it. Make it before the test opens its own streams of the file: a forked
// child shares the open descriptions, and so the locks, of every stream open
// at the fork.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "support/child.h"

namespace test {

class LockHolder {
 public:
  LockHolder(const std::string& dos_path, std::uint32_t offset, std::uint32_t length)
      : child_([=](Channel& channel) { return Serve(dos_path, offset, length, channel); }) {
    child_.channel().Expect("locked");
  }

  // Returns once the range is unlocked.
  void Release() {
    child_.channel().Send("release");
    child_.channel().Expect("released");
  }

  // Whether the other node can open the file for writing ("r+b", deny none) now.
  bool CanOpenForWriting() {
    child_.channel().Send("open-for-write");
    return child_.channel().Receive() == "opened";
  }

 private:
  static int Serve(const std::string& dos_path, std::uint32_t offset, std::uint32_t length,
                   Channel& channel) {
    const platform::OpenResult held =
        platform::Open(dos_path.c_str(), platform::OpenMode::kRead, platform::Sharing::kDenyNone);
    if (held.status != platform::Status::kOk) return 2;
    if (platform::Lock(held.stream, offset, length) != platform::Status::kOk) return 3;
    channel.Send("locked");
    for (;;) {
      const std::string command = channel.Receive();
      if (command == "release") {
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
  }

  ChildProcess child_;
};

}  // namespace test
