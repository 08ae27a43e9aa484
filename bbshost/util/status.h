// Status and Result: errors as values inside bbshost.
//
// A Status is either ok or an error with a message meant for the operator
// ("cannot open ROOT/TORVSH.DAT: no such file") and a code saying what kind
// of failure it is, for callers that act on the kind (a busy file is tried
// again later, a full disk is told as such). The codes are mapped in one
// place each: from errno here (Status::fromErrno, errorCodeOfErrno), from
// SQLite's result codes by the store (Database::failure). An error made
// from a message alone has the code `other`. Result<T> carries a value or
// the Status that explains its absence. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace bbs {

enum class ErrorCode : uint8_t {
  ok,          // no failure
  other,       // a failure of none of the kinds below
  busy,        // another process holds what is needed; may work later
  full,        // no space left on the device (or a quota)
  io,          // the device failed a read, write or sync
  constraint,  // the write breaks a rule of the store (a unique key)
  notFound,    // no such file, record or name
  exists,      // already there
  denied,      // no permission, or a read-only file or file system
  corrupt,     // stored bytes that are damaged or of another kind
  invalid,     // an argument or input outside its bounds
};

// "busy", "disk full", ...: the code's name for logs and tests.
const char* errorCodeName(ErrorCode code);

// The kind of an errno value; 0 is ok.
ErrorCode errorCodeOfErrno(int error);

class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status error(std::string message) {
    return Status(ErrorCode::other, std::move(message));
  }
  // An error of that kind (ok is taken as other: an error is never ok).
  static Status error(ErrorCode code, std::string message) {
    return Status(code == ErrorCode::ok ? ErrorCode::other : code,
                  std::move(message));
  }
  // "WHAT: <errno's text>" with errno's kind.
  static Status fromErrno(int error, const std::string& what);

  bool isOk() const { return !message_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const std::string& message() const {
    static const std::string kOk = "ok";
    return message_ ? *message_ : kOk;
  }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }

 private:
  Status(ErrorCode code, std::string message)
      : message_(std::move(message)), code_(code) {}
  std::optional<std::string> message_;
  ErrorCode code_ = ErrorCode::ok;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool isOk() const { return value_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// errno as an operator-readable text.
std::string errnoText(int error);

}  // namespace bbs
