/*
 * Turns profile text into connection settings, obtains passwords from a file, the environment or
 * the terminal, and keeps a text file that maps a host and port to a certificate fingerprint.
 * Profile data goes from loadProfiles through parseProfiles into a ProfileList, from which
 * findProfile picks one entry or reports the parse error. Fingerprints from both files pass
 * through normaliseFingerprint, so they can be compared as plain strings. Nothing is cached
 * between calls: each load or lookup reads its file again.
 */
#include "client/kit/profiles.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "wire/frame.h"

namespace kit {
namespace {

constexpr std::size_t kMaxFile = 64 * 1024;
// A longer line makes parseProfiles reject the whole file, while readKnownCerts just skips it.
constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxName = 64;

// Returns a view into the caller's text, which must outlive it. The carriage return is dropped
// only at the end, which is what lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parsePort(std::string_view s) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow before the range
  // check: "65536" gets that far and is refused there, "00080" gives 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void stripLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

}  // namespace

// The pointer refers into the profiles vector, so adding or clearing profiles invalidates it.
// Names match exactly, including case.
const Profile* ProfileList::find(std::string_view name) const {
  for (const Profile& p : profiles)
    if (p.name == name) return &p;
  return nullptr;
}

ProfileList parseProfiles(std::string_view text) {
  ProfileList list;
  auto fail = [&](std::size_t line, const std::string& why) {
    list.profiles.clear();
    list.error = std::string(kProfilesFile) + " line " + std::to_string(line) +
                 ": " + why;
    return list;
  };
  if (text.size() > kMaxFile)
    return fail(0, "file larger than " + std::to_string(kMaxFile) + " bytes");
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    // A last line without a newline is still parsed: find gives npos, substr takes the rest, and
    // the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    if (raw.size() > kMaxLine) return fail(lineNo, "line too long");
    std::string_view line = trim(raw);
    // Comment marks count only at the start of a line; a '#' after a value stays part of that
    // value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A lone "[" fails here because its last character is not ']', so size() - 2 below cannot
      // wrap around. "[]" passes and is refused for its empty name.
      if (line.back() != ']') return fail(lineNo, "section without ']'");
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.empty() || name.size() > kMaxName)
        return fail(lineNo, "section name empty or too long");
      if (list.find(name)) return fail(lineNo, "profile listed twice");
      Profile p;
      p.name = std::string(name);
      list.profiles.push_back(std::move(p));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return fail(lineNo, "expected key = value");
    // Without this check, back() below would be called on an empty vector.
    if (list.profiles.empty())
      return fail(lineNo, "entry before any [profile]");
    const std::string_view key = trim(line.substr(0, eq));
    // Only the first '=' separates, so a value may itself contain '='.
    const std::string_view value = trim(line.substr(eq + 1));
    // When a key is repeated within a section, the later value replaces the earlier one.
    Profile& p = list.profiles.back();
    if (key == "host") {
      if (value.empty()) return fail(lineNo, "host is empty");
      p.host = std::string(value);
    } else if (key == "port") {
      auto port = parsePort(value);
      if (!port) return fail(lineNo, "port must be 1..65535");
      p.port = *port;
    } else if (key == "user") {
      if (value.empty() || value.size() > wire::kMaxUserId)
        return fail(lineNo, "user must be 1.." +
                                std::to_string(wire::kMaxUserId) + " bytes");
      p.user = std::string(value);
    } else if (key == "tls") {
      if (value == "yes" || value == "true" || value == "on") {
        p.tls.enabled = true;
      } else if (value == "no" || value == "false" || value == "off") {
        p.tls.enabled = false;
      } else {
        return fail(lineNo, "tls must be yes or no");
      }
    } else if (key == "fingerprint") {
      auto fingerprint = normaliseFingerprint(value);
      if (!fingerprint)
        return fail(lineNo,
                    "fingerprint must be 64 hex digits (sha256:..., or "
                    "openssl's AB:CD:... form)");
      // Setting a fingerprint or a ca_file leaves tls.enabled as it is; only the tls key changes
      // that.
      p.tls.fingerprint = *fingerprint;
    } else if (key == "ca_file") {
      if (value.empty()) return fail(lineNo, "ca_file is empty");
      p.tls.caFile = std::string(value);
    } else if (key == "password") {
      return fail(lineNo, "passwords are not kept in profiles");
    } else {
      return fail(lineNo, "unknown key '" + std::string(key) + "'");
    }
  }
  return list;
}

ProfileList loadProfiles(const std::string& homeDirectory) {
  ProfileList list;
  // A missing home or a file that cannot be opened gives an empty list without an error, which
  // lets findProfile still supply the built-in Default.
  if (homeDirectory.empty()) return list;
  const std::string path = homeDirectory + "/" + kProfilesFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return list;
  // One byte more than the limit is requested, so an oversized file arrives as kMaxFile + 1 bytes
  // and parseProfiles refuses it instead of parsing a cut-off text.
  std::string text(kMaxFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseProfiles(text);
}

core::Result<Profile> findProfile(const ProfileList& list,
                                  const std::string& name) {
  // The error is checked before the Default fallback; otherwise a typing mistake in the file would
  // silently connect with the built-in settings.
  if (!list.error.empty()) return core::Error{list.error};
  if (const Profile* p = list.find(name)) return *p;
  if (name == "Default") {
    Profile p;
    p.name = name;
    return p;
  }
  return core::Error{"no profile [" + name + "] in " + kProfilesFile};
}

std::optional<Profile> resolveProfile(const ProfileList& list,
                                      const std::string& name,
                                      std::string* error) {
  return findProfile(list, name).take(error);
}

std::optional<std::string> passwordFromFile(const std::string& path,
                                            std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read password file " + path;
    return std::nullopt;
  }
  // getline stores at most size - 1 characters, so this holds a password of full length plus the
  // '\r' of a CRLF file. With a limit of 8 the buffer is 10 and takes 9 characters.
  std::string line(wire::kMaxPassword + 2, '\0');
  in.getline(line.data(), static_cast<std::streamsize>(line.size()));
  // getline sets failbit when the buffer fills before the line ends, but also for an empty file,
  // where eofbit is set too; that case is caught by line.empty() below.
  const bool tooLong = in.fail() && !in.eof();
  line.resize(std::strlen(line.c_str()));
  stripLineEnd(line);
  if (tooLong || line.size() > wire::kMaxPassword || line.empty()) {
    wipe(line);
    if (error)
      *error = "password file " + path + ": first line must hold 1.." +
               std::to_string(wire::kMaxPassword) + " bytes";
    return std::nullopt;
  }
  return line;
}

std::optional<std::string> passwordFromEnvironment() {
  const char* value = std::getenv("TORVS_PASSWORD");
  // A variable that is set but empty counts as no password.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> promptPassword(const std::string& prompt) {
  // With input from a pipe or file there is nobody to prompt, so this gives up without reading any
  // of it.
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // With echo off, ECHONL still shows the newline, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  std::cerr << prompt << std::flush;
  // TCSAFLUSH discards terminal input that was typed but not yet read, so keys pressed before echo
  // went off do not end up in the password.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before the result is examined, so both the failing and the successful return leave
  // the terminal echoing again.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  stripLineEnd(line);
  if (!got || line.empty()) {
    wipe(line);
    return std::nullopt;
  }
  return line;
}

// The result is "sha256:" followed by 64 lowercase hex digits, whichever accepted form came in;
// bare digits without a prefix work too. Colons are skipped wherever they stand, while any other
// character, a space included, makes the text invalid.
std::optional<std::string> normaliseFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  auto startsWithWord = [&](std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Only the text is lowercased, so the words passed in must already be lower case.
      if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
        return false;
    }
    return true;
  };
  // openssl x509 -fingerprint -sha256 prints "sha256 Fingerprint=AB:CD:...".
  for (std::string_view prefix :
       {std::string_view("sha256 fingerprint="), std::string_view("sha256:")}) {
    if (startsWithWord(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out(kPrefix);
  for (char c : text) {
    if (c == ':') continue;
    const char lower =
        static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')))
      return std::nullopt;
    out += lower;
  }
  if (out.size() != kPrefix.size() + 64) return std::nullopt;
  return out;
}

namespace {

// Reads leniently: a missing file gives no entries, and comments, overlong lines and lines without
// a valid fingerprint are skipped rather than reported.
std::vector<std::pair<std::string, std::string>> readKnownCerts(
    const std::string& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (entries.size() < 4096 && std::getline(in, line)) {
    if (line.size() > kMaxLine) continue;
    std::string_view view = trim(line);
    const std::size_t blank = view.find(' ');
    if (view.empty() || view.front() == '#' || blank == std::string_view::npos)
      continue;
    auto fingerprint = normaliseFingerprint(trim(view.substr(blank + 1)));
    if (!fingerprint) continue;
    entries.emplace_back(std::string(view.substr(0, blank)), *fingerprint);
  }
  return entries;
}

}  // namespace

// Compares hostPort as exact text, so callers must spell it just as they did for
// rememberCertificate. The first matching entry wins.
std::optional<std::string> knownCertificate(const std::string& homeDirectory,
                                            const std::string& hostPort) {
  if (homeDirectory.empty()) return std::nullopt;
  for (auto& [name, fingerprint] :
       readKnownCerts(homeDirectory + "/" + kKnownCertsFile)) {
    if (name == hostPort) return fingerprint;
  }
  return std::nullopt;
}

bool rememberCertificate(const std::string& homeDirectory,
                         const std::string& hostPort,
                         const std::string& fingerprint, std::string* error) {
  // The file separates name and fingerprint at the first blank and entries by newline, so a name
  // containing either could not be read back.
  if (homeDirectory.empty() || hostPort.empty() ||
      hostPort.find_first_of(" \t\r\n") != std::string::npos) {
    if (error) *error = "cannot record a certificate for '" + hostPort + "'";
    return false;
  }
  const std::string path = homeDirectory + "/" + kKnownCertsFile;
  auto entries = readKnownCerts(path);
  // Removing the old entry first makes the new fingerprint replace it; appended behind it, the new
  // one would never be found. The file is rewritten from parsed entries, so comments and skipped
  // lines are not carried over.
  std::erase_if(entries, [&](const auto& e) { return e.first == hostPort; });
  entries.emplace_back(hostPort, fingerprint);
  const std::string temp = path + ".new";
  {
    // The inner block closes the stream before the rename. Writing to a second file leaves the
    // existing one untouched if writing fails, for example on a full disk.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& [name, print] : entries)
      out << name << ' ' << print << '\n';
    if (!out.flush()) {
      if (error) *error = "cannot write " + temp;
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

void wipe(std::string& secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as unused. They
  // must precede clear(), which sets the length to 0 without erasing the bytes.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace kit
