/*
 * Turns one command line into one run of a command and an exit code: 0 for success, 1 for a
 * command that failed, 2 for a command line that could not be understood; commands of
 * ControlCommands bring their own code. runCli binds the options to local variables, parses, and
 * hands them to one cmd function. Most of those open a Host on the root, look up the account they
 * need, change or read the stores, and call commitWrites before they print that a change was made.
 * Backup and restore work on the root without a Host. Only serving takes the root lock, and it
 * undoes its start-up steps in a fixed order when it stops or when a step fails.
 */
#include "bbshost/cli/cli.h"

#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/cli/backup.h"
#include "bbshost/control/control_cli.h"
#include "bbshost/control/control_server.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/net/tls_files.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/root_lock.h"
#include "bbshost/store/accounts.h"
#include "bbshost/text/dates.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

// The module installed with this program: lib/bbshost/modules beside its
// bin directory in an installed tree (/usr/bin, /usr/lib/bbshost/modules),
// modules beside it in a build tree; else where the build put it.
std::string defaultModulePath() {
  // The error_code overloads keep a missing link or file from throwing. A program at
  // /usr/bin/bbshost has its file name and then bin taken off, which leaves /usr as the prefix, so
  // the first candidate lies in /usr/lib/bbshost/modules and the second in /usr/modules.
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path prefix = program.parent_path().parent_path();
    for (const char* dir : {"lib/bbshost/modules", "modules"}) {
      const fs::path candidate = prefix / dir / BBSHOST_DEFAULT_MODULE;
      if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
  }
  // Reached when the link could not be read or neither candidate is a regular file. This path is
  // not tested here, so a module missing there too shows only when somebody uses the path.
  return std::string(BBSHOST_MODULE_DIR) + "/" + BBSHOST_DEFAULT_MODULE;
}

// Only the exact word "minimum" in the environment lowers the cost of password hashing. An unset
// variable or any other value, "Minimum" included, gives the interactive cost.
PasswordCost passwordCost() {
  const char* cost = std::getenv("BBSHOST_PASSWORD_COST");
  if (cost != nullptr && std::string(cost) == "minimum") {
    return PasswordCost::minimum;
  }
  return PasswordCost::interactive;
}

// The three streams of one run, held by reference, so the caller's streams must outlive it. The
// commands write through these and not to std::cout, which lets a caller of runCli pass streams of
// its own.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  // Returns the exit code as well as printing, so a command can end with "return io.fail(...)". A
  // command that calls it must not have printed its success line before.
  int fail(const Status& status) const {
    err << journalPrefix(LogLevel::error) << "bbshost: " << status.message()
        << "\n";
    return 1;
  }
  int fail(const std::string& message) const {
    return fail(Status::error(message));
  }
};

// serving: the host runs its nightly routine and its password checks in
// processes of this program (see HostOptions).
Result<std::unique_ptr<Host>> openHost(const fs::path& root,
                                       const fs::path& serving = {}) {
  // With the default empty path both program options stay empty. Only cmdServe passes a path, so
  // the short-lived commands do not start further processes of this program for these two jobs.
  HostOptions options;
  options.passwordCost = passwordCost();
  options.nightlyProgram = serving;
  options.passwordHelper = serving;
  return Host::open(root, std::move(options));
}

// This program's own file, which the serving host runs for its nightly
// cleanup and password checks; empty when it cannot be found (both then
// run in the serving process).
fs::path ownProgram() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

// Keeps two failures apart: a lookup that could not be done returns the store's own status, while
// a lookup that found nobody becomes "no such user". On success the caller holds a copy of the
// account and goes on with its userId rather than with the word typed.
Result<Account> findAccount(Host& host, const std::string& userId) {
  auto found = host.accounts().find(userId);
  if (!found) return found.status();
  if (!found->has_value()) return Status::error("no such user: " + userId);
  return found->value();
}

// The separator goes before each part but the first, so an empty list gives an empty string and a
// single part stands without a separator.
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

int cmdInit(const Io& io, const std::string& root, const std::string& module) {
  Status status = initRoot(root, module);
  if (!status) return io.fail(status);
  io.out << "initialised " << root << "\n";
  // The root is complete by now, so a fingerprint that cannot be read only drops the line that
  // shows it and does not turn the command into a failure.
  auto fingerprint =
      certificateFingerprint(std::filesystem::path(root) / kTlsCertFile);
  if (fingerprint) {
    io.out << "TLS certificate " << fingerprint.value() << "\n";
  }
  return 0;
}

// Needs an open host because the least length comes from that root's settings. Just one line is
// taken from the input. An empty line counts as a password read and is left to checkNewPassword to
// judge, whereas input that ends before any character is reported as no password.
Result<std::string> readNewPassword(const Io& io, Host& host) {
  std::string password;
  if (!std::getline(io.in, password)) {
    return Status::error("no password on standard input");
  }
  // getline takes off the line feed only. Input with CRLF line ends would leave the carriage
  // return as the last character of the password, so "secret\r\n" must become "secret" here,
  // before the length is checked.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  Status valid = checkNewPassword(password, host.settings().minPasswordLength);
  if (!valid) {
    std::fill(password.begin(), password.end(), '\0');
    return valid;
  }
  return password;
}

// The stored form of a new password, made on a password worker as for a
// sign-up; the password is wiped.
Result<std::string> hashOnWorker(Host& host, std::string password) {
  // The callback writes into this local variable, so the function must not return before the host
  // has run it; runUntilIdle sees to that. The variable is still empty afterwards if no callback
  // came, and that is reported as an error of its own, apart from a hash that was tried and
  // failed.
  std::optional<Result<std::string>> hash;
  host.hashPassword(std::move(password), [&hash](Result<std::string> made) {
    hash = std::move(made);
  });
  host.runUntilIdle();
  if (!hash) return Status::error("the password was not hashed");
  return std::move(*hash);
}

int cmdUserAdd(const Io& io, const std::string& root, const std::string& userId,
               int age, const std::string& sex, const std::string& userClass,
               const std::vector<std::string>& keys) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  // The order here is host, password, account check, hash, store, commit. The password is read
  // once the host can tell the least length, and the account is checked before the hash because
  // hashing is made slow on purpose and would be wasted on a bad user-id or class.
  auto password = readNewPassword(io, *host.value());
  if (!password) return io.fail(password.status());
  Account account;
  account.userId = userId;
  // The parser has limited the age to 0 to 255, so the cast loses nothing. It has also limited the
  // sex to one of M, F, m and f, so sex[0] exists and a small letter becomes a capital.
  account.age = static_cast<uint8_t>(age);
  account.sex = static_cast<char>(std::toupper(sex[0]));
  account.userClass = userClass;
  account.keys = keys;
  if (Status valid = AccountStore::checkAccount(account); !valid) {
    std::fill(password->begin(), password->end(), '\0');
    return io.fail(valid);
  }
  auto hash = hashOnWorker(*host.value(), std::move(password.value()));
  if (!hash) return io.fail(hash.status());
  Status status = host.value()->accounts().addHashed(account, hash.value());
  std::fill(hash->begin(), hash->end(), '\0');
  if (!status) return io.fail(status);
  // The commit comes before the "added" line, so a caller that reads that line knows the commit
  // reported success.
  status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  io.out << "added " << userId << "\n";
  return 0;
}

int cmdUserList(const Io& io, const std::string& root) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  auto accounts = host.value()->accounts().list();
  if (!accounts) return io.fail(accounts.status());
  for (const Account& a : accounts.value()) {
    // The age is held in eight bits, which a stream would print as a character: 65 would come out
    // as "A". The cast to int makes it print as a number.
    io.out << a.userId << '\t' << static_cast<int>(a.age) << '\t' << a.sex
           << '\t' << a.userClass << '\t' << joined(a.keys, ",") << "\n";
  }
  return 0;
}

void printAccount(std::ostream& out, const Account& a) {
  out << "User-id: " << a.userId << "\n"
      << "Age: " << static_cast<int>(a.age) << "\n"
      << "Sex: " << a.sex << "\n"
      << "Class: " << a.userClass << "\n"
      << "Keys: " << joined(a.keys, " ") << "\n";
}

int cmdUserShow(const Io& io, const std::string& root,
                const std::string& userId) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  auto account = findAccount(*host.value(), userId);
  if (!account) return io.fail(account.status());
  printAccount(io.out, account.value());
  return 0;
}

int cmdUserDel(const Io& io, const std::string& root,
               const std::string& userId) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  auto account = findAccount(*host.value(), userId);
  if (!account) return io.fail(account.status());
  // The commit is tried only when the removal succeeded, and one check then covers both steps. The
  // other commands chain their writes in the same way, so the first error is the one reported.
  Status status = host.value()->accounts().remove(account->userId);
  if (status) status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  io.out << "removed " << account->userId << "\n";
  return 0;
}

int cmdUserPasswd(const Io& io, const std::string& root,
                  const std::string& userId) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  // The account is looked up before the password is read, so an unknown user-id fails without
  // consuming a line of input or spending time on a hash.
  auto account = findAccount(*host.value(), userId);
  if (!account) return io.fail(account.status());
  auto password = readNewPassword(io, *host.value());
  if (!password) return io.fail(password.status());
  auto hash = hashOnWorker(*host.value(), std::move(password.value()));
  if (!hash) return io.fail(hash.status());
  Status status =
      host.value()->accounts().setPasswordHash(account->userId, hash.value());
  std::fill(hash->begin(), hash->end(), '\0');
  if (status) status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  io.out << "password of " << account->userId << " changed\n";
  return 0;
}

// The changes asked for on the command line, where an empty member means "leave as it is". The age
// needs an optional because 0 is an age the parser accepts; an empty string or list can serve for
// the others.
struct AccountChanges {
  std::optional<int> age;
  std::string sex;
  std::string userClass;
  std::vector<std::string> addKeys;
  std::vector<std::string> removeKeys;
};

int cmdUserSet(const Io& io, const std::string& root, const std::string& userId,
               const AccountChanges& changes) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  AccountStore& accounts = host.value()->accounts();
  auto account = findAccount(*host.value(), userId);
  if (!account) return io.fail(account.status());
  // Every name is checked before anything is written: a half-made change
  // would be committed when the host closes.
  for (const auto* list : {&changes.addKeys, &changes.removeKeys}) {
    for (const std::string& key : *list) {
      if (Status valid = checkClassOrKeyName(key, "key"); !valid) {
        return io.fail(valid);
      }
    }
  }
  if (!changes.userClass.empty()) {
    if (Status valid = checkClassOrKeyName(changes.userClass, "class");
        !valid) {
      return io.fail(valid);
    }
  }
  // Starts from the stored account, because update is given a whole account: a field the user did
  // not name goes back with the value it had.
  Account changed = account.value();
  if (changes.age) changed.age = static_cast<uint8_t>(*changes.age);
  if (!changes.sex.empty()) {
    changed.sex = static_cast<char>(std::toupper(changes.sex[0]));
  }
  if (!changes.userClass.empty()) changed.userClass = changes.userClass;
  Status status = accounts.update(changed);
  // Once status holds an error the remaining rounds of both loops do nothing, so that first error
  // survives to the check below. Keys are added before they are taken away, so a key named in both
  // lists ends up removed.
  for (const std::string& key : changes.addKeys) {
    if (status) status = accounts.addKey(changed.userId, key);
  }
  for (const std::string& key : changes.removeKeys) {
    if (status) status = accounts.removeKey(changed.userId, key);
  }
  if (status) status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  // The account is read again because "changed" still has the old key list: addKey and removeKey
  // work on the store and not on that copy. What is printed is therefore the result as stored.
  auto now = findAccount(*host.value(), changed.userId);
  if (!now) return io.fail(now.status());
  printAccount(io.out, now.value());
  return 0;
}

int cmdLogon(const Io& io, const std::string& root, const std::string& userId) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  auto account = findAccount(host, userId);
  if (!account) return io.fail(account.status());
  // The modules are started before the channel is opened, since their logon work is what this
  // command is run for.
  Status status = host.startModules();
  if (!status) return io.fail(status);
  // Only the lines to print, not the mails: a logon may deliver many, and
  // their bodies need not stay in memory until the end.
  std::string delivered;
  host.mail().setObserver([&delivered](const StoredMail& mail) {
    delivered += "delivered " + std::to_string(mail.number) + ": " +
                 mail.sender + " -> " + mail.recipient + "  " + mail.topic +
                 "\n";
  });
  // The channel gets a null argument in place of a connection, as there is no remote user. The
  // account must be set on it before logon, which is given nothing but the channel number.
  ChannelId channel = host.openChannel(nullptr);
  if (channel == kNoChannel) return io.fail("no free channel");
  status = host.setChannelUser(channel, account.value());
  if (status) status = host.logon(channel);
  if (!status) return io.fail(status);
  // logon returning success does not mean the work is over. This runs what is queued until nothing
  // is left to do, and the observer gathers its lines meanwhile.
  host.runUntilIdle();
  // The question is about this channel, so it is asked before the channel is closed. The answer is
  // kept and reported only after the commit.
  bool done = host.logonWorkDone(channel);
  host.closeChannel(channel);
  // From here the host no longer holds a callback that writes into the local string, which is
  // destroyed before the host is.
  host.mail().setObserver(nullptr);
  status = host.commitWrites();
  if (!status) return io.fail(status);
  io.out << delivered;
  // Unfinished work gives a warning and still exit code 0: the mails listed were delivered and
  // committed.
  if (!done) {
    io.err << journalPrefix(LogLevel::warning)
           << "bbshost: logon work did not finish\n";
  }
  return 0;
}

int cmdMailList(const Io& io, const std::string& root,
                const std::string& userId) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  auto account = findAccount(host, userId);
  if (!account) return io.fail(account.status());
  auto mails = host.mail().list(account->userId);
  if (!mails) return io.fail(mails.status());
  for (const StoredMail& m : mails.value()) {
    // The last column is never blank: it says "file" when the mail has a file path and "-" when it
    // has none. An attachment name can be present without a path, so a script should test this
    // column and not the name.
    io.out << m.number << '\t' << m.sender << '\t' << m.recipient << '\t'
           << m.topic << '\t' << dateText(m.date) << '\t' << timeText(m.time)
           << '\t' << m.flags << '\t' << m.attachmentName << '\t'
           << (m.filePath.empty() ? "-" : "file") << "\n";
  }
  return 0;
}

int cmdMailShow(const Io& io, const std::string& root,
                const std::string& userId, int64_t number) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  auto account = findAccount(host, userId);
  if (!account) return io.fail(account.status());
  auto mail = host.mail().read(account->userId, number, true);
  if (!mail) return io.fail(mail.status());
  // Two layers again: a failed read was reported above, while a read that worked but found no such
  // mail for this user arrives here with nothing inside.
  if (!mail->has_value()) {
    return io.fail("no mail " + std::to_string(number) + " for " + userId);
  }
  // The commit stands between the read and the output, so a mail is shown only when the commit has
  // succeeded.
  Status status = host.commitWrites();
  if (!status) return io.fail(status);
  const StoredMail& m = mail->value();
  io.out << "Mail: " << m.number << "\n"
         << "From: " << m.sender << "\n"
         << "To: " << m.recipient << "\n"
         << "Topic: " << m.topic << "\n"
         << "Distribution: " << m.distribution << "\n"
         << "Date: " << dateText(m.date) << " " << timeText(m.time) << "\n"
         << "Flags: " << m.flags << "\n";
  // Three cases: neither name nor path means no attachment; a name alone means a mail that names
  // an attachment without a file; a path means there is a file, and only then are its size and
  // place shown.
  if (m.attachmentName.empty() && m.filePath.empty()) {
    io.out << "Attachment: none\n";
  } else if (m.filePath.empty()) {
    io.out << "Attachment: " << m.attachmentName << " (no file)\n";
  } else {
    io.out << "Attachment: " << m.attachmentName << " (" << m.fileSize
           << " bytes, " << m.filePath << ")\n";
  }
  io.out << "\n";
  std::string body = m.body;
  // The condition is "empty, or not starting with a carriage return", which gives 0; otherwise one
  // leading carriage return is skipped. The test for an empty body must come first, as it guards
  // body[0].
  size_t start = body.empty() || body[0] != '\r' ? 0 : 1;
  for (size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    // Turns the body's line ends into line feeds. A carriage return alone gives one, a carriage
    // return with a line feed also gives one because the second character is stepped over, and a
    // lone line feed passes through. "\rAB\r\nC" starts at 1 and prints AB, a line end, then C.
    if (c == '\r') {
      io.out << '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      io.out << c;
    }
  }
  // Ends the last line if the body did not. Comparing the size with start leaves out an empty body
  // and one that is a single carriage return, and keeps back() from being called on an empty
  // string.
  if (body.size() > start && body.back() != '\r' && body.back() != '\n') {
    io.out << "\n";
  }
  return 0;
}

int cmdAudit(const Io& io, const std::string& root) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  auto records = opened.value()->audit().list();
  if (!records) return io.fail(records.status());
  for (const AuditRecord& r : records.value()) {
    io.out << r.timestamp << '\t' << r.summary << '\t' << r.detail << "\n";
  }
  return 0;
}

int cmdCleanup(const Io& io, const std::string& root) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  Status status = host.startModules();
  if (!status) return io.fail(status);
  // The counts are kept until the work has run out and the commit is done, because a count alone
  // does not say that the removals were stored.
  const auto counts = host.runNightly();
  host.runUntilIdle();
  status = host.commitWrites();
  if (!status) return io.fail(status);
  // Every module is checked before any count is printed, so one failure ends the command without a
  // list that looks like success. The module's name is put in front while the status code is kept.
  for (const Host::NightlyCount& count : counts) {
    if (!count.stored) {
      return io.fail(
          Status::error(count.stored.code(), count.module +
                                                 ": the removals were not "
                                                 "stored: " +
                                                 count.stored.message()));
    }
  }
  // A sync that failed after the removals were committed leaves them in
  // doubt: that is no success either.
  if (Status stopped = host.activity().writesStopped; !stopped) {
    return io.fail(
        Status::error(stopped.code(), "writes stopped: " + stopped.message()));
  }
  for (const Host::NightlyCount& count : counts) {
    io.out << count.module << ": removed " << count.records << " record(s) and "
           << count.files << " file(s)\n";
  }
  io.out << "nightly cleanup done\n";
  return 0;
}

int cmdBackup(const Io& io, const std::string& root, const std::string& dest) {
  // No Host is opened here: backupRoot uses its own database connections, so this can run beside a
  // serving host.
  auto made = backupRoot(root, dest);
  if (!made) return io.fail(made.status());
  for (const std::string& name : made->changed) {
    io.err << journalPrefix(LogLevel::warning) << "bbshost: " << name
           << " kept changing during the backup; the backup holds its later "
              "form\n";
  }
  for (const std::string& name : made->unsettled) {
    io.err << journalPrefix(LogLevel::warning) << "bbshost: " << name
           << " was an upload still being settled; the backup leaves it out, "
              "as a start-up would\n";
  }
  for (const std::string& name : made->missing) {
    io.err << journalPrefix(LogLevel::warning) << "bbshost: " << name
           << ", named by a mail, vanished before it could be copied\n";
  }
  io.out << "backed up " << root << " into " << dest << ": " << made->databases
         << " database(s), " << made->files << " file(s)\n";
  // Files that changed or were left out only give warnings. A missing file that a mail names makes
  // the exit code 1 even though the backup was completed, so a scheduled job notices it. The
  // summary is printed first in either case.
  if (!made->missing.empty()) {
    return io.fail("the backup in " + dest + " lacks " +
                   std::to_string(made->missing.size()) + " file(s)");
  }
  return 0;
}

int cmdRestore(const Io& io, const std::string& backup, const std::string& root,
               bool replace) {
  // As with backup, no Host is opened on the root, which may be empty at this point or about to
  // have its content replaced.
  auto made = restoreRoot(backup, root, replace);
  if (!made) return io.fail(made.status());
  io.out << "restored " << backup << " into " << root << ": " << made->databases
         << " database(s), " << made->files << " file(s)\n";
  return 0;
}

int cmdServe(const Io& io, const std::string& root,
             const ListenOverrides& listen) {
  auto opened = openHost(root, ownProgram());
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  // Held until serve returns; the other commands work beside it.
  auto lock = RootLock::acquire(root);
  if (!lock) return io.fail(lock.status());
  // Only a host that holds the lock may take these for leftovers.
  std::vector<std::string> restored;
  for (const std::string& name : removeUnfinishedTransfers(root, &restored)) {
    logFormat(LogLevel::warning, "removed the unfinished transfer file %s",
              name.c_str());
  }
  for (const std::string& name : restored) {
    logFormat(LogLevel::warning,
              "put back %s, which an unsettled upload was replacing",
              name.c_str());
  }
  Status status = host.startModules();
  if (!status) return io.fail(status);
  // A serving host's lines go through the log, with their time and level.
  std::ostringstream tidied;
  // The notes go into a string first, so each line can be passed to the log by itself. They are
  // logged before the status is looked at, so a tidy-up that failed half way still leaves a record
  // of what it had done.
  status = tidyRootAtStartup(host, root, tidied);
  std::istringstream lines(tidied.str());
  for (std::string line; std::getline(lines, line);) {
    // The lines carry the program's name for use on a plain stream; it is cut off for the log, so
    // "bbshost: removed x" is logged as "removed x".
    constexpr std::string_view kOwnName = "bbshost: ";
    if (line.starts_with(kOwnName)) line.erase(0, kOwnName.size());
    logLine(LogLevel::warning, line);
  }
  if (!status) return io.fail(status);
  asio::signal_set signals(host.io(), SIGINT, SIGTERM);
  // The wait is armed once, for the first signal. Cancelling the set during the stop also
  // completes this wait, but with an error, and the test keeps that from asking the host to stop
  // again.
  signals.async_wait([&host](const std::error_code& error, int) {
    if (!error) host.stop();
  });
  // Filled in by makeNetworkServices and passed on to the control server, so both work with the
  // same guard.
  std::shared_ptr<LogonGuard> guard;
  auto made = makeNetworkServices(host, listen, &guard);
  if (!made) {
    // The modules are running by now, so the host must be shut down here; this return skips the
    // common stop sequence below.
    host.shutdown();
    return io.fail(made.status());
  }
  NetworkServices& services = made.value();
  // Counts the services that did start and is needed again for the stop. With three services of
  // which the second fails, it stays at 1, so only the first is stopped later.
  size_t started = 0;
  for (; started < services.size(); ++started) {
    status = services[started]->start(host);
    if (!status) break;
  }
  ControlServer control(host, services, guard);
  // The control server starts only when every service has started. A failure in either place skips
  // the serving part and falls through to the same stop sequence as a normal end.
  if (status) status = control.start();
  if (status) {
    // std::endl flushes, so a caller reading through a pipe sees these lines while the host goes
    // on serving, not only when it ends.
    io.out << "serving " << host.paths().root().string() << " with "
           << host.moduleCount() << " module(s)" << std::endl;
    for (const auto& service : services) {
      const std::string where = service->listeningOn();
      if (!where.empty()) io.out << where << std::endl;
    }
    // A service manager waiting for readiness (Type=notify) learns it
    // only now, with every listener accepting.
    std::string ready =
        "READY=1\nSTATUS=serving " + host.paths().root().string();
    for (const auto& service : services) {
      const std::string where = service->listeningOn();
      if (!where.empty()) ready += ", " + where;
    }
    // Does nothing when the program was not started by a service manager that gave it a
    // notification socket. The first argument, 0, leaves the environment variable set, which the
    // STOPPING message below needs in order to be sent.
    sd_notify(0, ready.c_str());
    status = host.run();
    sd_notify(0, "STOPPING=1");
  }
  // Stops in the reverse order of the start: control server, services from last to first, signals,
  // then the host. The loop tests i before lowering it, so the unsigned counter ends cleanly at 0
  // and an empty list is skipped.
  control.stop();
  for (size_t i = started; i-- > 0;) services[i]->stop();
  signals.cancel();
  // What the modules write at shut-down must be stored too, or the stop
  // is not a success.
  Status stopped = host.shutdown();
  // An earlier error is kept, as it is the likelier cause; the shut-down error is reported only
  // when everything before it went well.
  if (status && !stopped) status = stopped;
  if (!status) return io.fail(status);
  io.out << "stopped" << std::endl;
  return 0;
}

// A word where a command is expected that names none, as the message to
// give ("unknown command \"x\" ..."); empty when every word is known.
std::string unknownCommand(CLI::App& app, int argc, char** argv) {
  CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.empty() || word[0] == '-') return {};
    // The filter that accepts everything is needed: without one, CLI11 returns the subcommands
    // that were parsed, and nothing has been parsed yet. A level with no subcommands is a complete
    // command, so the words after it are arguments.
    auto subcommands = level->get_subcommands([](CLI::App*) { return true; });
    if (subcommands.empty()) return {};
    CLI::App* next = nullptr;
    std::vector<std::string> names;
    for (CLI::App* sub : subcommands) {
      names.push_back(sub->get_name());
      // check_name also knows aliases, so "user remove" is found although the list of names shows
      // only "del".
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) {
      std::string prefix = level == &app ? "" : level->get_name() + " ";
      return "unknown command \"" + prefix + word +
             "\"; the commands are: " + joined(names, ", ") + " (see --help)";
    }
    level = next;
  }
  return {};
}

}  // namespace

int runCli(int argc, char** argv, std::istream& in, std::ostream& out,
           std::ostream& err) {
  Io io{in, out, err};
  CLI::App app{
      "bbshost: the BBS host. Loads modules, serves users, keeps "
      "their mail."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("bbshost ") + TORVS_VERSION);

  // Several subcommands bind the same variables. That works because one command is run at a time,
  // so just one of them fills them. The parser keeps references to these and to the variables
  // declared further down, so all must live until the parse is over.
  std::string root, userId, module = defaultModulePath();
  int64_t number = 0;
  int age = 0;
  std::string sex = "M", userClass = "USER";
  std::vector<std::string> keys;
  bool passwordStdin = false;

  auto* init = app.add_subcommand(
      "init", "Lay out a new root: configuration, databases, module files");
  init->add_option("ROOT", root, "Root directory (must not exist or be empty)")
      ->required();
  init->add_option("--module", module, "Module file to configure")
      ->capture_default_str();

  auto* user = app.add_subcommand("user", "Manage user accounts");
  user->require_subcommand(1);
  auto* userAdd = user->add_subcommand(
      "add", "Add an account; the password is one line on standard input");
  userAdd->add_option("ROOT", root, "Root directory")->required();
  userAdd->add_option("USERID", userId, "User-id")->required();
  userAdd
      ->add_flag("--password-stdin", passwordStdin,
                 "Read the password from one line of standard input")
      ->required();
  // The range check protects the narrowing to eight bits in cmdUserAdd: without it an age of 300
  // would be stored as 44.
  userAdd->add_option("--age", age, "Age in years")
      ->check(CLI::Range(0, 255))
      ->required();
  userAdd->add_option("--sex", sex, "M or F")
      ->check(CLI::IsMember({"M", "F", "m", "f"}))
      ->required();
  userAdd->add_option("--class", userClass, "User class")
      ->capture_default_str();
  userAdd->add_option("--key", keys, "A key the user holds (repeatable)");
  auto* userList = user->add_subcommand(
      "list", "List accounts: user-id, age, sex, class, keys (TAB-separated)");
  userList->add_option("ROOT", root, "Root directory")->required();
  auto* userShow = user->add_subcommand("show", "Show one account");
  userShow->add_option("ROOT", root, "Root directory")->required();
  userShow->add_option("USERID", userId, "User-id")->required();
  auto* userDel = user->add_subcommand(
      "del",
      "Delete an account (also: remove); its mailbox and the modules' "
      "records stay");
  userDel->alias("remove");
  userDel->add_option("ROOT", root, "Root directory")->required();
  userDel->add_option("USERID", userId, "User-id")->required();
  auto* userPasswd = user->add_subcommand(
      "passwd", "Set a new password, read from one line of standard input");
  userPasswd->add_option("ROOT", root, "Root directory")->required();
  userPasswd->add_option("USERID", userId, "User-id")->required();
  // Bound to the options of "user set" only. An option that is not given leaves its member empty,
  // which cmdUserSet takes as no change.
  AccountChanges changes;
  auto* userSet = user->add_subcommand(
      "set", "Change age, sex, class or keys; prints the account");
  userSet->add_option("ROOT", root, "Root directory")->required();
  userSet->add_option("USERID", userId, "User-id")->required();
  userSet->add_option("--age", changes.age, "Age in years")
      ->check(CLI::Range(0, 255));
  userSet->add_option("--sex", changes.sex, "M or F")
      ->check(CLI::IsMember({"M", "F", "m", "f"}));
  userSet->add_option("--class", changes.userClass, "User class");
  userSet->add_option("--add-key", changes.addKeys,
                      "A key to give the user (repeatable)");
  userSet->add_option("--remove-key", changes.removeKeys,
                      "A key to take from the user (repeatable)");

  auto* serve = app.add_subcommand(
      "serve", "Start the modules and serve until SIGINT or SIGTERM");
  serve->add_option("ROOT", root, "Root directory")->required();
  ListenOverrides listen;
  serve->add_option("--telnet", listen.telnet,
                    "Telnet listen address ADDR:PORT (port 0: any free "
                    "port; off: no telnet)");
  serve->add_option("--cs", listen.clientServer,
                    "Client/server listen address ADDR:PORT or "
                    "tls:ADDR:PORT (port 0: any free port; off: none)");
  serve->add_option("--ssh", listen.ssh,
                    "SSH listen address ADDR:PORT (port 0: any free port; "
                    "off: none, the default)");

  auto* logon = app.add_subcommand(
      "logon",
      "Log a user on to a virtual channel, run the modules' logon "
      "work to its end and list the mails delivered");
  logon->add_option("ROOT", root, "Root directory")->required();
  logon->add_option("USERID", userId, "User-id")->required();

  auto* mail = app.add_subcommand("mail", "Read mailboxes");
  mail->require_subcommand(1);
  auto* mailList = mail->add_subcommand(
      "list",
      "One line per mail (TAB-separated): number, sender, recipient, "
      "topic, date, time, flags, attachment name, file or -");
  mailList->add_option("ROOT", root, "Root directory")->required();
  mailList->add_option("USERID", userId, "User-id")->required();
  auto* mailShow =
      mail->add_subcommand("show", "Show one mail's header and body");
  mailShow->add_option("ROOT", root, "Root directory")->required();
  mailShow->add_option("USERID", userId, "User-id")->required();
  mailShow->add_option("N", number, "Mail number")->required();

  auto* audit = app.add_subcommand(
      "audit", "List the audit trail: time stamp, summary, detail");
  audit->add_option("ROOT", root, "Root directory")->required();

  auto* cleanup =
      app.add_subcommand("cleanup", "Run every module's nightly cleanup now");
  cleanup->add_option("ROOT", root, "Root directory")->required();

  std::string dest;
  bool replace = false;
  auto* backup = app.add_subcommand(
      "backup",
      "Copy a root, also while it is served: its databases as of one "
      "instant, its files, configuration and keys");
  backup->add_option("ROOT", root, "Root directory")->required();
  backup
      ->add_option("DEST", dest,
                   "Backup directory (must not exist or be "
                   "empty)")
      ->required();
  auto* restore = app.add_subcommand(
      "restore", "Put a backup in place as a root no host is serving");
  restore->add_option("DEST", dest, "Backup directory")->required();
  restore->add_option("ROOT", root, "Root directory")->required();
  restore->add_flag("--replace", replace,
                    "Replace what a non-empty root holds with the backup");
  // Must be built before the two calls below look at the command tree, so that the commands it
  // adds there are known to them.
  ControlCommands control(app);

  if (std::string unknown = unknownCommand(app, argc, argv); !unknown.empty()) {
    err << "bbshost: " << unknown << "\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, and exit prints their text and returns 0. The
    // library's various other codes are folded into 2, which keeps 1 for commands that ran and
    // failed.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  // Asks only the commands that do something; the groups "user" and "mail" need no branch, as each
  // requires a subcommand of its own.
  if (init->parsed()) return cmdInit(io, root, module);
  if (userAdd->parsed()) {
    return cmdUserAdd(io, root, userId, age, sex, userClass, keys);
  }
  if (userList->parsed()) return cmdUserList(io, root);
  if (userShow->parsed()) return cmdUserShow(io, root, userId);
  if (userDel->parsed()) return cmdUserDel(io, root, userId);
  if (userPasswd->parsed()) return cmdUserPasswd(io, root, userId);
  if (userSet->parsed()) return cmdUserSet(io, root, userId, changes);
  if (serve->parsed()) return cmdServe(io, root, listen);
  if (logon->parsed()) return cmdLogon(io, root, userId);
  if (mailList->parsed()) return cmdMailList(io, root, userId);
  if (mailShow->parsed()) return cmdMailShow(io, root, userId, number);
  if (audit->parsed()) return cmdAudit(io, root);
  if (cleanup->parsed()) return cmdCleanup(io, root);
  if (backup->parsed()) return cmdBackup(io, root, dest);
  // The backup directory is bound to dest here as well, but for a restore it is the source, so it
  // goes first and the root second.
  if (restore->parsed()) return cmdRestore(io, dest, root, replace);
  // Gives an empty value when the command was none of its own; the 2 below then stands for a
  // command that no branch took.
  if (auto code = control.run(out, err)) return *code;
  return 2;
}

// Accounts with a reserved user-id are only reported, with the command that removes them, and stay
// as they are. Attachment copies without a mail are removed and then named. A failed lookup or
// removal returns at once, and lines written to the log before that remain there.
Status tidyRootAtStartup(Host& host, const std::string& root,
                         std::ostream& log) {
  auto reserved = host.accounts().reservedAccounts();
  if (!reserved) return reserved.status();
  for (const std::string& userId : reserved.value()) {
    log << "bbshost: the account " << userId
        << " has a reserved user-id: a module keeps its own record under "
           "that name in the user database, and the account's logons "
           "disturb it. Remove the account with: bbshost user remove "
        << root << " '" << userId << "'" << std::endl;
  }
  auto removed = host.mail().removeUnreferencedCopies();
  if (!removed) return removed.status();
  for (const std::string& file : removed.value()) {
    log << "bbshost: removed " << file
        << ", an attachment copy that no mail refers to" << std::endl;
  }
  // The commit's status is the result, so the caller must check it even after the log has named
  // removed files.
  return host.commitWrites();
}

}  // namespace bbs
