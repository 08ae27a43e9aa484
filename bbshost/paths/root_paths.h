// RootPaths: maps the DOS-style file names modules use onto the host's root.
//
// Modules name files relative to the host's root, DOS style
// ("TORVSH\DATA\100.ATT", "TORVSH.DAT"); '\\' and '/' both separate. Names
// are used as given (no case folding). map() refuses, with an error Status
// naming the name, anything that could reach outside the root: empty names,
// absolute names, drive letters or any ':', "." or ".." components, empty
// components, NUL or control characters, names over kMaxNameBytes,
// components over kMaxComponentBytes, and names that leave the root once
// existing symbolic links are resolved. A mapped path always lies under the
// canonical root. The root must exist when names are mapped; it is
// resolved once, when it first does.
//
// fileExists() and removeFile() of a name under which nothing exists answer
// after the lexical checks without resolving links: there is nothing to
// report or to remove, whichever way links on the path would lead.
//
// Used on the host's one thread; holds no open files. A file system can
// still change between map() and the caller's use of the path; the root is
// assumed to be owned by the host's operator.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "bbshost/util/status.h"

namespace bbs {

class RootPaths {
 public:
  static constexpr size_t kMaxNameBytes = 255;
  static constexpr size_t kMaxComponentBytes = 64;

  explicit RootPaths(std::filesystem::path root);

  // The checks of map() that need no root: ok, or the refusal map() would
  // give the name whatever the root holds.
  static Status checkName(std::string_view dosName);

  const std::filesystem::path& root() const { return root_; }

  // The resolved path under the canonical root, or an error.
  Result<std::filesystem::path> map(std::string_view dosName) const;

  // Creates the directory and its parents within the root; an existing
  // directory is no error, an existing non-directory is.
  Status makeDirectory(std::string_view dosName) const;
  // True when the name maps and is an existing regular file.
  bool fileExists(std::string_view dosName) const;
  // Removes a regular file; a missing file or a directory is an error.
  Status removeFile(std::string_view dosName) const;
  // Renames a regular file within the root, replacing an existing target.
  Status renameFile(std::string_view from, std::string_view to) const;

 private:
  // The canonical root, or an error naming the root while it is not usable.
  Result<std::filesystem::path> canonicalRoot() const;
  // The lexical checks, and the name joined to the canonical root.
  Result<std::filesystem::path> joinLexically(std::string_view dosName) const;
  static bool absent(const std::filesystem::path& joined);

  std::filesystem::path root_;
  mutable std::filesystem::path canonicalRoot_;  // empty until resolved
};

}  // namespace bbs
