// torvs-ctl: the operator's command-line client for the TORVSH mailings.
//
// Exit codes, one per cause (the same table is in --help):
//   0 done
//   1 cannot connect, login refused, connection lost, or a reply that
//     makes no sense
//   2 usage error
//   3 the host refused the request for another reason
//   4 no such mailing, or no mailing stored yet
//   5 the account lacks the operator key
//   6 the file is over the host's upload limit
//   7 not stored: the mailing would reach nobody or arrive damaged, and
//     neither --force nor the operator at a terminal said to go on
// Messages go to stderr, one line each, in plain words.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"
#include "ctl_format.h"
#include "wire/frame.h"

namespace {

constexpr int kOk = 0;
constexpr int kNoSession = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kNoMailing = 4;
constexpr int kNoOperatorKey = 5;
constexpr int kTooLarge = 6;
constexpr int kNotStored = 7;

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 cannot connect, login refused or connection "
    "lost; 2 usage error; 3 refused by the host; 4 no such mailing or none "
    "stored yet; 5 the account lacks the operator key; 6 the file is over "
    "the host's upload limit; 7 not stored because of a warning (see "
    "--force).";

// What a refusal means for the request at hand: the host's own reason when
// it gave one, else the module's refusal of that kind of request.
enum class Refusal { generic, noMailing, nothingStored };

struct Options {
  std::string host, user, passwordFile, profile = "Default";
  int port = 0;
  // raw verbs
  std::string text, file;
  // friendly verbs
  std::int32_t id = 0;
  std::optional<std::string> from, topic, dist, userClass, key, sex, attach,
      bodyText, bodyFile;
  std::optional<long> minAge, maxAge, days;
  std::optional<std::int32_t> updateId;
  bool receipt = false, noReceipt = false, hold = false, force = false;
};

int fail(int code, const std::string& message) {
  std::cerr << "torvs-ctl: " << message << '\n';
  return code;
}

std::optional<std::string> readAll(const std::string& path, std::size_t limit,
                                   std::string* error) {
  std::string data;
  if (path == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read " + path;
      return std::nullopt;
    }
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (data.size() > limit) {
    *error = path + " is larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  return data;
}

class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}

  // Connects and logs in; an exit code other than kOk on failure.
  int open() {
    std::string error;
    auto profile = kit::resolveProfile(kit::loadProfiles(kit::homeDirectory()),
                                       o_.profile, &error);
    if (!profile) return fail(kUsage, error);
    const std::string host = o_.host.empty() ? profile->host : o_.host;
    const auto port =
        o_.port ? static_cast<std::uint16_t>(o_.port) : profile->port;
    const std::string user = o_.user.empty() ? profile->user : o_.user;

    std::optional<std::string> password;
    if (!o_.passwordFile.empty()) {
      password = kit::passwordFromFile(o_.passwordFile, &error);
      if (!password) return fail(kUsage, error);
    } else if (!(password = kit::passwordFromEnvironment())) {
      password =
          kit::promptPassword("Password for " + user + "@" + host + ": ");
      if (!password)
        return fail(kUsage,
                    "no password: use --password-file, TORVS_PASSWORD or a "
                    "terminal");
    }
    user_ = user;
    if (!kit_.connectTo(host, port, user, std::move(*password))) {
      const std::string& why = kit_.lastError();
      if (why.rfind("cannot connect", 0) == 0 ||
          why.rfind("cannot resolve", 0) == 0)
        return fail(kNoSession, why + " (is bbshost serving there?)");
      if (why.rfind("login refused", 0) == 0)
        return fail(kNoSession, "the host refused the login of " + user + ": " +
                                    why.substr(why.find(':') + 2));
      return fail(kNoSession, "cannot log in as " + user + ": " + why);
    }
    return kOk;
  }

  kit::ClientKit& kit() { return kit_; }
  const std::string& user() const { return user_; }

  // The exit code and message for a refusal of the request.
  int refused(const kit::Reply& r, const std::string& text, Refusal meaning,
              const std::string& what = {}) {
    if (r.reason == wire::kReasonNoOperatorKey)
      return fail(kNoOperatorKey, "the account " + user_ +
                                      " lacks the operator key; the host "
                                      "refuses it every request");
    if (r.reason.rfind(wire::kReasonUploadLimit, 0) == 0)
      return fail(kTooLarge, r.reason);
    if (!r.reason.empty())
      return fail(kRefused, "the host refused \"" + text + "\": " + r.reason);
    switch (meaning) {
      case Refusal::noMailing:
        return fail(kNoMailing, "no such mailing: " + what);
      case Refusal::nothingStored:
        return fail(kNoMailing, "no mailing is stored yet");
      case Refusal::generic:
        break;
    }
    return fail(kRefused, "the host refused \"" + text + "\"");
  }

  int lost() {
    const std::string& why = kit_.lastError();
    return fail(kNoSession, "the connection to the host was lost" +
                                (why.empty() ? std::string() : ": " + why));
  }

  // The reply to a command, or the exit code that ends the run.
  std::variant<kit::Reply, int> request(
      const std::string& text,
      const std::optional<std::string>& data = std::nullopt,
      Refusal meaning = Refusal::generic, const std::string& what = {}) {
    kit::Reply r = kit_.request(text, data);
    if (r.kind == kit::Reply::Kind::kFailed) return lost();
    if (r.kind == kit::Reply::Kind::kRefused)
      return refused(r, text, meaning, what);
    return r;
  }

  std::variant<std::string, int> textOf(const std::string& command,
                                        Refusal meaning = Refusal::generic,
                                        const std::string& what = {}) {
    auto r = request(command, std::nullopt, meaning, what);
    if (auto* code = std::get_if<int>(&r)) return *code;
    auto& reply = std::get<kit::Reply>(r);
    if (reply.kind != kit::Reply::Kind::kText)
      return fail(kNoSession, "expected a text reply to \"" + command + "\"");
    return reply.text;
  }

  int upload(const std::string& command, const std::string& path,
             std::string* result) {
    kit::Reply r = kit_.uploadFile(command, path);
    if (r.kind == kit::Reply::Kind::kFailed)
      return kit_.connected() ? fail(kUsage, kit_.lastError()) : lost();
    if (r.kind == kit::Reply::Kind::kRefused)
      return refused(r, command, Refusal::generic);
    if (r.kind == kit::Reply::Kind::kText) {
      *result = r.text;
      return kOk;
    }
    *result = r.data.substr(0, r.data.find('\0'));
    if (r.status != 1)
      return fail(kRefused, "the upload failed (status " +
                                std::to_string(r.status) + ")");
    return kOk;
  }

 private:
  const Options& o_;
  kit::ClientKit kit_;
  std::string user_;
};

int verbSend(Session& s, const Options& o) {
  auto r = s.request(o.text);
  if (auto* code = std::get_if<int>(&r)) return *code;
  auto& reply = std::get<kit::Reply>(r);
  std::cout << (reply.kind == kit::Reply::Kind::kText
                    ? reply.text
                    : ctl::statusLine(reply.status, reply.data))
            << '\n';
  return kOk;
}

int verbSendData(Session& s, const Options& o) {
  std::string error;
  auto data = readAll(o.file, wire::kMaxDataBlock, &error);
  if (!data) return fail(kUsage, error);
  auto r = s.request(o.text, *data);
  if (auto* code = std::get_if<int>(&r)) return *code;
  auto& reply = std::get<kit::Reply>(r);
  if (reply.kind == kit::Reply::Kind::kText)
    std::cout << "1\t" << reply.text << '\n';
  else
    std::cout << ctl::statusLine(reply.status, reply.data) << '\n';
  return kOk;
}

int verbUpload(Session& s, const std::string& command,
               const std::string& file) {
  std::string result;
  const int code = s.upload(command, file, &result);
  if (code == kOk) std::cout << result << '\n';
  return code;
}

int verbList(Session& s) {
  auto r = s.textOf("sa:torvsh_list", Refusal::nothingStored);
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto rows = ctl::parseList(std::get<std::string>(r), &error);
  if (!rows) return fail(kNoSession, error);
  std::cout << ctl::formatList(*rows);
  return kOk;
}

int verbGet(Session& s, const Options& o) {
  auto r = s.textOf("sa:torvsh_get " + std::to_string(o.id), Refusal::noMailing,
                    std::to_string(o.id));
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto text = ctl::formatDetail(std::get<std::string>(r), &error);
  if (!text) return fail(kNoSession, error);
  std::cout << *text;
  return kOk;
}

int verbDel(Session& s, const Options& o) {
  auto r = s.textOf("sa:torvsh_del " + std::to_string(o.id), Refusal::noMailing,
                    std::to_string(o.id));
  if (auto* code = std::get_if<int>(&r)) return *code;
  const std::string& t = std::get<std::string>(r);
  if (t != "YES" && t != "NO")
    return fail(kNoSession, "unexpected reply \"" + t + "\"");
  std::cout << (t == "YES" ? "live" : "held") << '\n';
  return kOk;
}

int verbTrueDel(Session& s, const Options& o) {
  auto r = s.textOf("sa:torvsh_truedel " + std::to_string(o.id));
  if (auto* code = std::get_if<int>(&r)) return *code;
  const std::string& t = std::get<std::string>(r);
  std::cout << (t == "OK" ? "deleted" : "not stored") << '\n';
  return kOk;
}

// The mailing's fields from the get reply, or the exit code.
std::variant<ctl::AddFields, int> fetch(Session& s, std::int32_t id) {
  auto r = s.textOf("sa:torvsh_get " + std::to_string(id), Refusal::noMailing,
                    std::to_string(id));
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto fields = ctl::fieldsFromDetail(std::get<std::string>(r), &error);
  if (!fields) return fail(kNoSession, error);
  return *fields;
}

constexpr const char* kHeldNote =
    "a held mailing is not delivered: the next nightly cleanup removes it, "
    "and users who log on while it is held will not get it later";

// Holds or releases the mailing, whatever its state; the del command
// toggles, so it is sent only when the state must change.
int verbHoldOrRelease(Session& s, const Options& o, bool hold) {
  auto fetched = fetch(s, o.id);
  if (auto* code = std::get_if<int>(&fetched)) return *code;
  const std::string id = std::to_string(o.id);
  if (std::get<ctl::AddFields>(fetched).hold != hold) {
    auto r = s.textOf("sa:torvsh_del " + id, Refusal::noMailing, id);
    if (auto* code = std::get_if<int>(&r)) return *code;
    const std::string& t = std::get<std::string>(r);
    if (t != (hold ? "NO" : "YES"))
      return fail(kNoSession, "unexpected reply \"" + t + "\"");
  }
  if (hold) std::cerr << "torvs-ctl: note: " << kHeldNote << '\n';
  std::cout << (hold ? "held" : "live") << '\n';
  return kOk;
}

// The attachment name to send for a local file, telling the operator when
// it had to be shortened.
std::string attachmentFor(const std::string& path) {
  std::string name = core::shortAttachmentName(path);
  const std::size_t cut = path.find_last_of('/');
  const std::string given =
      cut == std::string::npos ? path : path.substr(cut + 1);
  if (name != given)
    std::cerr << "torvs-ctl: note: the attachment name " << given
              << " is stored as " << name << " (the record holds "
              << core::kAttachmentRoom << " characters)\n";
  return name;
}

// True when the mailing may be stored in spite of its warnings: there are
// none, --force was given, or the operator said yes at the terminal. The
// tool never asks when standard input is not a terminal (or was read).
bool mayStore(const std::vector<std::string>& warnings, const Options& o,
              bool stdinRead) {
  if (warnings.empty()) return true;
  for (const std::string& w : warnings)
    std::cerr << "torvs-ctl: warning: " << w << '\n';
  if (o.force) return true;
  if (stdinRead || !isatty(STDIN_FILENO)) {
    std::cerr << "torvs-ctl: not stored: there is nobody at a terminal to "
                 "ask; use --force to store it anyway\n";
    return false;
  }
  std::cerr << "Store it anyway? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

struct Stored {
  std::int32_t id;
};

// Stores the fields (a new mailing, or the one with updateId); its
// identifier, or the exit code.
std::variant<Stored, int> store(Session& s, const ctl::AddFields& a,
                                std::optional<std::int32_t> updateId) {
  std::string error;
  auto fields = ctl::addFieldList(a, &error);
  if (!fields) return fail(kUsage, error);
  const std::string command = ctl::addCommand(updateId);
  auto r = s.request(command, *fields,
                     updateId ? Refusal::noMailing : Refusal::generic,
                     updateId ? std::to_string(*updateId) : std::string());
  if (auto* code = std::get_if<int>(&r)) return *code;
  auto& reply = std::get<kit::Reply>(r);
  auto id = wire::int32FromData(reply.data);
  if (reply.kind != kit::Reply::Kind::kStatus || reply.status != 1 || !id)
    return fail(kRefused, "the host did not store the mailing");
  return Stored{*id};
}

// Uploads the file of a mailing just stored held; on failure says which
// mailing waits for it, and why.
int attachStored(Session& s, std::int32_t id, const std::string& path) {
  std::string result;
  const int code =
      s.upload(core::kAddFileCommand + std::to_string(id), path, &result);
  if (code != kOk)
    std::cerr << "torvs-ctl: mailing " << id
              << " is stored held, without its attachment; send the file "
                 "with: torvs-ctl attach "
              << id << " FILE\n";
  return code;
}

int verbAttach(Session& s, const Options& o) {
  auto fetched = fetch(s, o.id);
  if (auto* code = std::get_if<int>(&fetched)) return *code;
  ctl::AddFields a = std::get<ctl::AddFields>(fetched);
  a.attachment = attachmentFor(o.file);
  a.hold = true;  // live once the file is in
  auto stored = store(s, a, o.id);
  if (auto* code = std::get_if<int>(&stored)) return *code;
  const int code = attachStored(s, o.id, o.file);
  if (code == kOk)
    std::cout << "attached " << a.attachment << " to mailing " << o.id
              << "; it is live\n";
  return code;
}

int verbDefaults(Session& s) {
  auto r = s.textOf("sa(c=p):torvsh_defaults");
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto text = ctl::formatDefaults(std::get<std::string>(r), &error);
  if (!text) return fail(kNoSession, error);
  std::cout << *text;
  return kOk;
}

int verbAdd(Session& s, const Options& o) {
  std::string error;
  std::optional<ctl::AddFields> base;
  if (o.updateId) {
    auto r = s.textOf("sa:torvsh_get " + std::to_string(*o.updateId),
                      Refusal::noMailing, std::to_string(*o.updateId));
    if (auto* code = std::get_if<int>(&r)) return *code;
    base = ctl::fieldsFromDetail(std::get<std::string>(r), &error);
  } else {
    auto r = s.textOf("sa(c=p):torvsh_defaults");
    if (auto* code = std::get_if<int>(&r)) return *code;
    base = ctl::fieldsFromDefaults(std::get<std::string>(r), &error);
  }
  if (!base) return fail(kNoSession, error);
  ctl::AddFields a = std::move(*base);
  if (o.from) a.from = *o.from;
  if (o.topic) a.topic = *o.topic;
  if (o.dist) a.distribution = *o.dist;
  if (o.userClass) a.userClass = *o.userClass;
  if (o.key) a.userKey = *o.key;
  if (o.minAge) a.minAge = *o.minAge;
  if (o.maxAge) a.maxAge = *o.maxAge;
  if (o.days) a.days = *o.days;
  if (o.sex) a.sex = *ctl::parseSex(*o.sex);
  if (o.receipt) a.receipt = true;
  if (o.noReceipt) a.receipt = false;
  if (o.hold) a.hold = true;
  if (o.bodyText) a.text = ctl::toCrLines(*o.bodyText);
  if (o.bodyFile) {
    auto body = readAll(*o.bodyFile, wire::kMaxDataBlock, &error);
    if (!body) return fail(kUsage, error);
    a.text = ctl::toCrLines(*body);
  }
  if (o.attach) {
    if (access(o.attach->c_str(), R_OK) != 0)
      return fail(kUsage, "cannot read " + *o.attach);
    a.attachment = attachmentFor(*o.attach);
    a.hold = true;  // live once the file is in
  }
  const bool stdinRead = o.bodyFile && *o.bodyFile == "-";
  if (!mayStore(core::mailingWarnings(a), o, stdinRead)) return kNotStored;
  auto stored = store(s, a, o.updateId);
  if (auto* code = std::get_if<int>(&stored)) return *code;
  const std::int32_t id = std::get<Stored>(stored).id;
  std::cout << id << '\n' << std::flush;
  if (!o.attach) return kOk;
  return attachStored(s, id, *o.attach);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Operator client for the TORVSH mass mailings", "torvs-ctl"};
  app.add_option("--host", o.host, "host name or address (default 127.0.0.1)");
  app.add_option("--port", o.port, "port (default 2324)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--user", o.user, "user-id (default from the profile, SYSOP)");
  app.add_option("--password-file", o.passwordFile,
                 "file whose first line is the password");
  app.add_option("--profile", o.profile, "profile in profiles.conf")
      ->capture_default_str();
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("torvs-ctl ") + TORVS_VERSION);
  app.footer(kExitCodes);

  auto* send = app.add_subcommand("send", "send a command, print the reply");
  send->add_option("TEXT", o.text)->required();
  auto* sendData =
      app.add_subcommand("send-data", "send a command with a data block");
  sendData->add_option("TEXT", o.text)->required();
  sendData->add_option("FILE", o.file, "data file, - for stdin")->required();
  auto* upload = app.add_subcommand("upload", "send a command and a file");
  upload->add_option("TEXT", o.text)->required();
  upload->add_option("FILE", o.file)->required()->check(CLI::ExistingFile);

  auto* list = app.add_subcommand("list", "list the mailings");
  auto* get = app.add_subcommand("get", "show one mailing");
  get->add_option("ID", o.id)->required();
  auto* del = app.add_subcommand(
      "del", "toggle a mailing between live and held (see hold, release)");
  del->add_option("ID", o.id)->required();
  auto* hold = app.add_subcommand(
      "hold", std::string("hold a mailing, whatever its state; ") + kHeldNote);
  hold->add_option("ID", o.id)->required();
  auto* release =
      app.add_subcommand("release", "make a mailing live, whatever its state");
  release->add_option("ID", o.id)->required();
  auto* truedel = app.add_subcommand("truedel", "delete a mailing for good");
  truedel->add_option("ID", o.id)->required();
  auto* defaults = app.add_subcommand("defaults", "show the defaults");
  auto* attach = app.add_subcommand(
      "attach",
      "give a mailing its attachment: store the file's name (names longer "
      "than 12 characters as an 8.3 name such as CATALO~1.ZIP) and upload "
      "the file; the mailing is live once the file is in");
  attach->add_option("ID", o.id)->required();
  attach->add_option("FILE", o.file)->required()->check(CLI::ExistingFile);

  auto* add = app.add_subcommand(
      "add", "store a new mailing (or update one with --id); prints its id");
  add->add_option("--id", o.updateId, "update this mailing");
  add->add_option("--from", o.from, "sender user-id");
  add->add_option("--topic", o.topic);
  add->add_option("--dist", o.dist, "distribution text");
  add->add_option("--class", o.userClass, "required user class");
  add->add_option("--key", o.key, "required key");
  add->add_option("--min-age", o.minAge)->check(CLI::Range(0, 32767));
  add->add_option("--max-age", o.maxAge)->check(CLI::Range(0, 32767));
  add->add_option("--sex", o.sex)
      ->check(CLI::IsMember({"male", "female", "any"}));
  auto* receipt = add->add_flag("--receipt", o.receipt, "ask for a receipt");
  add->add_flag("--no-receipt", o.noReceipt)->excludes(receipt);
  add->add_option("--days", o.days, "days active, 0 = never expires")
      ->check(CLI::Range(0, 32767));
  add->add_flag("--hold", o.hold, std::string("store it held; ") + kHeldNote);
  add->add_option("--attach", o.attach,
                  "attachment file, uploaded right after the add (the "
                  "mailing stays held if the upload fails)")
      ->check(CLI::ExistingFile);
  add->add_flag("--force", o.force,
                "store even a mailing that would reach nobody or arrive "
                "damaged (without it the tool asks at a terminal and "
                "refuses elsewhere)");
  auto* text = add->add_option("--text", o.bodyText, "message text");
  add->add_option("--text-file", o.bodyFile, "message text file, - for stdin")
      ->excludes(text);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "torvs-ctl: " << e.what() << "\n"
              << "Run with --help for more information.\n";
    return kUsage;
  }

  Session s(o);
  if (int code = s.open(); code != kOk) return code;
  if (send->parsed()) return verbSend(s, o);
  if (sendData->parsed()) return verbSendData(s, o);
  if (upload->parsed()) return verbUpload(s, o.text, o.file);
  if (list->parsed()) return verbList(s);
  if (get->parsed()) return verbGet(s, o);
  if (del->parsed()) return verbDel(s, o);
  if (truedel->parsed()) return verbTrueDel(s, o);
  if (defaults->parsed()) return verbDefaults(s);
  if (hold->parsed()) return verbHoldOrRelease(s, o, true);
  if (release->parsed()) return verbHoldOrRelease(s, o, false);
  if (attach->parsed()) return verbAttach(s, o);
  if (add->parsed()) return verbAdd(s, o);
  return kUsage;
}
