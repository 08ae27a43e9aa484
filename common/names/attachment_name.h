// The short attachment name: the one rule by which the module (for a file
// uploaded at the terminal) and the clients (for a file they send) turn a
// file's name into the at most 12 characters a mailing keeps.
//
// Pure and header-only, so that the module and the clients each compile it
// without linking the other's code: standard library only, no I/O, any
// input gives a name of at most kAttachmentRoom characters (empty only for
// an empty file-name part).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace names {

// What a mailing's attachment name holds, its NUL not counted.
inline constexpr std::size_t kAttachmentRoom = 12;

// The file-name part of the path (after the last '/', '\' or ':') when it
// fits kAttachmentRoom, unchanged; else an 8.3 form that keeps the
// extension: the name's first six letters and digits ('_' and '-' count as
// letters), "~1", a dot and the extension's first three, in upper case
// ("catalogue.zip" gives "CATALO~1.ZIP"; with no letter left, "FILE~1").
inline std::string shortAttachmentName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\:");
  const std::string_view name =
      cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.size() <= kAttachmentRoom) return std::string(name);
  const std::size_t dot = name.rfind('.');
  auto plain = [](std::string_view part, std::size_t most) {
    std::string out;
    for (char c : part) {
      if (out.size() == most) break;
      // ASCII only, whatever the locale: the same name on every system.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')
        out += c;
    }
    return out;
  };
  std::string base = plain(name.substr(0, dot), 6);
  if (base.empty()) base = "FILE";
  std::string shortName = base + "~1";
  if (dot != std::string_view::npos) {
    const std::string extension = plain(name.substr(dot + 1), 3);
    if (!extension.empty()) shortName += "." + extension;
  }
  return shortName;
}

}  // namespace names
