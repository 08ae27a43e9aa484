/*
 * Turns Json values into compact one-line text and reads such text back. Writing recurses over the
 * value tree and appends to a single string. Reading is recursive descent with one cursor over the
 * input, where a failure at any depth travels up as nullopt, so no partial value comes out.
 * Accessors asked for the wrong kind of value answer with shared empty constants instead of
 * throwing.
 */
#include "bbshost/control/json.h"

#include <cstdio>

namespace bbs::control {
namespace {

// Accessors return references, so what they give for a missing value must outlive the call; hence
// these constants.
const Json kNull;
const Json::Array kNoItems;
const Json::Object kNoMembers;

// Iterating as unsigned char keeps bytes from 0x80 up out of the c < 0x20 test; they are copied
// unchanged, so UTF-8 text passes through.
void quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Holds a view, not a copy, so the text must outlive the parser. On failure the cursor stays
// wherever it stopped; a parser serves for one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    auto value = parseValue(0);
    skipSpace();
    // Trailing bytes refuse the whole text. This also catches fractions: for 1.5 parseNumber stops
    // after the 1 and leaves .5 here.
    if (!value || pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Skips white space first, and that stays consumed even when the character does not match.
  bool take(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  std::optional<Json> parseValue(int depth) {
    // Bounds the recursion, and so the stack, on hostile or broken input. The outermost value has
    // depth 0, so one at depth 33 is refused.
    if (depth > kMaxDepth) return std::nullopt;
    skipSpace();
    if (pos_ >= s_.size()) return std::nullopt;
    const char c = s_[pos_];
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"') {
      auto s = parseString();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    if (word("null")) return Json();
    if (word("true")) return Json(true);
    if (word("false")) return Json(false);
    return parseNumber();
  }

  std::optional<Json> parseNumber() {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    const size_t n = pos_ - digits;
    // Eighteen digits stay below 10^18, which int64_t holds, so the loop below cannot overflow. A
    // lone minus sign or any other unexpected character gives n == 0 and is refused here.
    if (n == 0 || n > 18) return std::nullopt;
    int64_t v = 0;
    for (size_t i = digits; i < pos_; ++i) v = v * 10 + (s_[i] - '0');
    return Json(s_[start] == '-' ? -v : v);
  }

  // The caller must have seen the opening quote, since it is skipped unchecked. Returns the
  // decoded text; a raw control character or a missing closing quote fails.
  std::optional<std::string> parseString() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return std::nullopt;
          unsigned v = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            // Four bits per digit, highest first: 001b gives 0, 0, 1, then 1 * 16 + 11 = 27.
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= h - '0';
            else if (h >= 'a' && h <= 'f')
              v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              v |= h - 'A' + 10;
            else
              return std::nullopt;
          }
          // Only what dump() writes: the ASCII control characters.
          if (v > 0x7f) return std::nullopt;
          out += static_cast<char>(v);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<Json> parseArray(int depth) {
    ++pos_;
    Json array{Json::Array{}};
    // Tested before the loop because a comma must be followed by a value: [] passes, [1,] does
    // not.
    if (take(']')) return array;
    for (;;) {
      auto item = parseValue(depth + 1);
      if (!item) return std::nullopt;
      array.push(std::move(*item));
      if (take(']')) return array;
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<Json> parseObject(int depth) {
    ++pos_;
    Json object{Json::Object{}};
    if (take('}')) return object;
    for (;;) {
      skipSpace();
      // Names must be quoted; parseString relies on this check.
      if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
      auto name = parseString();
      if (!name || !take(':')) return std::nullopt;
      auto value = parseValue(depth + 1);
      if (!value) return std::nullopt;
      // Repeated names are all kept, in order.
      object.set(std::move(*name), std::move(*value));
      if (take('}')) return object;
      if (!take(',')) return std::nullopt;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The final branch takes objects, the one kind left after the other tests.
void dumpTo(std::string& out, const Json& v) {
  if (v.isNull()) {
    out += "null";
  } else if (v.isBool() || v.isInt()) {
    out += v.text();
  } else if (v.isString()) {
    quote(out, v.text());
  } else if (v.isArray()) {
    out += '[';
    bool first = true;
    for (const Json& item : v.items()) {
      if (!first) out += ',';
      first = false;
      dumpTo(out, item);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : v.members()) {
      if (!first) out += ',';
      first = false;
      quote(out, name);
      out += ':';
      dumpTo(out, value);
    }
    out += '}';
  }
}

}  // namespace

std::string Json::text() const {
  // The std::get indexes here and below follow the order of the alternatives in value_; reordering
  // the variant means changing them and the is...() tests together.
  if (isString()) return std::get<3>(value_);
  if (isInt()) return std::to_string(std::get<2>(value_));
  if (isBool()) return std::get<1>(value_) ? "true" : "false";
  return {};
}

const Json::Array& Json::items() const {
  return isArray() ? std::get<4>(value_) : kNoItems;
}

const Json::Object& Json::members() const {
  return isObject() ? std::get<5>(value_) : kNoMembers;
}

// A linear search in which the first match wins. Since a miss or a non-object yields a null value,
// lookups can be chained without checks between them.
const Json& Json::operator[](std::string_view name) const {
  for (const auto& [key, value] : members()) {
    if (key == name) return value;
  }
  return kNull;
}

// Any value that is not an object is discarded and replaced by an empty one first. Appending may
// move the members, so references obtained earlier may dangle.
Json& Json::set(std::string name, Json value) {
  if (!isObject()) value_ = Object{};
  std::get<5>(value_).emplace_back(std::move(name), std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  if (!isArray()) value_ = Array{};
  std::get<4>(value_).push_back(std::move(value));
  return *this;
}

std::string Json::dump() const {
  std::string out;
  dumpTo(out, *this);
  return out;
}

std::optional<Json> Json::parse(std::string_view text) {
  return Parser(text).document();
}

}  // namespace bbs::control
