// The host's side of support/child.h: pipes and processes. One source per
// system implements it (child_posix.cpp, child_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test::host {

// The first argument of a child's command line; then the role's name, the
// channel's read and write ends, and the role's arguments.
inline constexpr char kChildFlag[] = "--tavrin-child";
// In place of an end: no channel.
inline constexpr char kNoEnd[] = "-";
// In place of both ends: the channel is the child's standard input and
// output, for a child that another build's program starts (Wine passes only
// those between the two).
inline constexpr char kStandardStreams[] = "std";

// This process's standard input or output as a channel end.
std::intptr_t StandardEnd(bool input);

// Up to `size` bytes from a pipe end: the count, 0 when the other side has
// gone or on an error. With a `deadline`, also 0 when nothing has come by
// then, and `*late` is set.
std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size);
std::size_t ReadSome(std::intptr_t end, char* buffer, std::size_t size,
                     std::chrono::steady_clock::time_point deadline, bool* late);
void WriteAll(std::intptr_t end, const char* data, std::size_t size);
void CloseEnd(std::intptr_t end);

// The bound of a wait of the running test that would wait `seconds`: those
// seconds, or none once one of the test's waits has run past its bound
// (PassedABound), so that a test that hangs ends soon after its first
// overrun, whatever it waits for next.
int BoundOfWait(int seconds);
void PassedABound();

// The path of this test program.
std::string SelfPath();

}  // namespace test::host
