#include <fstream>
#include <system_error>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/cli/cli.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/net/tls_files.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_loader.h"
#include "bbshost/ssh/ssh_host_key.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

// The module's mailing file: key 0 is the 4-byte identifier at offset 2.
constexpr int kModuleDataMaxRecord = 16000;

Status copyBeside(const fs::path& module, const std::string& name,
                  const fs::path& root) {
  fs::path from = module.parent_path() / name;
  std::error_code error;
  if (!fs::is_regular_file(from, error)) {
    return Status::error("cannot find " + from.string() + " beside the module");
  }
  fs::copy_file(from, root / name, error);
  if (error) {
    return Status::error("cannot copy " + from.string() + ": " +
                         error.message());
  }
  return Status::ok();
}

std::string configText(const std::string& tag, const fs::path& module) {
  return "# bbshost configuration.\n"
         "[host]\n"
         "max_mail_text = 32768\n"
         "operator_key = SYSOP\n"
         "nightly_time = 03:00\n"
         "# telnet_listen = 127.0.0.1:2323\n"
         "# cs_listen = 127.0.0.1:2324\n"
         "# From other machines, over TLS with tls/host.crt and tls/host.key,\n"
         "# say cs_listen = tls:0.0.0.0:2325\n"
         "# Callers over SSH, with the host key ssh/host_ed25519_key, say\n"
         "# ssh_listen = 127.0.0.1:2222\n"
         "\n"
         "[module." +
         tag +
         "]\n"
         "path = " +
         module.string() +
         "\n"
         "# Key a caller needs to enter the module from the main menu.\n"
         "key = SYSOP\n";
}

}  // namespace

Status initRoot(const fs::path& root, const fs::path& modulePath) {
  std::error_code error;
  if (fs::exists(root, error)) {
    if (!fs::is_directory(root, error) || !fs::is_empty(root, error)) {
      return Status::error(root.string() + " exists and is not empty");
    }
  } else if (!fs::create_directories(root, error) || error) {
    return Status::error("cannot create " + root.string() + ": " +
                         error.message());
  }
  fs::path module = fs::absolute(modulePath, error);
  if (error || !fs::is_regular_file(module, error)) {
    return Status::error("no module file " + modulePath.string());
  }
  const std::string tag = defaultModuleTag(module);
  for (const char* ext : {".MCV", ".MDF"}) {
    Status status = copyBeside(module, tag + ext, root);
    if (!status) return status;
  }
  {
    std::ofstream conf(root / kConfigFileName);
    conf << configText(tag, module);
    if (!conf.flush()) {
      return Status::error("cannot write " + (root / kConfigFileName).string());
    }
  }
  auto db =
      Database::open((root / kHostDatabaseName).string(), OpenMode::createNew);
  if (!db) return db.status();
  for (auto create : {&AccountStore::createSchema, &MailStore::createSchema,
                      &AuditTrail::createSchema}) {
    Status status = create(*db.value());
    if (!status) return status;
  }
  Status status = createUserDatabase((root / kUserDatabaseName).string());
  if (!status) return status;
  status =
      KeyedFile::create((root / (tag + ".DAT")).string(), kModuleDataMaxRecord,
                        {KeyDef{{KeySegment{2, 4, KeyType::int32}}, true}});
  if (!status) return status;
  status = makeSelfSignedIdentity(root / kTlsCertFile, root / kTlsKeyFile,
                                  "bbshost");
  if (!status) return status;
  status = makeSshHostKey(root / kSshHostKeyFile);
  if (!status) return status;
  for (const fs::path& dir : {root / tag / "DATA", root / kMailDirectory}) {
    fs::create_directories(dir, error);
    if (error) {
      return Status::error("cannot create " + dir.string() + ": " +
                           error.message());
    }
  }
  return Status::ok();
}

}  // namespace bbs
