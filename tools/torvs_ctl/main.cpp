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
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

#include "client/kit/attach_flow.h"
#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"
#include "ctl_format.h"
#include "ctl_insight.h"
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
enum class Refusal { generic, noMailing, nothingStored, noUser };

struct Options {
  std::string host, user, passwordFile, profile = "Default";
  int port = 0;
  // TLS: on for the profile or with --tls; how the certificate is checked.
  bool tls = false, acceptNewCert = false;
  std::string fingerprint, caFile;
  // raw verbs
  std::string text, file;
  // friendly verbs
  std::int32_t id = 0;
  std::optional<std::string> from, topic, dist, userClass, key, sex, attach,
      bodyText, bodyFile;
  std::optional<long> minAge, maxAge, days;
  std::optional<std::int32_t> updateId;
  bool receipt = false, noReceipt = false, hold = false, force = false;
  bool preview = false;
  // insight verbs
  std::string explainUser;
  bool tsv = false;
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
    kit::TlsOptions tls = profile->tls;
    if (o_.tls || !o_.fingerprint.empty() || !o_.caFile.empty())
      tls.enabled = true;
    if (!o_.fingerprint.empty()) {
      auto pinned = kit::normaliseFingerprint(o_.fingerprint);
      if (!pinned)
        return fail(kUsage,
                    "--fingerprint must be 64 hex digits (sha256:..., or "
                    "openssl's AB:CD:... form)");
      tls.fingerprint = *pinned;
    }
    if (!o_.caFile.empty()) tls.caFile = o_.caFile;
    kit_.setTrustPrompt(
        [this](const std::string& where, const std::string& fingerprint) {
          return trustNewCertificate(where, fingerprint);
        });
    user_ = user;
    declinedCertificate_ = false;
    if (!kit_.connectTo(host, port, user, std::move(*password), tls)) {
      const std::string& why = kit_.lastError();
      if (why.rfind("cannot connect", 0) == 0 ||
          why.rfind("cannot resolve", 0) == 0)
        return fail(kNoSession, why + " (is bbshost serving there?)");
      if (why.find(kit::kNotClientServerPort) != std::string::npos)
        return fail(kNoSession, why);
      if (declinedCertificate_)
        return fail(kNoSession,
                    why +
                        "; to trust it, run again with --accept-new-cert "
                        "(or give it with --fingerprint)");
      if (why.rfind("login refused", 0) == 0)
        return fail(kNoSession, "the host refused the login of " + user + ": " +
                                    why.substr(why.find(':') + 2));
      return fail(kNoSession, "cannot log in as " + user + ": " + why);
    }
    return kOk;
  }

  kit::ClientKit& kit() { return kit_; }
  const std::string& user() const { return user_; }

  // Like SSH with a host key seen for the first time: asked on a terminal,
  // taken with --accept-new-cert, refused otherwise.
  bool trustNewCertificate(const std::string& where,
                           const std::string& fingerprint) {
    if (o_.acceptNewCert) {
      std::cerr << "torvs-ctl: recorded the certificate of " << where << ": "
                << fingerprint << '\n';
      return true;
    }
    declinedCertificate_ = true;
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    std::cerr << "The host " << where << " shows a certificate not seen "
              << "before:\n  " << fingerprint
              << "\nTrust it and record it (yes/no)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    declinedCertificate_ = !(answer == "yes" || answer == "y");
    return !declinedCertificate_;
  }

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
      case Refusal::noUser:
        return fail(kRefused, "no such user: " + what);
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
    return textOf(kit_.request(command), command, meaning, what);
  }
  // The same for a reply already received.
  std::variant<std::string, int> textOf(const kit::Reply& reply,
                                        const std::string& command,
                                        Refusal meaning,
                                        const std::string& what) {
    if (reply.kind == kit::Reply::Kind::kFailed) return lost();
    if (reply.kind == kit::Reply::Kind::kRefused)
      return refused(reply, command, meaning, what);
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
  // The trust prompt said no to a certificate seen for the first time.
  bool declinedCertificate_ = false;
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

std::optional<std::int64_t> rowIdentifier(const ctl::ListRow& row) {
  std::int64_t id = 0;
  const char* end = row.id.data() + row.id.size();
  auto [ptr, ec] = std::from_chars(row.id.data(), end, id);
  if (ec != std::errc() || ptr != end || row.id.empty()) return std::nullopt;
  return id;
}

// One reply holds only as many mailings as the host's reply buffer takes,
// so the listing asks for the mailings after the last one it has until a
// page brings none above it. A host that ignores the parameter answers the
// first page again, which brings nothing new and so ends the walk.
int verbList(Session& s) {
  auto r = s.textOf("sa:torvsh_list", Refusal::nothingStored);
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto page = ctl::parseList(std::get<std::string>(r), &error);
  if (!page) return fail(kNoSession, error);
  std::vector<ctl::ListRow> rows;
  std::int64_t last = -1;
  for (;;) {
    bool progressed = false;
    for (ctl::ListRow& row : *page) {
      auto id = rowIdentifier(row);
      if (!id)
        return fail(kNoSession, "unexpected mailing identifier \"" + row.id +
                                    "\" in the listing");
      if (*id <= last) continue;
      last = *id;
      progressed = true;
      rows.push_back(std::move(row));
    }
    if (!progressed) break;
    const std::string next = "sa:torvsh_list " + std::to_string(last);
    kit::Reply reply = s.kit().request(next);
    if (reply.kind == kit::Reply::Kind::kFailed)
      return fail(kNoSession, s.kit().lastError());
    // A refusal here means no mailing follows the last one.
    if (reply.kind != kit::Reply::Kind::kText) break;
    page = ctl::parseList(reply.text, &error);
    if (!page) return fail(kNoSession, error);
  }
  // The list reply does not carry the text, and delivery passes over a live
  // mailing without one: each live mailing's text is looked at.
  for (ctl::ListRow& row : rows) {
    if (row.active != "YES") continue;
    kit::Reply reply = s.kit().request(core::kGetCommand + row.id);
    if (reply.kind == kit::Reply::Kind::kFailed) return s.lost();
    // Refused: deleted since the listing; the row shows what was listed.
    if (reply.kind != kit::Reply::Kind::kText) continue;
    const auto fields = ctl::tabFields(reply.text);
    if (fields.size() < core::kDetailFields)
      return fail(kNoSession, "get reply has " + std::to_string(fields.size()) +
                                  " fields, expected " +
                                  std::to_string(core::kDetailFields));
    if (fields[core::kDetailFields - 1].empty())
      row.active += std::string(" (") + ctl::kNoTextNote + ")";
  }
  std::cout << ctl::formatList(rows, ctl::thisYear());
  return kOk;
}

int verbGet(Session& s, const Options& o) {
  auto r = s.textOf("sa:torvsh_get " + std::to_string(o.id), Refusal::noMailing,
                    std::to_string(o.id));
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::string error;
  auto text =
      ctl::formatDetail(std::get<std::string>(r), ctl::thisYear(), &error);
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

// The module answers "OK" when it deleted the mailing and "YES" when there
// was none.
int verbTrueDel(Session& s, const Options& o) {
  const std::string id = std::to_string(o.id);
  auto r = s.textOf(core::kTrueDelCommand + id);
  if (auto* code = std::get_if<int>(&r)) return *code;
  const std::string& t = std::get<std::string>(r);
  if (t == "YES") return fail(kNoMailing, "no such mailing: " + id);
  if (t != "OK") return fail(kNoSession, "unexpected reply \"" + t + "\"");
  std::cout << "deleted\n";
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

// Stores the fields naming the file and uploads it, as one outcome: the
// file is checked against the host's limit first, and a failed upload
// leaves the mailing as it was (a new one held, without an attachment).
// The exit code, with the outcome's line on stderr when it failed.
int attachStored(Session& s, const ctl::AddFields& a,
                 std::optional<std::int32_t> update, const std::string& path,
                 kit::AttachOutcome* outcome) {
  using Cause = kit::AttachOutcome::Cause;
  *outcome = kit::storeWithAttachment(s.kit(), a, update, path);
  switch (outcome->cause) {
    case Cause::kAttached:
      return kOk;
    case Cause::kUnreadable:
      return fail(kUsage, outcome->message);
    case Cause::kTooLarge:
      return fail(kTooLarge, outcome->message);
    case Cause::kNoMailing:
      return fail(kNoMailing, outcome->message);
    case Cause::kNoOperatorKey:
      return fail(kNoOperatorKey, outcome->message);
    case Cause::kRefused:
      return fail(kRefused, outcome->message);
    case Cause::kLost:
      break;
  }
  return fail(kNoSession, outcome->message);
}

int verbAttach(Session& s, const Options& o) {
  auto fetched = fetch(s, o.id);
  if (auto* code = std::get_if<int>(&fetched)) return *code;
  ctl::AddFields a = std::get<ctl::AddFields>(fetched);
  a.attachment = attachmentFor(o.file);
  kit::AttachOutcome outcome;
  const int code = attachStored(s, a, o.id, o.file, &outcome);
  if (code == kOk) std::cout << outcome.message << '\n';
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

// The preview of a stored mailing, its steps added up.
// With data, the draft those add fields describe (id -1).
std::variant<core::AudienceTotal, int> audienceOf(
    Session& s, std::int32_t id,
    const std::optional<std::string>& draft = std::nullopt) {
  core::AudienceWalk walk(id);
  for (;;) {
    const std::string command = walk.command();
    auto r = draft ? s.request(command, draft)
                   : s.request(command, std::nullopt, Refusal::noMailing,
                               std::to_string(id));
    if (auto* code = std::get_if<int>(&r)) return *code;
    const kit::Reply& reply = std::get<kit::Reply>(r);
    if (reply.kind != kit::Reply::Kind::kText)
      return fail(kNoSession, "expected a text reply to \"" + command + "\"");
    auto more = walk.take(reply.text);
    if (!more) return fail(kNoSession, more.error().text);
    if (!*more) return walk.total();
  }
}

int verbAudience(Session& s, const Options& o) {
  auto r = audienceOf(s, o.id);
  if (auto* code = std::get_if<int>(&r)) return *code;
  std::cout << ctl::formatAudience(std::get<core::AudienceTotal>(r), o.tsv);
  return kOk;
}

// The explainer refuses an unknown mailing and an unknown user alike; the
// mailing is read first, which also gives its creation date and days for
// the expiry's year.
int verbExplain(Session& s, const Options& o) {
  const std::string id = std::to_string(o.id);
  auto got = s.textOf(core::kGetCommand + id, Refusal::noMailing, id);
  if (auto* code = std::get_if<int>(&got)) return *code;
  const auto detail = ctl::tabFields(std::get<std::string>(got));
  if (detail.size() < core::kDetailFields)
    return fail(kNoSession, "get reply has " + std::to_string(detail.size()) +
                                " fields, expected " +
                                std::to_string(core::kDetailFields));
  const std::string command = core::kExplainCommand + id + " " + o.explainUser;
  kit::Reply reply = s.kit().request(command);
  if (reply.kind == kit::Reply::Kind::kRefused && reply.reason.empty()) {
    // Deleted since it was read, or the user is unknown.
    auto again = s.textOf(core::kGetCommand + id, Refusal::noMailing, id);
    if (auto* code = std::get_if<int>(&again)) return *code;
  }
  auto r = s.textOf(reply, command, Refusal::noUser, o.explainUser);
  if (auto* code = std::get_if<int>(&r)) return *code;
  auto e = core::parseExplanation(std::get<std::string>(r));
  if (!e) return fail(kNoSession, e.error().text);
  e->expires = ctl::expiryInFull(
      e->expires, ctl::yearOf(ctl::createdInFull(detail[0], ctl::thisYear())),
      ctl::leadingNumber(detail[10]));
  std::cout << ctl::formatExplanation(*e, o.tsv);
  return kOk;
}

// The statistics outlast the mailing; a mailing neither stored nor the
// source of any mail is one the host knows nothing of.
int verbStats(Session& s, const Options& o) {
  const std::string id = std::to_string(o.id);
  auto r = s.textOf(core::kStatsCommand + id);
  if (auto* code = std::get_if<int>(&r)) return *code;
  auto stats = core::parseStats(std::get<std::string>(r));
  if (!stats) return fail(kNoSession, stats.error().text);
  if (stats->stored != "YES" && ctl::leadingNumber(stats->produced) == 0)
    return fail(kNoMailing, "no such mailing: " + id +
                                " (not stored, and no mail came of it)");
  std::cout << ctl::formatStats(*stats, o.tsv);
  return kOk;
}

// After add: who the stored mailing reaches, on stderr so that stdout
// keeps only the identifier. A mailing not held on purpose that is not live
// has no text.
void reportAudience(Session& s, std::int32_t id, bool heldOnPurpose) {
  auto r = audienceOf(s, id);
  auto* total = std::get_if<core::AudienceTotal>(&r);
  if (total == nullptr) return;
  if (!total->live && !heldOnPurpose) {
    std::cerr << "torvs-ctl: warning: mailing " << id
              << " is live but has no text: it is " << ctl::kNoTextNote
              << "; give it one with: torvs-ctl add --id " << id
              << " --text TEXT\n";
  } else if (!total->live) {
    std::cerr << "torvs-ctl: mailing " << id << " is held: " << total->fitting
              << " account(s) fit it; nobody gets it until it is live\n";
  } else if (total->willGet == 0) {
    std::cerr << "torvs-ctl: warning: no account will get mailing " << id
              << " (" << total->fitting << " fit the criteria, " << total->past
              << " already past it)\n";
  } else {
    std::cerr << "torvs-ctl: " << total->willGet
              << " account(s) will get mailing " << id
              << " at their next logon\n";
  }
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
  }
  if (o.preview) {
    // The draft as it would be once stored (and its file in); nothing is
    // stored.
    ctl::AddFields draft = a;
    if (o.attach && !o.hold) draft.hold = false;
    auto draftFields = ctl::addFieldList(draft, &error);
    if (!draftFields) return fail(kUsage, error);
    auto r = audienceOf(s, -1, *draftFields);
    if (auto* code = std::get_if<int>(&r)) return *code;
    std::cout << ctl::formatAudience(std::get<core::AudienceTotal>(r), o.tsv);
    return kOk;
  }
  const bool stdinRead = o.bodyFile && *o.bodyFile == "-";
  if (!mayStore(core::mailingWarnings(a), o, stdinRead)) return kNotStored;
  if (o.attach) {
    kit::AttachOutcome outcome;
    const int code = attachStored(s, a, o.updateId, *o.attach, &outcome);
    if (outcome.id && (!outcome.unchanged || code == kOk))
      std::cout << *outcome.id << '\n' << std::flush;
    if (code != kOk) {
      if (outcome.id && !o.updateId && !outcome.unchanged)
        std::cerr << "torvs-ctl: give it its file with: torvs-ctl attach "
                  << *outcome.id << " FILE\n";
      return code;
    }
    reportAudience(s, *outcome.id, a.hold && o.hold);
    return kOk;
  }
  auto stored = store(s, a, o.updateId);
  if (auto* code = std::get_if<int>(&stored)) return *code;
  const std::int32_t id = std::get<Stored>(stored).id;
  std::cout << id << '\n' << std::flush;
  reportAudience(s, id, a.hold);
  return kOk;
}

// A whole decimal number from lo to hi, or what is wrong with the word;
// the help shows the range when told to.
CLI::Validator numberIn(long long lo, long long hi, bool rangeInHelp = true) {
  const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string& word) -> std::string {
        long long value = 0;
        const char* end = word.data() + word.size();
        auto [ptr, ec] = std::from_chars(word.data(), end, value);
        if (word.empty() || ptr != end ||
            (ec != std::errc() && ec != std::errc::result_out_of_range))
          return word + " is not a number";
        if (ec == std::errc::result_out_of_range || value < lo || value > hi)
          return word + " is not within " + range;
        return {};
      },
      rangeInHelp
          ? "in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]"
          : std::string(),
      "number");
}

const CLI::Validator kAgeOrDays = numberIn(0, 32767);
const CLI::Validator kMailingId =
    numberIn(std::numeric_limits<std::int32_t>::min(),
             std::numeric_limits<std::int32_t>::max(), false);

// The verbs, on app (the command line, or one line of a script); their
// options and arguments land in o.
void addVerbs(CLI::App& app, Options& o) {
  auto* send = app.add_subcommand("send", "send a command, print the reply");
  send->add_option("TEXT", o.text)->required();
  auto* sendData =
      app.add_subcommand("send-data", "send a command with a data block");
  sendData->add_option("TEXT", o.text)->required();
  sendData->add_option("FILE", o.file, "data file, - for stdin")->required();
  auto* upload = app.add_subcommand("upload", "send a command and a file");
  upload->add_option("TEXT", o.text)->required();
  upload->add_option("FILE", o.file)->required()->check(CLI::ExistingFile);

  app.add_subcommand("list", "list the mailings");
  auto* get = app.add_subcommand("get", "show one mailing");
  get->add_option("ID", o.id)->required()->check(kMailingId);
  auto* del = app.add_subcommand(
      "del", "toggle a mailing between live and held (see hold, release)");
  del->add_option("ID", o.id)->required()->check(kMailingId);
  auto* hold = app.add_subcommand(
      "hold", std::string("hold a mailing, whatever its state; ") + kHeldNote);
  hold->add_option("ID", o.id)->required()->check(kMailingId);
  auto* release =
      app.add_subcommand("release", "make a mailing live, whatever its state");
  release->add_option("ID", o.id)->required()->check(kMailingId);
  auto* truedel = app.add_subcommand("truedel", "delete a mailing for good");
  truedel->add_option("ID", o.id)->required()->check(kMailingId);
  app.add_subcommand("defaults", "show the defaults");
  auto* attach = app.add_subcommand(
      "attach",
      "give a mailing its attachment: store the file's name (names longer "
      "than 12 characters as an 8.3 name such as CATALO~1.ZIP) and upload "
      "the file; the mailing is live once the file is in");
  attach->add_option("ID", o.id)->required()->check(kMailingId);
  attach->add_option("FILE", o.file)->required()->check(CLI::ExistingFile);

  auto* audience = app.add_subcommand(
      "audience", "who a stored mailing reaches now, and who already has it");
  audience->add_option("ID", o.id)->required()->check(kMailingId);
  audience->add_flag("--tsv", o.tsv, "name TAB value lines");
  auto* explain = app.add_subcommand(
      "explain", "why a user gets a mailing or not: each test and its values");
  explain->add_option("ID", o.id)->required()->check(kMailingId);
  explain->add_option("USERID", o.explainUser)->required();
  explain->add_flag("--tsv", o.tsv, "TAB-separated lines");

  auto* stats = app.add_subcommand(
      "stats", "what became of a mailing: mails, readings, receipts");
  stats->add_option("ID", o.id)->required()->check(kMailingId);
  stats->add_flag("--tsv", o.tsv, "name TAB value lines");

  auto* add = app.add_subcommand(
      "add", "store a new mailing (or update one with --id); prints its id");
  add->add_option("--id", o.updateId, "update this mailing")->check(kMailingId);
  add->add_option("--from", o.from, "sender user-id");
  add->add_option("--topic", o.topic);
  add->add_option("--dist", o.dist, "distribution text");
  add->add_option("--class", o.userClass, "required user class");
  add->add_option("--key", o.key, "required key");
  add->add_option("--min-age", o.minAge)->check(kAgeOrDays);
  add->add_option("--max-age", o.maxAge)->check(kAgeOrDays);
  add->add_option("--sex", o.sex)
      ->check(CLI::IsMember({"male", "female", "any"}));
  auto* receipt = add->add_flag("--receipt", o.receipt, "ask for a receipt");
  add->add_flag("--no-receipt", o.noReceipt)->excludes(receipt);
  add->add_option("--days", o.days, "days active, 0 = never expires")
      ->check(kAgeOrDays);
  add->add_flag("--hold", o.hold, std::string("store it held; ") + kHeldNote);
  add->add_option("--attach", o.attach,
                  "attachment file, uploaded right after the add (the "
                  "mailing stays held if the upload fails)")
      ->check(CLI::ExistingFile);
  add->add_flag("--preview", o.preview,
                "store nothing: show who the mailing would reach now");
  add->add_flag("--tsv", o.tsv, "with --preview: name TAB value lines");
  add->add_flag("--force", o.force,
                "store even a mailing that would reach nobody or arrive "
                "damaged (without it the tool asks at a terminal and "
                "refuses elsewhere)");
  auto* text = add->add_option("--text", o.bodyText, "message text");
  add->add_option("--text-file", o.bodyFile, "message text file, - for stdin")
      ->excludes(text);
}

// The names of app's verbs.
std::vector<std::string> verbNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* verb :
       app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(verb->get_name());
  return names;
}

// Words other tools use, and what does that here.
constexpr std::pair<const char*, const char*> kOtherWords[] = {
    {"delete", "truedel"},   {"remove", "truedel"},  {"rm", "truedel"},
    {"erase", "truedel"},    {"withdraw", "hold"},   {"disable", "hold"},
    {"deactivate", "hold"},  {"restore", "release"}, {"enable", "release"},
    {"activate", "release"}, {"resume", "release"},  {"show", "get"},
    {"view", "get"},         {"info", "get"},        {"cat", "get"},
    {"ls", "list"},          {"dir", "list"},        {"new", "add"},
    {"create", "add"},       {"post", "add"},        {"update", "add --id"},
    {"edit", "add --id"},    {"modify", "add --id"}, {"toggle", "del"},
    {"who", "audience"},     {"why", "explain"},     {"statistics", "stats"},
    {"help", "--help"},
};

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The message for a word that is no verb: the verb meant, when it can be
// guessed (another tool's word for it, or within two typing mistakes),
// else every verb.
std::string unknownVerb(const std::string& word,
                        const std::vector<std::string>& verbs) {
  std::string lower = word;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string guess;
  for (const auto& [other, verb] : kOtherWords)
    if (lower == other) guess = verb;
  std::size_t best = 3;
  for (const std::string& verb : verbs) {
    if (!guess.empty()) break;
    const std::size_t d = editDistance(lower, verb);
    if (d < best && d < lower.size()) {
      best = d;
      guess = verb;
    }
  }
  const std::string message = "unknown command '" + ctl::printable(word) + "'";
  if (!guess.empty()) return message + "; did you mean " + guess + "?";
  std::string all;
  for (const std::string& verb : verbs) all += (all.empty() ? "" : ", ") + verb;
  return message + "; the commands are " + all;
}

// The first word of the arguments that is not an option or an option's
// value: the verb, if it is one.
std::optional<std::string> verbWord(const CLI::App& app,
                                    const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.empty() || a[0] != '-') return a;
    if (a.find('=') != std::string::npos) continue;
    // An option not known here is the parser's to report.
    const CLI::Option* option = app.get_option_no_throw(a);
    if (option == nullptr) return std::nullopt;
    if (option->get_items_expected_min() > 0) ++i;
  }
  return std::nullopt;
}

// Names the word in place of the verb when it is none; true when it is
// one, or there is none (the parser says what is missing).
bool knownVerb(const CLI::App& app, const std::vector<std::string>& args,
               const std::string& where) {
  auto word = verbWord(app, args);
  const auto verbs = verbNames(app);
  if (!word || std::find(verbs.begin(), verbs.end(), *word) != verbs.end())
    return true;
  std::cerr << "torvs-ctl: " << where << unknownVerb(*word, verbs) << '\n';
  return false;
}

// The words of a script line, split as a shell splits them: blanks end a
// word; within '...' every character is itself, within "..." too except
// that \" and \\ stand for " and \; quotes may join a word's parts, and
// "" is an empty word. Nothing (and *error) when a quote is not closed.
std::optional<std::vector<std::string>> scriptWords(std::string_view line,
                                                    std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c != '"' && c != '\'') {
      word += c;
      continue;
    }
    const std::size_t opened = i;
    for (++i; i < line.size() && line[i] != c; ++i) {
      if (c == '"' && line[i] == '\\' && i + 1 < line.size() &&
          (line[i + 1] == '"' || line[i + 1] == '\\'))
        ++i;
      word += line[i];
    }
    if (i == line.size()) {
      *error = std::string("the quote ") + c + " at column " +
               std::to_string(opened + 1) + " is not closed";
      return std::nullopt;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The name of the verb app parsed.
std::string parsedVerb(const CLI::App& app) {
  auto verbs = app.get_subcommands();
  return verbs.empty() ? std::string() : verbs.front()->get_name();
}

int runVerb(Session& s, const Options& o, const std::string& verb) {
  if (verb == "send") return verbSend(s, o);
  if (verb == "send-data") return verbSendData(s, o);
  if (verb == "upload") return verbUpload(s, o.text, o.file);
  if (verb == "list") return verbList(s);
  if (verb == "get") return verbGet(s, o);
  if (verb == "del") return verbDel(s, o);
  if (verb == "truedel") return verbTrueDel(s, o);
  if (verb == "defaults") return verbDefaults(s);
  if (verb == "hold") return verbHoldOrRelease(s, o, true);
  if (verb == "release") return verbHoldOrRelease(s, o, false);
  if (verb == "attach") return verbAttach(s, o);
  if (verb == "add") return verbAdd(s, o);
  if (verb == "audience") return verbAudience(s, o);
  if (verb == "explain") return verbExplain(s, o);
  if (verb == "stats") return verbStats(s, o);
  return fail(kUsage, "unknown verb " + verb);
}

// A script: one verb per line, written as on the command line (words
// split as scriptWords says); empty lines and lines beginning with # are
// skipped. Every line is parsed before the login, so a mistake anywhere (an
// unclosed quote, an unknown verb) runs nothing.
struct ScriptLine {
  size_t number;
  Options options;
  std::string verb;
};

constexpr std::size_t kMaxScriptBytes = 16u << 20;

std::optional<std::vector<ScriptLine>> parseScript(const std::string& path,
                                                   const Options& base) {
  std::string error;
  auto text = readAll(path, kMaxScriptBytes, &error);
  if (!text) {
    fail(kUsage, error);
    return std::nullopt;
  }
  std::vector<ScriptLine> lines;
  std::istringstream in(*text);
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    ScriptLine parsed{number, base, {}};
    CLI::App app{"", "torvs-ctl"};
    app.set_help_flag();
    addVerbs(app, parsed.options);
    app.require_subcommand(1, 1);
    const std::string where = path + " line " + std::to_string(number);
    auto words = scriptWords(line, &error);
    if (!words) {
      fail(kUsage, where + ": " + error + "; nothing was run");
      return std::nullopt;
    }
    if (!knownVerb(app, *words, where + ": ")) return std::nullopt;
    std::reverse(words->begin(), words->end());
    try {
      app.parse(*words);
    } catch (const CLI::ParseError& e) {
      fail(kUsage, where + ": " + e.what());
      return std::nullopt;
    }
    parsed.verb = parsedVerb(app);
    const Options& o = parsed.options;
    // Standard input holds the script itself.
    if (path == "-" && ((parsed.verb == "send-data" && o.file == "-") ||
                        (o.bodyFile && *o.bodyFile == "-"))) {
      fail(kUsage, where + ": standard input holds the script");
      return std::nullopt;
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// Runs the lines over the session's one login. Stops at the first line
// that fails unless keepGoing (and always once the connection is gone);
// the exit code is that of the first line that failed.
int runScript(Session& s, const std::vector<ScriptLine>& lines,
              const std::string& path, bool keepGoing) {
  int first = kOk;
  for (const ScriptLine& line : lines) {
    std::cout.flush();
    const int code = runVerb(s, line.options, line.verb);
    if (code == kOk) continue;
    std::cerr << "torvs-ctl: " << path << " line " << line.number
              << " failed (exit code " << code << ")\n";
    if (first == kOk) first = code;
    if (!keepGoing || !s.kit().connected()) break;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Operator client for the TORVSH mass mailings", "torvs-ctl"};
  app.add_option("--host", o.host, "host name or address (default 127.0.0.1)");
  app.add_option("--port", o.port, "port (default 2324)")
      ->check(numberIn(1, 65535));
  app.add_option("--user", o.user, "user-id (default from the profile, SYSOP)");
  app.add_option("--password-file", o.passwordFile,
                 "file whose first line is the password");
  app.add_option("--profile", o.profile, "profile in profiles.conf")
      ->capture_default_str();
  app.add_flag("--tls", o.tls, "connect with TLS");
  app.add_option("--fingerprint", o.fingerprint,
                 "expect this certificate (sha256:...); implies --tls");
  app.add_option("--ca-file", o.caFile,
                 "verify the host's certificate by this CA; implies --tls");
  app.add_flag("--accept-new-cert", o.acceptNewCert,
               "trust and record a certificate seen for the first time");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("torvs-ctl ") + TORVS_VERSION);
  app.footer(kExitCodes);

  addVerbs(app, o);
  std::string scriptPath;
  bool keepGoing = false;
  auto* script = app.add_subcommand(
      "script",
      "run the verbs of FILE (- for stdin), one per line, over one "
      "login");
  script->add_option("FILE", scriptPath, "script file, - for stdin")
      ->required();
  script->add_flag("--keep-going", keepGoing,
                   "run the lines after one that failed too");

  if (!knownVerb(app, std::vector<std::string>(argv + 1, argv + argc), "")) {
    std::cerr << "Run with --help for more information.\n";
    return kUsage;
  }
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

  const std::string verb = parsedVerb(app);
  std::optional<std::vector<ScriptLine>> lines;
  if (verb == "script") {
    lines = parseScript(scriptPath, o);
    if (!lines) return kUsage;
  }
  Session s(o);
  if (int code = s.open(); code != kOk) return code;
  if (lines) return runScript(s, *lines, scriptPath, keepGoing);
  return runVerb(s, o, verb);
}
