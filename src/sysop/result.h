// What the sysop's operations give back: a value, or an error that says what
// went wrong in words a sysop can act on, and what kind of fault it is.
//
// A public header: it includes only the standard library, so that it compiles
// installed as <tavrin/result.h>.
#pragma once

#include <optional>
#include <string>
#include <utility>

// What the shared library shows: its other names stay inside it.
#if defined(__GNUC__) && !defined(_WIN32)
#define TAVRIN_API __attribute__((visibility("default")))
#else
#define TAVRIN_API
#endif

namespace sysop {

enum class ErrorKind {
  kInvalid,     // the caller's argument cannot be used (a name too long, a NUL in a text)
  kNotFound,    // no such file, directory, drive, user, node record, conference or message
  kExists,      // the name is already some user's
  kBusy,        // another process held a lock or a sharing mode past the bound of the wait
  kDamaged,     // a data file holds what it cannot hold (cut short, out of range, too few records)
  kFull,        // no room left: a ring, an index without an empty slot, the last user number
  kPermission,  // the host refuses the file: no permission, a read-only file system, a directory in its place
  kIo,          // the host failed a read, a write or a create (a full disk, a short write)
  kNotDelivered,  // the caller's own output failed; nothing was changed
};

struct Error {
  ErrorKind kind;
  std::string message;  // one line, without a program name
};

inline Error InvalidArgument(std::string message) { return {ErrorKind::kInvalid, std::move(message)}; }
inline Error NotFound(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
inline Error AlreadyExists(std::string message) { return {ErrorKind::kExists, std::move(message)}; }
inline Error Busy(std::string message) { return {ErrorKind::kBusy, std::move(message)}; }
inline Error Damaged(std::string message) { return {ErrorKind::kDamaged, std::move(message)}; }
inline Error NoRoom(std::string message) { return {ErrorKind::kFull, std::move(message)}; }
inline Error PermissionDenied(std::string message) { return {ErrorKind::kPermission, std::move(message)}; }
inline Error IoFailure(std::string message) { return {ErrorKind::kIo, std::move(message)}; }

// The value of an operation that gives nothing back but success.
struct Done {};

// A value of T or an Error. Asking for the one it does not hold is a fault of
// the caller's (std::bad_optional_access).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, so that `return value;` reads plainly
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit, as above

  bool ok() const { return value_.has_value(); }
  const T& value() const { return value_.value(); }
  T& value() { return value_.value(); }
  const Error& error() const { return error_.value(); }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace sysop
