/*
 * Generates an Ed25519 key with libssh, exports it as text and writes that to a new file, creating
 * the directory first if needed.
 */
#include "bbshost/ssh/ssh_host_key.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cstring>

namespace bbs {

Status makeSshHostKey(const std::filesystem::path& keyFile) {
  std::error_code error;
  // Gives a clear message in the usual case; O_EXCL below settles it if the file appears in
  // between.
  if (std::filesystem::exists(keyFile, error)) {
    return Status::error(keyFile.string() + " exists; it is left as it is");
  }
  std::filesystem::create_directories(keyFile.parent_path(), error);
  if (error) {
    return Status::error("cannot create " + keyFile.parent_path().string() +
                         ": " + error.message());
  }
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    return Status::error("cannot make an SSH host key");
  }
  char* text = nullptr;
  const int exported =
      ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text);
  ssh_key_free(key);
  if (exported != SSH_OK || text == nullptr) {
    return Status::error("cannot encode the SSH host key");
  }
  const int fd =
      ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const size_t length = std::strlen(text);
  // A short write counts as a failure.
  bool written =
      fd >= 0 && ::write(fd, text, length) == static_cast<ssize_t>(length);
  // Wipes the private key's text before its memory goes back to the heap.
  explicit_bzero(text, length);
  ssh_string_free_char(text);
  // close() stands first so that it runs even after a failed write; its own error also fails the
  // call.
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written) return Status::error("cannot write " + keyFile.string());
  return Status::ok();
}

}  // namespace bbs
