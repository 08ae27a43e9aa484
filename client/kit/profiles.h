// Host profiles and passwords for the client kit.
//
// A profile names a host, a port and a user-id; profiles live in the text
// file home/profiles.conf (docs/client-kit.md). Parsing is pure and bounded
// (file 64 KiB, line 1024 bytes); a bad file is an error value naming the
// line. Profiles never hold a password: a "password" key is refused. The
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

struct Profile {
  std::string name;
  std::string host = kDefaultHost;
  std::uint16_t port = kDefaultPort;
  std::string user = kDefaultUser;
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

// Overwrites a secret before it is released.
void wipe(std::string& secret);

}  // namespace kit
