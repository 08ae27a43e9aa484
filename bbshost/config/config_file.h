// ConfigFile: the host's configuration file.
//
// INI-like text: "[section]" headers, "key = value" lines, lines starting
// with '#' (after blanks) are comments, blank lines are ignored. Keys before
// the first header belong to section "". Section and key names are compared
// ignoring ASCII case; values are trimmed of blanks and kept as written.
// A key may repeat: get() returns the last value, getAll() every value in
// file order. A file is at most kMaxFileBytes, a line at most kMaxLineBytes.
//
// Loaded once by the host at start-up on its one thread; read-only after.
// Errors are Status values "FILE:LINE: what is wrong"; the host refuses to
// start with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

class ConfigFile {
 public:
  static constexpr size_t kMaxFileBytes = 1024 * 1024;
  static constexpr size_t kMaxLineBytes = 4096;

  struct Item {
    std::string section;
    std::string key;
    std::string value;
    int line = 0;
  };

  static Result<ConfigFile> load(const std::filesystem::path& path);
  static Result<ConfigFile> parse(std::string_view content, std::string source);

  const std::string& source() const { return source_; }
  const std::vector<Item>& items() const { return items_; }
  // Every "[section]" header line in file order (key and value empty).
  const std::vector<Item>& headers() const { return headers_; }

  std::optional<std::string> get(std::string_view section,
                                 std::string_view key) const;
  std::vector<std::string> getAll(std::string_view section,
                                  std::string_view key) const;
  // Section names in the order of their first header ("" first when keys
  // precede any header); a header without keys is listed too.
  std::vector<std::string> sections() const;

  // def when the key is missing; a value that is not a decimal integer or
  // lies outside min..max is an error naming file and line.
  Result<int64_t> getInt(std::string_view section, std::string_view key,
                         int64_t def, int64_t min, int64_t max) const;
  // yes/no/true/false/on/off/1/0 ignoring case; def when missing.
  Result<bool> getBool(std::string_view section, std::string_view key,
                       bool def) const;
  // def when missing.
  std::string getString(std::string_view section, std::string_view key,
                        std::string def) const;

 private:
  ConfigFile() = default;
  const Item* last(std::string_view section, std::string_view key) const;
  std::string source_;
  std::vector<Item> items_;
  std::vector<Item> headers_;
  std::vector<std::string> sections_;
};

}  // namespace bbs
