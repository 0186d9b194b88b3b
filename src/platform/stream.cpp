// The stream calls that are the same on every host: position, flags, the
// read-ahead buffer, the ranges a stream holds locked and the registry of
// open streams, over each host's positioned transfers and locks.

#include "platform/stream.h"

#include <algorithm>
#include <string>

#include "platform/checkpoint.h"
#include "platform/stream_host.h"

namespace platform {

using internal::HeldRange;
using internal::StateOf;
using internal::StreamState;

namespace {

// A plain pointer, so that it works at any point of the program's end,
// before and after static objects are destroyed.
Stream* g_streams = nullptr;

void Unregister(Stream* stream) {
  StreamState& state = StateOf(stream);
  if (state.previous != nullptr) StateOf(state.previous).next = state.next;
  if (state.next != nullptr) StateOf(state.next).previous = state.previous;
  if (g_streams == stream) g_streams = state.next;
}

std::string& LastFailureText() {
  static std::string text;
  return text;
}

void DropReadAhead(StreamState& state) { state.ahead_next = state.ahead_end = 0; }

void CloseHandleOf(Stream* stream) {
  internal::HostClose(stream);
  StreamState& state = StateOf(stream);
  state.handle = -1;
  state.held.clear();
  DropReadAhead(state);
}

// Reads from the position without moving it, until `bytes`, end of file or an
// error (which sets the error flag).
std::size_t ReadAtPosition(Stream* stream, unsigned char* buffer, std::size_t bytes) {
  StreamState& state = StateOf(stream);
  std::size_t done = 0;
  while (done < bytes) {
    const long long got = internal::HostRead(stream, buffer + done, bytes - done, state.position + done);
    if (got < 0) state.error = true;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// One read into the read-ahead buffer. False at end of file or on an error.
bool FillReadAhead(Stream* stream) {
  StreamState& state = StateOf(stream);
  DropReadAhead(state);
  const long long got = internal::HostRead(stream, state.ahead, internal::kReadAheadBytes, state.position);
  if (got < 0) state.error = true;
  if (got == 0) state.at_end = true;
  if (got <= 0) return false;
  state.ahead_end = static_cast<std::size_t>(got);
  return true;
}

bool Overlaps(const HeldRange& range, std::uint32_t offset, std::uint32_t length) {
  const std::uint64_t range_end = std::uint64_t{range.offset} + range.length;
  const std::uint64_t end = std::uint64_t{offset} + length;
  return offset < range_end && range.offset < end;
}

}  // namespace

void internal::Register(Stream* stream) {
  StateOf(stream).next = g_streams;
  if (g_streams != nullptr) StateOf(g_streams).previous = stream;
  g_streams = stream;
}

Stream* internal::FirstStream() { return g_streams; }

bool internal::ExchangeErrorFlag(Stream* stream, bool value) {
  StreamState& state = StateOf(stream);
  const bool was = state.error;
  state.error = value;
  return was;
}

const char* Name(const Stream* stream) { return stream != nullptr ? StateOf(stream).name.c_str() : ""; }

void Close(Stream* stream) {
  if (stream == nullptr) return;
  if (IsOpen(stream)) CloseHandleOf(stream);
  Unregister(stream);
  internal::HostFree(stream);
}

void CloseAll() {
  for (Stream* stream = g_streams; stream != nullptr; stream = StateOf(stream).next) {
    if (IsOpen(stream)) CloseHandleOf(stream);
  }
}

void internal::NoteFailure(const std::string& reason) {
  // Most calls succeed: leave an empty text alone.
  if (reason.empty() && LastFailureText().empty()) return;
  LastFailureText() = reason;
}

const std::string& LastFailure() { return LastFailureText(); }

bool IsOpen(const Stream* stream) { return stream != nullptr && StateOf(stream).handle != -1; }

std::size_t Read(Stream* stream, void* buffer, std::size_t bytes) {
  if (!IsOpen(stream) || bytes == 0) return 0;
  StreamState& state = StateOf(stream);
  DropReadAhead(state);
  if (!state.readable) {
    state.error = true;
    return 0;
  }
  const std::size_t done = ReadAtPosition(stream, static_cast<unsigned char*>(buffer), bytes);
  if (done < bytes && !state.error) state.at_end = true;
  state.position += done;
  return done;
}

std::size_t Write(Stream* stream, const void* buffer, std::size_t bytes) {
  if (!IsOpen(stream) || bytes == 0) return 0;
  StreamState& state = StateOf(stream);
  DropReadAhead(state);
  if (!state.writable) {
    state.error = true;
    return 0;
  }
  const long long written = internal::HostWrite(stream, buffer, bytes, state.position);
  const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
  // A regular file takes a whole write unless something is wrong (a full disk).
  if (done < bytes) state.error = true;
  state.position += done;
  return done;
}

Status Seek(Stream* stream, std::int64_t offset, Origin origin) {
  if (!IsOpen(stream)) return Status::kFailed;
  StreamState& state = StateOf(stream);
  std::int64_t base = 0;
  if (origin == Origin::kCurrent) base = state.position;
  if (origin == Origin::kEnd) base = Length(stream);
  std::int64_t target = 0;
  if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0) return Status::kFailed;
  DropReadAhead(state);
  state.position = target;
  state.at_end = false;
  return Status::kOk;
}

std::int64_t Tell(const Stream* stream) { return IsOpen(stream) ? StateOf(stream).position : -1; }

std::int64_t Length(Stream* stream) { return IsOpen(stream) ? internal::HostLength(stream) : -1; }

int Flush(Stream* stream) {
  if (!IsOpen(stream)) return -1;
  // Nothing is held back to push; the checkpoint stands for the flush that fails.
  if (internal::PassCheckpoint(FaultPoint::kFlush).error != 0) {
    StateOf(stream).error = true;
    return -1;
  }
  return 0;
}

int GetChar(Stream* stream) {
  if (!IsOpen(stream)) return -1;
  StreamState& state = StateOf(stream);
  if (!state.readable) {
    state.error = true;
    return -1;
  }
  // As fgetc: once the end is met, it stays until a seek, whatever others append.
  if (state.at_end) return -1;
  if (state.ahead_next == state.ahead_end && !FillReadAhead(stream)) return -1;
  ++state.position;
  return state.ahead[state.ahead_next++];
}

bool AtEnd(const Stream* stream) { return stream != nullptr && StateOf(stream).at_end; }

bool Error(const Stream* stream) { return !IsOpen(stream) || StateOf(stream).error; }

// A length of 0 names no byte: kFailed, both to lock and to unlock, and the
// host is never asked (to fcntl a length of 0 means "to the end of the file
// and beyond").
Status DefaultLockWait(Stream* stream, std::uint32_t offset, std::uint32_t length, LockKind kind,
                       std::uint32_t milliseconds) {
  if (!IsOpen(stream) || length == 0) return Status::kFailed;
  StreamState& state = StateOf(stream);
  DropReadAhead(state);
  const auto overlaps = [&](const HeldRange& range) { return Overlaps(range, offset, length); };
  if (std::any_of(state.held.begin(), state.held.end(), overlaps)) return Status::kConflict;
  const Status status = internal::HostLock(stream, offset, length, kind, milliseconds);
  if (status == Status::kOk) state.held.push_back({offset, length});
  return status;
}

LockWaitFunction LockWait = DefaultLockWait;

Status Lock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  return DefaultLockWait(stream, offset, length, LockKind::kExclusive, 0);
}

Status LockShared(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  return DefaultLockWait(stream, offset, length, LockKind::kShared, 0);
}

Status Unlock(Stream* stream, std::uint32_t offset, std::uint32_t length) {
  if (!IsOpen(stream)) return Status::kFailed;
  StreamState& state = StateOf(stream);
  DropReadAhead(state);
  const auto same = [&](const HeldRange& range) { return range.offset == offset && range.length == length; };
  const auto held = std::find_if(state.held.begin(), state.held.end(), same);
  if (held == state.held.end() || !internal::HostUnlock(stream, offset, length)) return Status::kFailed;
  state.held.erase(held);
  return Status::kOk;
}

}  // namespace platform
