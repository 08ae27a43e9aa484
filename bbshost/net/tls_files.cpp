/*
 * Creates a key and a certificate signed with that same key, and computes the fingerprint by which
 * a certificate can be recognised. Everything is generated and signed in memory before either file
 * is opened, so a failure in OpenSSL leaves no half-made identity on disk. OpenSSL objects and
 * open files are held by owning pointers, so each early error return releases them.
 */
#include "bbshost/net/tls_files.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace bbs {
namespace {

namespace fs = std::filesystem;

// One deleter for all four types, picked by overload. unique_ptr calls it for non-null pointers
// only, so fclose() is not handed a null.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext()
// stores a copy, so ext is still freed here; -1 appends it.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Opens a new file with the given mode; an existing file is an error.
Owned<FILE> createExclusive(const fs::path& path, mode_t mode) {
  // O_EXCL makes the check and the creation one step, so a file that appears after the caller's
  // exists() test is still not overwritten. The mode applies from creation on, leaving no moment
  // with wider access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "w");
  // Until fdopen() succeeds the descriptor has no other owner; afterwards fclose() closes it.
  if (file == nullptr) ::close(fd);
  return Owned<FILE>(file);
}

}  // namespace

Status makeSelfSignedIdentity(const fs::path& certFile, const fs::path& keyFile,
                              const std::string& commonName) {
  std::error_code error;
  for (const fs::path& file : {certFile, keyFile}) {
    if (fs::exists(file, error)) {
      return Status::error(file.string() + " exists; it is left as it is");
    }
    fs::create_directories(file.parent_path(), error);
    if (error) {
      return Status::error("cannot create " + file.parent_path().string() +
                           ": " + error.message());
    }
  }
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Status::error("cannot make a TLS key");
  Owned<X509> cert(X509_new());
  if (!cert) return Status::error("cannot make a TLS certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  FILE* random = std::fopen("/dev/urandom", "rb");
  bool gotSerial =
      random != nullptr && std::fread(serial, 1, sizeof serial, random) == 16;
  if (random != nullptr) std::fclose(random);
  if (!gotSerial) return Status::error("cannot read /dev/urandom");
  // With the top bit clear the number fits 16 bytes in DER; a first byte of 0xff, kept whole,
  // would need a zero byte before it.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
  BN_free(serialNumber);
  // Starts an hour back, so a client whose clock is slightly slow accepts a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 3660 days, a little over ten years whatever leap days fall in them.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 366 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  const std::string altNames = "DNS:" + commonName + ",IP:127.0.0.1";
  // Signing comes last, since the signature covers the names, dates and extensions set before it.
  if (!addExtension(cert.get(), NID_subject_alt_name, altNames.c_str()) ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Status::error("cannot sign the TLS certificate");
  }
  {
    // The inner scope closes the key file before the certificate is begun. fflush() brings out
    // write errors, such as a full disk, that buffering would hide.
    Owned<FILE> out = createExclusive(keyFile, 0600);
    if (!out ||
        PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                             nullptr) != 1 ||
        std::fflush(out.get()) != 0) {
      return Status::error("cannot write " + keyFile.string());
    }
  }
  Owned<FILE> out = createExclusive(certFile, 0644);
  if (!out || PEM_write_X509(out.get(), cert.get()) != 1 ||
      std::fflush(out.get()) != 0) {
    return Status::error("cannot write " + certFile.string());
  }
  return Status::ok();
}

Result<std::string> certificateFingerprint(const fs::path& certFile) {
  Owned<FILE> in(std::fopen(certFile.c_str(), "r"));
  if (!in) return Status::error("cannot read " + certFile.string());
  Owned<X509> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return Status::error(certFile.string() + " holds no PEM certificate");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
    return Status::error("cannot hash " + certFile.string());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  // Two digits a byte, high half first: 0xa7 adds "a7". The 32 bytes make 64 digits after the
  // prefix.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace bbs
