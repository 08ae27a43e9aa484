/*
 * Turns the text of a definition file into a ModuleDefinition, or into a refusal at the first bad
 * line. Parser splits the text into lines and sends each declaration to its own method, which
 * checks it fully before adding it to definition_. A data file stays open for keys while fileLine_
 * is not 0; the next data file or directory, or the end of the text, closes it through closeFile,
 * which insists on at least one key. Names of files and directories share one set, so the two
 * cannot collide.
 */
#include "bbshost/runtime/module_definition.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "bbshost/paths/root_paths.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

// '\r' counts as a blank, so lines ending in "\r\n" parse like those ending in '\n', which is
// itself consumed by the line splitting.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(kBlanks, at)) != std::string_view::npos) {
    size_t end = text.find_first_of(kBlanks, at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// A plain decimal within 0..max; no sign, no blanks, no other characters.
std::optional<int> number(std::string_view text, int max) {
  int value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a minus sign and stops quietly at the first foreign character, so both are
  // tested here: "12x" leaves end before the 'x' and is refused. A value too large for int sets
  // error. The empty test comes before front(), which needs a character.
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<KeyType> keyType(std::string_view text) {
  for (KeyType type :
       {KeyType::text, KeyType::int16, KeyType::int32, KeyType::bytes}) {
    if (sameTextView(text, keyTypeName(type))) return type;
  }
  return std::nullopt;
}

// Two names of one file or directory: ASCII case and the kind of
// separator do not tell them apart.
std::string sameNameKey(std::string_view name) {
  // The result serves only for comparing: "torvsh/data" and "TORVSH\Data" both become
  // "TORVSH\DATA". The definition keeps the name as it was written.
  std::string key(name);
  for (char& c : key) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

class Parser {
 public:
  Parser(const std::string& fileName, const std::vector<std::string>& reserved)
      : fileName_(fileName), reserved_(reserved) {}

  Result<ModuleDefinition> parse(std::string_view text) {
    if (text.size() > kMaxDefinitionBytes) {
      return Status::error(fileName_ + " is larger than " +
                           std::to_string(kMaxDefinitionBytes) + " bytes");
    }
    size_t start = 0;
    // A last line without '\n' is parsed too, and a final '\n' starts no extra empty line. line_
    // is raised before the line is parsed, so refusals count from 1.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++line_;
      if (Status status = parseLine(text.substr(start, end - start)); !status)
        return status;
      start = end + 1;
    }
    // The last data file has no declaration after it to close it, so a missing key would go
    // unnoticed without this call.
    if (Status status = closeFile(); !status) return status;
    return std::move(definition_);
  }

 private:
  Status parseLine(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Status::ok();
    std::string_view keyword = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (sameTextView(keyword, "Description")) {
      // The flag, not an empty description, marks the first line as seen, so an empty first
      // "Description:" still wins over later ones.
      if (!sawDescription_) definition_.description = std::string(trim(rest));
      sawDescription_ = true;
      return Status::ok();
    }
    if (sameTextView(keyword, "Data file")) return dataFile(rest);
    if (sameTextView(keyword, "Data key")) return dataKey(rest);
    if (sameTextView(keyword, "Data directory")) return directory(rest);
    // Catches misspelt declarations that would otherwise pass as notes: "Data fiel: X" is refused,
    // while "Database: X" lacks the blank in fifth place and is passed over.
    if (keyword.size() >= 5 && sameTextView(keyword.substr(0, 5), "Data ")) {
      return refuse("unknown declaration \"" + std::string(keyword) +
                    "\" (Data file, Data key or Data directory)");
    }
    return Status::ok();
  }

  Status dataFile(std::string_view rest) {
    if (Status status = closeFile(); !status) return status;
    std::vector<std::string_view> w = words(rest);
    if (w.size() != 2) {
      return refuse(
          "a data file is declared as \"Data file: NAME MAXIMUM-LENGTH\"");
    }
    if (Status status = newName(w[0]); !status) return status;
    std::optional<int> length = number(w[1], kKeyedMaxRecordLimit);
    if (!length || *length < 1) {
      return refuse("the maximum record length must be a number from 1 to " +
                    std::to_string(kKeyedMaxRecordLimit));
    }
    definition_.dataFiles.push_back(
        DeclaredDataFile{std::string(w[0]), *length, {}});
    // Set only after the file is in dataFiles, because dataKey and closeFile take a value other
    // than 0 to mean that dataFiles.back() exists and is the open file.
    fileLine_ = line_;
    return Status::ok();
  }

  Status dataKey(std::string_view rest) {
    if (fileLine_ == 0) {
      return refuse("a key belongs to the data file declared before it");
    }
    std::vector<std::string_view> w = words(rest);
    KeyDef key{{}, false};
    if (w.empty() ||
        (!sameTextView(w[0], "unique") && !sameTextView(w[0], "duplicates"))) {
      return refuse("a key starts with unique or duplicates");
    }
    key.unique = sameTextView(w[0], "unique");
    size_t at = 1;
    for (;;) {
      // at stands on a segment's offset, and three words must be there, followed by the end or a
      // "+". In "unique 2 4 int32 + 6 2 int16" (8 words) at goes 1, 4, 5, 8 and the loop ends. A
      // trailing "+" leaves at equal to the word count, so the next round refuses the line.
      if (w.size() < at + 3 || (w.size() > at + 3 && w[at + 3] != "+")) {
        return refuse(
            "a key segment is \"OFFSET LENGTH TYPE\", segments "
            "joined by \"+\"");
      }
      // The UINT16_MAX bound makes the narrowing casts below lossless. Whether the segment suits
      // the record is left to checkLayout.
      std::optional<int> offset = number(w[at], UINT16_MAX);
      std::optional<int> length = number(w[at + 1], UINT16_MAX);
      std::optional<KeyType> type = keyType(w[at + 2]);
      if (!offset || !length) {
        return refuse("a segment's offset and length are numbers from 0 to " +
                      std::to_string(UINT16_MAX));
      }
      if (!type) {
        return refuse("unknown key type \"" + std::string(w[at + 2]) +
                      "\" (text, int16, int32 or bytes)");
      }
      key.segments.push_back(KeySegment{static_cast<uint16_t>(*offset),
                                        static_cast<uint16_t>(*length), *type});
      at += 3;
      if (at == w.size()) break;
      ++at;  // the "+"
    }
    DeclaredDataFile& file = definition_.dataFiles.back();
    file.keys.push_back(std::move(key));
    // The layout is checked with the new key already in the list, after every key line, so a
    // refusal names the line of the key that broke it.
    Status layout = KeyedFile::checkLayout(file.maxRecordLength, file.keys);
    if (!layout) return refuse(file.name + ": " + layout.message());
    return Status::ok();
  }

  Status directory(std::string_view rest) {
    if (Status status = closeFile(); !status) return status;
    std::vector<std::string_view> w = words(rest);
    if (w.size() != 1) {
      return refuse("a directory is declared as \"Data directory: NAME\"");
    }
    if (Status status = newName(w[0]); !status) return status;
    definition_.directories.emplace_back(w[0]);
    return Status::ok();
  }

  // Ends the keys of the data file declared last.
  Status closeFile() {
    if (fileLine_ == 0) return Status::ok();
    const DeclaredDataFile& file = definition_.dataFiles.back();
    int declaredAt = fileLine_;
    fileLine_ = 0;
    if (file.keys.empty()) {
      return refuseAt(declaredAt, "data file " + file.name +
                                      " has no \"Data key:\" line after it");
    }
    return Status::ok();
  }

  Status newName(std::string_view name) {
    if (Status status = RootPaths::checkName(name); !status)
      return refuse(status.message());
    const std::string key = sameNameKey(name);
    // Without a separator find gives npos and the whole name is the first component.
    const std::string first = key.substr(0, key.find('\\'));
    for (const std::string& reserved : reserved_) {
      const std::string kept = sameNameKey(reserved);
      // rfind from position 0 is a starts-with test. With "HOST.DB" reserved, "HOST.DB-WAL" and
      // "host.db\X" are refused, but "HOST.DBX" is not.
      if (first == kept || first.rfind(kept + "-", 0) == 0) {
        return refuse(std::string(name) + " is the host's own");
      }
    }
    if (!names_.insert(key).second) {
      return refuse(std::string(name) + " is declared twice");
    }
    return Status::ok();
  }

  Status refuse(const std::string& why) const { return refuseAt(line_, why); }
  Status refuseAt(int line, const std::string& why) const {
    return Status::error(fileName_ + " line " + std::to_string(line) + ": " +
                         why);
  }

  // Both are references to the caller's arguments, so a Parser must not outlive them;
  // parseModuleDefinition uses a temporary within one statement. parse() moves definition_ out, so
  // a Parser serves for one text.
  const std::string& fileName_;
  const std::vector<std::string>& reserved_;
  ModuleDefinition definition_;
  std::set<std::string> names_;
  bool sawDescription_ = false;
  int line_ = 0;
  int fileLine_ = 0;  // line of the data file whose keys follow; 0: none
};

}  // namespace

Result<ModuleDefinition> parseModuleDefinition(
    std::string_view text, const std::string& fileName,
    const std::vector<std::string>& reserved) {
  return Parser(fileName, reserved).parse(text);
}

Result<ModuleDefinition> readModuleDefinition(
    const std::filesystem::path& path,
    const std::vector<std::string>& reserved) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::error("cannot read " + path.string());
  std::string text;
  // One byte beyond the limit is asked for, so that an oversized file arrives as 65537 bytes and
  // parse() refuses it, without reading the rest.
  text.resize(kMaxDefinitionBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case; only bad means a
  // read error. gcount then cuts the text to what was read, and an empty file gives an empty
  // definition.
  if (in.bad()) return Status::error("cannot read " + path.string());
  text.resize(static_cast<size_t>(in.gcount()));
  return parseModuleDefinition(text, path.string(), reserved);
}

}  // namespace bbs
