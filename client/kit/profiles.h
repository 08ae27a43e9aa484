// Host profiles and passwords for the client kit.
//
// A profile names a host, a port and a user-id; profiles live in the text
// file home/profiles.conf (docs/client-kit.md). Parsing is pure and bounded
// (file 64 KiB, line 1024 bytes); a bad file is an error value naming the
// line. Profiles never hold a password: a "password" key is refused. A
// profile may ask for TLS and say how the host's certificate is checked;
// certificates trusted on first use are kept in home/known_certs. The
// password helpers read it from a file, TORVS_PASSWORD or a no-echo prompt
// and give it back only to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/error.h"

namespace kit {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 2324;
inline constexpr const char* kDefaultUser = "SYSOP";
inline constexpr const char* kProfilesFile = "profiles.conf";

inline constexpr const char* kKnownCertsFile = "known_certs";

// How a session checks the host over TLS: by the pinned fingerprint when
// one is given, else by the CA file when one is given, else by the
// fingerprint recorded in home/known_certs on first use.
struct TlsOptions {
  bool enabled = false;
  std::string fingerprint;  // "sha256:" and 64 lower-case hex digits
  std::string caFile;
  bool operator==(const TlsOptions&) const = default;
};

struct Profile {
  std::string name;
  std::string host = kDefaultHost;
  std::uint16_t port = kDefaultPort;
  std::string user = kDefaultUser;
  TlsOptions tls;  // keys tls, fingerprint, ca_file
  bool operator==(const Profile&) const = default;
};

struct ProfileList {
  std::vector<Profile> profiles;
  std::string error;  // "profiles.conf line 3: port must be 1..65535"
  const Profile* find(std::string_view name) const;
};

ProfileList parseProfiles(std::string_view text);
// Reads and parses home/profiles.conf; a missing file is an empty list.
ProfileList loadProfiles(const std::string& homeDirectory);
// The named profile, or for "Default" the built-in one when the list lacks
// it; an Error when the list is bad or has no such profile.
core::Result<Profile> findProfile(const ProfileList& list,
                                  const std::string& name);
// The same, with the error text put into *error.
std::optional<Profile> resolveProfile(const ProfileList& list,
                                      const std::string& name,
                                      std::string* error);

// The password from a file: its first line, without CR/LF. Nothing (with
// *error set) when it cannot be read, is empty or longer than 128 bytes.
std::optional<std::string> passwordFromFile(const std::string& path,
                                            std::string* error);
// $TORVS_PASSWORD, when set and non-empty.
std::optional<std::string> passwordFromEnvironment();
// Prompts on the terminal with echo off; nothing when stdin is not a
// terminal or input ends.
std::optional<std::string> promptPassword(const std::string& prompt);

// A fingerprint as the kit writes it: "sha256:" and 64 lower-case hex
// digits. Taken too: upper-case digits, colons between pairs, and the
// digits without "sha256:" or after openssl's "sha256 Fingerprint=", as
// `openssl x509 -noout -fingerprint -sha256` prints them. Nothing for
// anything else.
std::optional<std::string> normaliseFingerprint(std::string_view text);

// The fingerprint home/known_certs records for "host:port", if any. The
// file holds lines "host:port sha256:..."; unreadable or bad lines are
// skipped.
std::optional<std::string> knownCertificate(const std::string& homeDirectory,
                                            const std::string& hostPort);
// Records (or replaces) the fingerprint for "host:port"; false with *error
// set when the file cannot be written.
bool rememberCertificate(const std::string& homeDirectory,
                         const std::string& hostPort,
                         const std::string& fingerprint, std::string* error);

// Overwrites a secret before it is released.
void wipe(std::string& secret);

}  // namespace kit
