// The host's SSH identity: an Ed25519 private key in OpenSSH format under
// the host root, made by `bbshost init` and loaded by the SSH service.
//
// Pure file work through libssh, on any thread. The key file is created
// readable and writable by its owner only (0600) and never replaced.
#pragma once

#include <filesystem>

#include "bbshost/util/status.h"

namespace bbs {

inline constexpr const char* kSshHostKeyFile = "ssh/host_ed25519_key";

Status makeSshHostKey(const std::filesystem::path& keyFile);

}  // namespace bbs
