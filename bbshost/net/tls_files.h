// The host's TLS identity: a private key and a self-signed certificate kept
// under the host root, made by `bbshost init` and loaded by the
// client/server service when it listens on a "tls:" address.
//
// Pure file work through OpenSSL, on any thread, nothing shared. The key
// file is created readable and writable by its owner only (0600) and never
// replaced: making an identity where either file exists is an error, so an
// operator's own certificate is never overwritten. Errors are Status values
// naming the file.
#pragma once

#include <filesystem>
#include <string>

#include "bbshost/util/status.h"

namespace bbs {

// Where init puts the identity, relative to the host root.
inline constexpr const char* kTlsCertFile = "tls/host.crt";
inline constexpr const char* kTlsKeyFile = "tls/host.key";

// Makes an EC P-256 key and a self-signed certificate for commonName,
// valid for ten years, with the name and 127.0.0.1 as subject names.
Status makeSelfSignedIdentity(const std::filesystem::path& certFile,
                              const std::filesystem::path& keyFile,
                              const std::string& commonName);

// "sha256:" and the lower-case hex SHA-256 of the certificate's DER form.
Result<std::string> certificateFingerprint(
    const std::filesystem::path& certFile);

}  // namespace bbs
