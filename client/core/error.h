// The one error value of the client side: the command set, the kit and the
// profiles report failures as an Error whose text is shown to the operator
// as it stands ("list reply has 3 fields, not seven per mailing").
//
// Result<T> holds either a value or an Error. It is a plain value type, safe
// to copy and move; reading the value of a failed Result (or the error of a
// good one) is a programming fault and stops the program in debug builds.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace core {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& operator*() const {
    assert(ok());
    return std::get<0>(v_);
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  // The value as an optional, with the error text put into *error (when not
  // null) on failure: the shape of the older string-out-parameter calls.
  std::optional<T> take(std::string* error) && {
    if (ok()) return std::move(std::get<0>(v_));
    if (error) *error = std::get<1>(v_).text;
    return std::nullopt;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core
