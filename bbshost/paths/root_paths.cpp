/*
 * Turns a module's file name into a path under the host root and runs the file operations on the
 * result. A name passes three stages: checks on its text, joining to the canonical root, and
 * resolution of the links on the way, after which the path must still lie below the root. The
 * operations go through the same mapping, so a new one should start from map() too. The canonical
 * root is cached by the first stage that needs it, and later calls rely on that.
 */
#include "bbshost/paths/root_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace bbs {

namespace fs = std::filesystem;

namespace {

// The name as it can be shown in a message: control bytes as \xHH.
std::string shown(std::string_view name) {
  // Cuts at 300 bytes, so an overlong name cannot flood a message. An escape byte comes out as
  // \x1B; bytes from 0x80 up pass unchanged, which the unsigned cast ensures, as a signed char
  // would make them negative and so less than 0x20.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : name.substr(0, 300)) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  if (name.size() > 300) out += "...";
  return out + "\"";
}

Status refuse(std::string_view name, const std::string& why) {
  return Status::error(ErrorCode::invalid,
                       "file name " + shown(name) + " refused: " + why);
}

// The backslash is an ordinary file name character to a POSIX path, so names are split by hand.
bool isSeparator(char c) { return c == '\\' || c == '/'; }

// True when path equals base or lies below it (both canonical).
bool isWithin(const fs::path& path, const fs::path& base) {
  // Compares whole components, not text: /srv/bbs2 is not within /srv/bbs, though it starts with
  // the same letters.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing '/'
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

// A root that cannot be resolved is no error here; the cache stays empty and canonicalRoot() tries
// again.
RootPaths::RootPaths(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::path base = fs::canonical(root_, ec);
  if (!ec) canonicalRoot_ = std::move(base);
}

Result<fs::path> RootPaths::canonicalRoot() const {
  // Resolved once; a root that did not exist yet is tried again at every
  // use until it does.
  if (!canonicalRoot_.empty()) return canonicalRoot_;
  std::error_code ec;
  fs::path base = fs::canonical(root_, ec);
  if (ec) {
    return Status::fromErrno(ec.value(),
                             "host root " + root_.string() + " is not usable");
  }
  canonicalRoot_ = base;
  return base;
}

Status RootPaths::checkName(std::string_view dosName) {
  if (dosName.empty()) return refuse(dosName, "the name is empty");
  if (dosName.size() > kMaxNameBytes) {
    return refuse(dosName,
                  "longer than " + std::to_string(kMaxNameBytes) + " bytes");
  }
  for (char ch : dosName) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return refuse(dosName, "it contains a NUL or control character");
    }
    if (c == ':') {
      return refuse(dosName, "drive letters and ':' are not allowed");
    }
  }
  // front() is valid because the empty name was refused above.
  if (isSeparator(dosName.front())) {
    return refuse(dosName, "absolute names are not allowed");
  }
  size_t start = 0;
  // The <= lets a trailing separator be seen: for "A\" the second round starts at 2, the size,
  // finds an empty component and refuses. For "A" start goes from 0 to 2, past the size of 1, and
  // the loop ends.
  while (start <= dosName.size()) {
    size_t end = start;
    while (end < dosName.size() && !isSeparator(dosName[end])) ++end;
    std::string_view part = dosName.substr(start, end - start);
    if (part.empty()) return refuse(dosName, "it has an empty component");
    // Matches whole components only, so "A..B" is accepted.
    if (part == "." || part == "..") {
      return refuse(dosName, "'.' and '..' components are not allowed");
    }
    if (part.size() > kMaxComponentBytes) {
      return refuse(dosName, "a component is longer than " +
                                 std::to_string(kMaxComponentBytes) + " bytes");
    }
    start = end + 1;
  }
  return Status::ok();
}

// checkName() must come first: appending an absolute path with /= would discard the root, and
// checked components hold no separator. Success also means canonicalRoot_ is filled, which map()
// depends on.
Result<fs::path> RootPaths::joinLexically(std::string_view dosName) const {
  if (Status name = checkName(dosName); !name) return name;
  Result<fs::path> base = canonicalRoot();
  if (!base) return base.status();
  fs::path joined = base.value();
  size_t start = 0;
  while (start <= dosName.size()) {
    size_t end = start;
    while (end < dosName.size() && !isSeparator(dosName[end])) ++end;
    joined /= fs::path(std::string(dosName.substr(start, end - start)));
    start = end + 1;
  }
  return joined;
}

Result<fs::path> RootPaths::map(std::string_view dosName) const {
  Result<fs::path> joined = joinLexically(dosName);
  if (!joined) return joined;
  const fs::path& base = canonicalRoot_;
  std::error_code ec;
  // The weak form resolves the part that exists and appends the rest, so a file yet to be created
  // can be mapped.
  fs::path resolved = fs::weakly_canonical(joined.value(), ec);
  if (ec) return refuse(dosName, "cannot resolve it: " + ec.message());
  // With a link OUT to /etc, "OUT\X" resolves to /etc/X and is refused. A link back to the root
  // itself is refused as well, so no operation gets the root as its target.
  if (!isWithin(resolved, base) || resolved == base) {
    return refuse(dosName, "it leads outside the host root");
  }
  return resolved;
}

// True when nothing exists at the lexically joined path, following every
// symbolic link on it. Such a name is neither a file to report nor one to
// remove, wherever its links would lead, so it needs no resolution.
bool RootPaths::absent(const fs::path& joined) {
  struct stat info {};
  if (::stat(joined.c_str(), &info) == 0) return false;
  // A dangling link gives ENOENT, and a file used as a directory ENOTDIR. Other failures, such as
  // denied access, do not prove absence, so the name goes on to map().
  return errno == ENOENT || errno == ENOTDIR;
}

Status RootPaths::makeDirectory(std::string_view dosName) const {
  Result<fs::path> path = map(dosName);
  if (!path) return path.status();
  std::error_code ec;
  fs::create_directories(*path, ec);
  // Success is judged by what is there afterwards, because create_directories() also returns false
  // for a directory that already existed.
  if (fs::is_directory(*path)) return Status::ok();
  return Status::error("cannot create directory " + path->string() + ": " +
                       (ec ? ec.message() : "a file of that name exists"));
}

bool RootPaths::fileExists(std::string_view dosName) const {
  Result<fs::path> joined = joinLexically(dosName);
  // A refused name and an unusable root both read as "no such file"; callers who need the reason
  // use map().
  if (!joined || absent(joined.value())) return false;
  Result<fs::path> path = map(dosName);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

Status RootPaths::removeFile(std::string_view dosName) const {
  Result<fs::path> joined = joinLexically(dosName);
  if (!joined) return joined.status();
  // Answers notFound before map() could refuse the name as invalid, so a caller can tell a missing
  // file from a forbidden name.
  if (absent(joined.value())) {
    return Status::error(
        ErrorCode::notFound,
        "cannot remove " + joined->string() + ": no such regular file");
  }
  Result<fs::path> path = map(dosName);
  if (!path) return path.status();
  std::error_code ec;
  // Needed because fs::remove() would also delete an empty directory.
  if (!fs::is_regular_file(*path, ec)) {
    return Status::error(
        ErrorCode::notFound,
        "cannot remove " + path->string() + ": no such regular file");
  }
  // False without an error code means the file went away after the check above, which is reported
  // as notFound.
  if (!fs::remove(*path, ec) || ec) {
    return ec ? Status::fromErrno(ec.value(), "cannot remove " + path->string())
              : Status::error(
                    ErrorCode::notFound,
                    "cannot remove " + path->string() + ": it vanished");
  }
  return Status::ok();
}

// Both names are mapped before anything is touched, so a refused target leaves the source alone.
// The target need not exist, but its directory must, as none is created here.
Status RootPaths::renameFile(std::string_view from, std::string_view to) const {
  Result<fs::path> source = map(from);
  if (!source) return source.status();
  Result<fs::path> target = map(to);
  if (!target) return target.status();
  std::error_code ec;
  if (!fs::is_regular_file(*source, ec)) {
    return Status::error(
        ErrorCode::notFound,
        "cannot rename " + source->string() + ": no such regular file");
  }
  if (fs::is_directory(*target, ec)) {
    return Status::error(ErrorCode::invalid,
                         "cannot rename " + source->string() + " to " +
                             target->string() + ": the target is a directory");
  }
  // Replaces an existing target in one step on POSIX. It fails across file systems, since nothing
  // is copied.
  fs::rename(*source, *target, ec);
  if (ec) {
    return Status::fromErrno(ec.value(), "cannot rename " + source->string() +
                                             " to " + target->string());
  }
  return Status::ok();
}

}  // namespace bbs
