// Json: the small JSON value the control socket answers with, and the
// command line reads back to print tables.
//
// A value is null, a boolean, a 64-bit integer, a string, an array or an
// object (its members kept in insertion order). dump() writes compact JSON
// with every control character and non-ASCII-safe byte escaped, so an
// answer is always one line. parse() reads what dump() writes and ordinary
// JSON without fractions or exponents; it refuses anything else, nesting
// deeper than 32 and trailing bytes, answering nullopt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bbs::control {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : value_(b) {}
  Json(int v) : value_(static_cast<int64_t>(v)) {}
  Json(int64_t v) : value_(v) {}
  Json(uint64_t v) : value_(static_cast<int64_t>(v)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(Array a) : value_(std::move(a)) {}
  Json(Object o) : value_(std::move(o)) {}

  bool isNull() const { return value_.index() == 0; }
  bool isBool() const { return value_.index() == 1; }
  bool isInt() const { return value_.index() == 2; }
  bool isString() const { return value_.index() == 3; }
  bool isArray() const { return value_.index() == 4; }
  bool isObject() const { return value_.index() == 5; }

  bool asBool() const { return isBool() && std::get<1>(value_); }
  int64_t asInt() const { return isInt() ? std::get<2>(value_) : 0; }
  // The text of a string; an integer or boolean as its JSON text; "" else.
  std::string text() const;
  const Array& items() const;
  const Object& members() const;
  // The member of an object by name; a null value when absent.
  const Json& operator[](std::string_view name) const;

  // Adds a member to an object (a null value becomes an empty object).
  Json& set(std::string name, Json value);
  // Appends to an array (a null value becomes an empty array).
  Json& push(Json value);

  std::string dump() const;
  static std::optional<Json> parse(std::string_view text);

 private:
  std::variant<std::monostate, bool, int64_t, std::string, Array, Object>
      value_;
};

}  // namespace bbs::control
