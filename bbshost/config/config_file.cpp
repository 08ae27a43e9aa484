/*
 * Reads an INI-like text into a flat list of items and answers typed lookups on it. load reads the
 * file within a size limit and passes the text to parse, which checks it line by line and stops at
 * the first bad line with its source and number. Items keep file order and repeats, so
 * single-value lookups search from the end and the last setting wins, while getAll returns every
 * match. Numbers and switches are checked only when asked for, and the stored line number lets
 * those errors point back into the file.
 */
#include "bbshost/config/config_file.h"

#include <cerrno>
#include <charconv>
#include <fstream>

#include "bbshost/text/texts.h"

namespace bbs {

namespace {

// Strips spaces and tabs only. Text made of nothing else gives an empty view; otherwise the view
// points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Section names and keys both have to pass this test, so neither can be empty or hold a space
// inside.
bool isKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!isKeyChar(c)) return false;
  }
  return true;
}

std::string where(const std::string& source, int line) {
  return source + ":" + std::to_string(line) + ": ";
}

}  // namespace

Result<ConfigFile> ConfigFile::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::error("cannot open " + path.string() + ": " +
                         errnoText(errno));
  }
  std::string content;
  char buffer[65536];
  // The last block is usually short: read then fails but gcount is above zero, so its bytes are
  // still appended. The next read yields zero and ends the loop. Testing the size after each block
  // keeps an oversized file from being read whole.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<size_t>(in.gcount()));
    if (content.size() > kMaxFileBytes) {
      return Status::error(path.string() + ": file is larger than " +
                           std::to_string(kMaxFileBytes) + " bytes");
    }
  }
  // Reaching the end of the file also sets the fail state, so only bad tells a real read error
  // from a normal finish.
  if (in.bad()) {
    return Status::error("cannot read " + path.string() + ": " +
                         errnoText(errno));
  }
  return parse(content, path.string());
}

Result<ConfigFile> ConfigFile::parse(std::string_view content,
                                     std::string source) {
  // Repeated here because parse can be called on text that did not come through load.
  if (content.size() > kMaxFileBytes) {
    return Status::error(source + ": file is larger than " +
                         std::to_string(kMaxFileBytes) + " bytes");
  }
  ConfigFile file;
  file.source_ = std::move(source);
  std::string section;
  // Tells whether the current section is already in sections_. It starts false for the unnamed
  // section, which is listed only once a key appears ahead of the first header.
  bool sectionListed = false;
  int lineNumber = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    ++lineNumber;
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(pos, end - pos);
    // Without a final newline end is content.size(), so pos passes it and the loop stops. A final
    // newline adds no extra empty line.
    pos = end + 1;
    // Drops the carriage return of a CRLF line ending before the length and control character
    // tests. One anywhere else in the line is refused below.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLineBytes) {
      return Status::error(where(file.source_, lineNumber) +
                           "line is longer than " +
                           std::to_string(kMaxLineBytes) + " bytes");
    }
    for (char ch : raw) {
      // Without the cast, bytes from 0x80 up could be negative where char is signed, and would be
      // refused as control characters. As it is they pass.
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return Status::error(where(file.source_, lineNumber) +
                             "control character in the line");
      }
    }
    std::string_view line = trim(raw);
    // A # starts a comment only as the first visible character. In "key = a # b" the value is "a #
    // b".
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The test for ']' guards the length: a lone "[" never reaches substr, where size() - 2
      // would wrap around. "[]" gives an empty name, which isKey refuses.
      std::string_view name =
          line.back() == ']' ? trim(line.substr(1, line.size() - 2)) : "";
      if (line.back() != ']' || !isKey(name)) {
        return Status::error(where(file.source_, lineNumber) +
                             "expected a section header \"[name]\" (letters, "
                             "digits, '_', '-', '.')");
      }
      section = std::string(name);
      // Each header is recorded with its line, repeats included, while sections_ below takes a
      // name only once and keeps its first spelling.
      file.headers_.push_back(Item{section, "", "", lineNumber});
      sectionListed = false;
      for (const std::string& s : file.sections_) {
        if (sameTextView(s, section)) sectionListed = true;
      }
      if (!sectionListed) file.sections_.push_back(section);
      sectionListed = true;
      continue;
    }
    size_t equals = line.find('=');
    // A line without '=' gets an empty key and is refused just below, so equals is a real position
    // when the value is cut out.
    std::string_view key =
        equals == std::string_view::npos ? "" : trim(line.substr(0, equals));
    if (!isKey(key)) {
      return Status::error(where(file.source_, lineNumber) +
                           "expected \"key = value\" (key of letters, digits, "
                           "'_', '-', '.')");
    }
    if (!sectionListed) {
      bool known = false;
      for (const std::string& s : file.sections_) {
        if (sameTextView(s, section)) known = true;
      }
      if (!known) file.sections_.push_back(section);
      sectionListed = true;
    }
    // The first '=' splits the line, so "a = b=c" stores key a with value "b=c". An empty value is
    // stored too and counts as set.
    file.items_.push_back(Item{section, std::string(key),
                               std::string(trim(line.substr(equals + 1))),
                               lineNumber});
  }
  return file;
}

// Searching backwards makes a later line override an earlier one, also when a section is opened
// twice. The pointer refers into items_, so it is good only while that list is unchanged.
const ConfigFile::Item* ConfigFile::last(std::string_view section,
                                         std::string_view key) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (sameTextView(it->section, section) && sameTextView(it->key, key)) {
      return &*it;
    }
  }
  return nullptr;
}

std::optional<std::string> ConfigFile::get(std::string_view section,
                                           std::string_view key) const {
  const Item* item = last(section, key);
  if (item == nullptr) return std::nullopt;
  return item->value;
}

std::vector<std::string> ConfigFile::getAll(std::string_view section,
                                            std::string_view key) const {
  std::vector<std::string> values;
  for (const Item& item : items_) {
    if (sameTextView(item.section, section) && sameTextView(item.key, key)) {
      values.push_back(item.value);
    }
  }
  return values;
}

std::vector<std::string> ConfigFile::sections() const { return sections_; }

Result<int64_t> ConfigFile::getInt(std::string_view section,
                                   std::string_view key, int64_t def,
                                   int64_t min, int64_t max) const {
  const Item* item = last(section, key);
  // The default is returned as it is, without the range test below.
  if (item == nullptr) return def;
  std::string_view text = item->value;
  // from_chars takes a minus sign but no plus sign, so "+5" has to lose its sign first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  std::string name =
      item->section.empty() ? item->key : item->section + "." + item->key;
  // The whole text must be used up: for "30x" ptr stops at the x and the value is refused. A
  // number too large for int64_t fails through ec with the same message, and so does an empty
  // value.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Status::error(where(source_, item->line) + name + " = \"" +
                         item->value.substr(0, 64) +
                         "\" is not a whole number");
  }
  if (value < min || value > max) {
    return Status::error(where(source_, item->line) + name + " = " +
                         item->value + " is outside " + std::to_string(min) +
                         ".." + std::to_string(max));
  }
  return value;
}

Result<bool> ConfigFile::getBool(std::string_view section, std::string_view key,
                                 bool def) const {
  // Only an absent key gives the default. A key with an empty value matches none of the words and
  // ends in the error.
  const Item* item = last(section, key);
  if (item == nullptr) return def;
  for (const char* word : {"yes", "true", "on", "1"}) {
    if (sameTextView(item->value, word)) return true;
  }
  for (const char* word : {"no", "false", "off", "0"}) {
    if (sameTextView(item->value, word)) return false;
  }
  std::string name =
      item->section.empty() ? item->key : item->section + "." + item->key;
  return Status::error(where(source_, item->line) + name + " = \"" +
                       item->value.substr(0, 64) +
                       "\" is not yes/no, true/false, on/off or 1/0");
}

std::string ConfigFile::getString(std::string_view section,
                                  std::string_view key, std::string def) const {
  const Item* item = last(section, key);
  // A key set to nothing returns an empty string, not def.
  return item ? item->value : def;
}

}  // namespace bbs
