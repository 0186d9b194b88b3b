// What the sysop's operations give back: a value, or an error that says what
// went wrong in words a sysop can act on, and what kind of fault it is.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sysop {

enum class ErrorKind {
  kInvalid,       // the caller's argument cannot be used (a name too long, a NUL in a text)
  kData,          // the data files are missing, full, damaged or say no
  kNotDelivered,  // the caller's own output failed; nothing was changed
};

struct Error {
  ErrorKind kind;
  std::string message;  // one line, without a program name
};

inline Error InvalidArgument(std::string message) { return {ErrorKind::kInvalid, std::move(message)}; }
inline Error DataFault(std::string message) { return {ErrorKind::kData, std::move(message)}; }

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
  const Error& error() const { return error_.value(); }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace sysop
