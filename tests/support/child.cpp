/*
 * Passes one-line messages between processes over pipe ends, and starts this program again to play
 * a registered role. RunChild lays out the command line that PlayChildRoleIfAsked takes apart in
 * the new process, so the two must agree on argument positions. In the test's own process each
 * Receive is bounded, and one overrun cuts that test's later bounds to zero; in a role it waits
 * without a deadline.
 */
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/child_host.h"

namespace test {
namespace {

// Set in a child playing its role, whose waits its parent bounds.
bool g_playing_role = false;

// A function-local static, so that the map exists when ChildRole objects in other source files
// register before main.
std::map<std::string, ChildRole::Body>& Roles() {
  static std::map<std::string, ChildRole::Body> roles;
  return roles;
}

std::intptr_t ParseEnd(const char* text, bool input) {
  const std::string end = text;
  if (end == host::kNoEnd) return -1;
  if (end == host::kStandardStreams) return host::StandardEnd(input);
  return static_cast<std::intptr_t>(std::strtoll(text, nullptr, 10));
}

}  // namespace

namespace host {
namespace {

// The test one of whose waits ran past its bound, if any.
const ::testing::TestInfo* g_overran = nullptr;

}  // namespace

int BoundOfWait(int seconds) {
  constexpr int kAfterAnOverrun = 0;
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  // The null check matters outside a test: there running and an unset g_overran are both null and
  // would otherwise match. A later test has another TestInfo and gets its full bound again.
  return running != nullptr && running == g_overran ? std::min(seconds, kAfterAnOverrun) : seconds;
}

void PassedABound() { g_overran = ::testing::UnitTest::GetInstance()->current_test_info(); }

}  // namespace host

void Channel::Send(const std::string& message) {
  const std::string line = message + "\n";
  if (write_end_ != -1) host::WriteAll(write_end_, line.data(), line.size());
}

std::string Channel::Receive(int seconds) {
  seconds = host::BoundOfWait(seconds);
  // Fixed once before the loop, so that a line arriving in pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      // Bytes past the line stay for the next call: from "a\nb\n" this call returns "a" and the
      // next one "b" without reading.
      pending_.erase(0, end + 1);
      return line;
    }
    char chunk[256];
    bool late = false;
    const std::size_t got = read_end_ == -1 ? 0
                            : g_playing_role
                                ? host::ReadSome(read_end_, chunk, sizeof chunk)
                                : host::ReadSome(read_end_, chunk, sizeof chunk, deadline, &late);
    if (late) {
      // Closed, so that a child waiting for this side ends, and every later
      // wait on the channel ends at once.
      ADD_FAILURE() << "no line from the other process within " << seconds << " s";
      host::PassedABound();
      CloseEnds();
    }
    if (got == 0) return std::string();
    pending_.append(chunk, got);
  }
}

void Channel::Expect(const std::string& message, int seconds) { EXPECT_EQ(Receive(seconds), message); }

void Channel::CloseEnds() {
  if (read_end_ != -1) host::CloseEnd(read_end_);
  if (write_end_ != -1) host::CloseEnd(write_end_);
  read_end_ = write_end_ = -1;
}

ChildRole::ChildRole(const char* name, Body body) : name_(name) {
  if (!Roles().emplace(name, body).second) std::abort();  // two roles of one name
}

ProgramResult RunChild(const ChildRole& role, const ChildArgs& args) {
  // These become argv[0] to argv[4], and the role's own arguments start at argv[5]. With kNoEnd
  // twice, the role's Send does nothing and its Receive gives an empty string.
  std::vector<std::string> command = {host::SelfPath(), host::kChildFlag, role.name(), host::kNoEnd,
                                      host::kNoEnd};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command, ".");
}

void EndAfter(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // _Exit runs no exit handlers or static destructors, which could block on whatever the main
    // thread is stuck in.
    std::_Exit(124);
  }).detach();
}

int PlayChildRoleIfAsked(int argc, char** argv) {
  if (argc < 5 || std::string(argv[1]) != host::kChildFlag) return -1;
  const auto role = Roles().find(argv[2]);
  if (role == Roles().end()) return 125;
  // Set before the body runs, since Receive chooses its unbounded read by this flag.
  g_playing_role = true;
  Channel channel(ParseEnd(argv[3], true), ParseEnd(argv[4], false));
  const int code = role->second(channel, ChildArgs(argv + 5, argv + argc));
  channel.CloseEnds();
  return code;
}

}  // namespace test
