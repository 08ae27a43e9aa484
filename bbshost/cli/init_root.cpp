/*
 * Builds a new host root on disk, step by step, and stops at the first step that fails. initRoot
 * first checks that the root is absent or an empty directory, that the module is a regular file
 * and that its definition can be read. Then it copies the companion files, writes the
 * configuration, creates the databases and the declared data files, and ends with the keys and the
 * mail folder. The helpers above it do single steps and, where they can fail, report through
 * Status.
 */
#include <fstream>
#include <system_error>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/cli/backup.h"
#include "bbshost/cli/cli.h"
#include "bbshost/control/control_server.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/net/tls_files.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_definition.h"
#include "bbshost/runtime/module_loader.h"
#include "bbshost/ssh/ssh_host_key.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/transfer/zmodem_relay.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

// Looks for name in the module's own folder and copies it under the same name into root, which
// must exist by then.
Status copyBeside(const fs::path& module, const std::string& name,
                  const fs::path& root) {
  fs::path from = module.parent_path() / name;
  std::error_code error;
  if (!fs::is_regular_file(from, error)) {
    return Status::error("cannot find " + from.string() + " beside the module");
  }
  // Without an overwrite option copy_file reports an error if the target exists, so nothing in
  // root is replaced. On success it clears error, so the test below judges this call alone.
  fs::copy_file(from, root / name, error);
  if (error) {
    return Status::error("cannot copy " + from.string() + ": " +
                         error.message());
  }
  return Status::ok();
}

// The module path is written as given, so the caller passes an absolute one. Lines starting with #
// stay inactive when the file is parsed. For the tag GAME the section header reads [module.GAME].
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

// Creates the directories and the empty data files the module declares.
Status createDeclared(const fs::path& root, const ModuleDefinition& module) {
  RootPaths paths(root);
  for (const std::string& dir : module.directories) {
    if (Status status = paths.makeDirectory(dir); !status) return status;
  }
  for (const DeclaredDataFile& file : module.dataFiles) {
    // Declared names may use either separator. For DATA\SHIPS.DAT cut is 4, so DATA is made before
    // the file; a bare name needs no folder.
    const size_t cut = file.name.find_last_of("\\/");
    if (cut != std::string::npos) {
      Status status = paths.makeDirectory(file.name.substr(0, cut));
      if (!status) return status;
    }
    auto path = paths.map(file.name);
    if (!path) return path.status();
    Status status =
        KeyedFile::create(path->string(), file.maxRecordLength, file.keys);
    if (!status) return status;
  }
  return Status::ok();
}

}  // namespace

Status initRoot(const fs::path& root, const fs::path& modulePath) {
  std::error_code error;
  const bool rootExists = fs::exists(root, error);
  // The directory test has to come first: is_empty is also true for a zero-length regular file,
  // which would otherwise pass as an empty root.
  if (rootExists &&
      (!fs::is_directory(root, error) || !fs::is_empty(root, error))) {
    return Status::error(root.string() + " exists and is not empty");
  }
  // An absolute path gives parent_path a real folder even when only a file name was typed, and
  // keeps the configured path independent of the directory a later command starts in.
  fs::path module = fs::absolute(modulePath, error);
  if (error || !fs::is_regular_file(module, error)) {
    return Status::error("no module file " + modulePath.string());
  }
  const std::string tag = defaultModuleTag(module);
  // Read before anything is laid out, so that a definition file it refuses
  // leaves no half-made root behind.
  auto definition = readModuleDefinition(
      module.parent_path() / (tag + ".MDF"),
      {kConfigFileName, kHostDatabaseName, kUserDatabaseName, kMailDirectory,
       "tls", "ssh", kBackupMarkerName, transfer::kTransferWorkFolder,
       kControlSocketName, tag + ".MCV", tag + ".MDF"});
  if (!definition) return definition.status();
  // This is the first write to disk, so a check that must leave nothing behind belongs above it.
  // An empty directory that already exists is used as it is.
  if (!rootExists && (!fs::create_directories(root, error) || error)) {
    return Status::error("cannot create " + root.string() + ": " +
                         error.message());
  }
  for (const char* ext : {".MCV", ".MDF"}) {
    Status status = copyBeside(module, tag + ext, root);
    if (!status) return status;
  }
  {
    std::ofstream conf(root / kConfigFileName);
    conf << configText(tag, module);
    // Buffered text may fail only when it is written out, so flush comes before the test. A stream
    // that never opened is caught here too.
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
  status = createDeclared(root, definition.value());
  if (!status) return status;
  status = makeSelfSignedIdentity(root / kTlsCertFile, root / kTlsKeyFile,
                                  "bbshost");
  if (!status) return status;
  status = makeSshHostKey(root / kSshHostKeyFile);
  if (!status) return status;
  fs::create_directories(root / kMailDirectory, error);
  // Only error decides, since create_directories also returns false, without an error, for a
  // folder that is already there.
  if (error) {
    return Status::error("cannot create " + (root / kMailDirectory).string() +
                         ": " + error.message());
  }
  return Status::ok();
}

}  // namespace bbs
