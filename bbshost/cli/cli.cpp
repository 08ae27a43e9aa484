#include "bbshost/cli/cli.h"

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "bbshost/text/dates.h"

namespace bbs {
namespace {

namespace fs = std::filesystem;

PasswordCost passwordCost() {
  const char* cost = std::getenv("BBSHOST_PASSWORD_COST");
  if (cost != nullptr && std::string(cost) == "minimum") {
    return PasswordCost::minimum;
  }
  return PasswordCost::interactive;
}

struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;

  int fail(const Status& status) const {
    err << "bbshost: " << status.message() << "\n";
    return 1;
  }
  int fail(const std::string& message) const {
    return fail(Status::error(message));
  }
};

Result<std::unique_ptr<Host>> openHost(const fs::path& root) {
  HostOptions options;
  options.passwordCost = passwordCost();
  return Host::open(root, std::move(options));
}

Result<Account> findAccount(Host& host, const std::string& userId) {
  auto found = host.accounts().find(userId);
  if (!found) return found.status();
  if (!found->has_value()) return Status::error("no such user: " + userId);
  return found->value();
}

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
  return 0;
}

int cmdUserAdd(const Io& io, const std::string& root, const std::string& userId,
               int age, const std::string& sex, const std::string& userClass,
               const std::vector<std::string>& keys) {
  std::string password;
  if (!std::getline(io.in, password)) {
    return io.fail("no password on standard input");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  Account account;
  account.userId = userId;
  account.age = static_cast<uint8_t>(age);
  account.sex = sex.empty() ? 'M' : static_cast<char>(std::toupper(sex[0]));
  account.userClass = userClass;
  account.keys = keys;
  Status status = host.value()->accounts().add(account, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!status) return io.fail(status);
  status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  io.out << "added " << userId << "\n";
  return 0;
}

int cmdUserRemove(const Io& io, const std::string& root,
                  const std::string& userId) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  Status status = host.value()->accounts().remove(userId);
  if (status) status = host.value()->commitWrites();
  if (!status) return io.fail(status);
  io.out << "removed " << userId << "\n";
  return 0;
}

int cmdUserList(const Io& io, const std::string& root) {
  auto host = openHost(root);
  if (!host) return io.fail(host.status());
  auto accounts = host.value()->accounts().list();
  if (!accounts) return io.fail(accounts.status());
  for (const Account& a : accounts.value()) {
    io.out << a.userId << '\t' << static_cast<int>(a.age) << '\t' << a.sex
           << '\t' << a.userClass << '\t' << joined(a.keys, ",") << "\n";
  }
  return 0;
}

int cmdLogon(const Io& io, const std::string& root, const std::string& userId) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  auto account = findAccount(host, userId);
  if (!account) return io.fail(account.status());
  Status status = host.startModules();
  if (!status) return io.fail(status);
  std::vector<StoredMail> delivered;
  host.mail().setObserver(
      [&delivered](const StoredMail& mail) { delivered.push_back(mail); });
  ChannelId channel = host.openChannel(nullptr);
  if (channel == kNoChannel) return io.fail("no free channel");
  status = host.setChannelUser(channel, account.value());
  if (status) status = host.logon(channel);
  if (!status) return io.fail(status);
  host.runUntilIdle();
  bool done = host.logonWorkDone(channel);
  host.closeChannel(channel);
  host.mail().setObserver(nullptr);
  status = host.commitWrites();
  if (!status) return io.fail(status);
  for (const StoredMail& mail : delivered) {
    io.out << "delivered " << mail.number << ": " << mail.sender << " -> "
           << mail.recipient << "  " << mail.topic << "\n";
  }
  if (!done) io.err << "bbshost: logon work did not finish\n";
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
  if (!mail->has_value()) {
    return io.fail("no mail " + std::to_string(number) + " for " + userId);
  }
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
  size_t start = body.empty() || body[0] != '\r' ? 0 : 1;
  for (size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      io.out << '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      io.out << c;
    }
  }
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
  host.runNightly();
  host.runUntilIdle();
  status = host.commitWrites();
  if (!status) return io.fail(status);
  io.out << "nightly cleanup done\n";
  return 0;
}

int cmdServe(const Io& io, const std::string& root,
             const ListenOverrides& listen) {
  auto opened = openHost(root);
  if (!opened) return io.fail(opened.status());
  Host& host = *opened.value();
  Status status = host.startModules();
  if (!status) return io.fail(status);
  status = tidyRootAtStartup(host, root, io.err);
  if (!status) return io.fail(status);
  asio::signal_set signals(host.io(), SIGINT, SIGTERM);
  signals.async_wait([&host](const std::error_code& error, int) {
    if (!error) host.stop();
  });
  auto made = makeNetworkServices(host, listen);
  if (!made) {
    host.shutdown();
    return io.fail(made.status());
  }
  NetworkServices& services = made.value();
  size_t started = 0;
  for (; started < services.size(); ++started) {
    status = services[started]->start(host);
    if (!status) break;
  }
  if (status) {
    io.out << "serving " << host.paths().root().string() << " with "
           << host.moduleCount() << " module(s)" << std::endl;
    for (const auto& service : services) {
      const std::string where = service->listeningOn();
      if (!where.empty()) io.out << where << std::endl;
    }
    status = host.run();
  }
  for (size_t i = started; i-- > 0;) services[i]->stop();
  signals.cancel();
  host.shutdown();
  if (!status) return io.fail(status);
  io.out << "stopped" << std::endl;
  return 0;
}

}  // namespace

int runCli(int argc, char** argv, std::istream& in, std::ostream& out,
           std::ostream& err) {
  Io io{in, out, err};
  CLI::App app{
      "bbshost: the BBS host. Loads modules, serves users, keeps "
      "their mail."};
  app.require_subcommand(1);

  std::string root, userId,
      module = std::string(BBSHOST_MODULE_DIR) + "/TORVSH.so";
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
  userAdd->add_option("--age", age, "Age in years")->check(CLI::Range(0, 255));
  userAdd->add_option("--sex", sex, "M or F")
      ->check(CLI::IsMember({"M", "F", "m", "f"}));
  userAdd->add_option("--class", userClass, "User class")
      ->capture_default_str();
  userAdd->add_option("--key", keys, "A key the user holds (repeatable)");
  auto* userRemove = user->add_subcommand(
      "remove", "Remove an account (its mails stay in its mailbox)");
  userRemove->add_option("ROOT", root, "Root directory")->required();
  userRemove->add_option("USERID", userId, "User-id")->required();
  auto* userList = user->add_subcommand(
      "list", "List accounts: user-id, age, sex, class, keys (TAB-separated)");
  userList->add_option("ROOT", root, "Root directory")->required();

  auto* serve = app.add_subcommand(
      "serve", "Start the modules and serve until SIGINT or SIGTERM");
  serve->add_option("ROOT", root, "Root directory")->required();
  ListenOverrides listen;
  serve->add_option("--telnet", listen.telnet,
                    "Telnet listen address ADDR:PORT (port 0: any free "
                    "port; off: no telnet)");
  serve->add_option("--cs", listen.clientServer,
                    "Client/server listen address ADDR:PORT (port 0: any "
                    "free port; off: none)");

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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  if (init->parsed()) return cmdInit(io, root, module);
  if (userAdd->parsed()) {
    return cmdUserAdd(io, root, userId, age, sex, userClass, keys);
  }
  if (userRemove->parsed()) return cmdUserRemove(io, root, userId);
  if (userList->parsed()) return cmdUserList(io, root);
  if (serve->parsed()) return cmdServe(io, root, listen);
  if (logon->parsed()) return cmdLogon(io, root, userId);
  if (mailList->parsed()) return cmdMailList(io, root, userId);
  if (mailShow->parsed()) return cmdMailShow(io, root, userId, number);
  if (audit->parsed()) return cmdAudit(io, root);
  if (cleanup->parsed()) return cmdCleanup(io, root);
  return 2;
}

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
  return host.commitWrites();
}

}  // namespace bbs
