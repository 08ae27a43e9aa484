/*
 * Registers the operator's subcommands with CLI11 and, once the command line is parsed, turns the
 * chosen one into a list of fields, the verb first. run() hands these to control::request; when
 * nothing listens on the root's socket, a ban verb is carried out by offlineBans on the database
 * instead, and the other verbs fail. Both ways give a Json answer of the same shape, so one piece
 * of code checks "ok" and prints it. The field lists must match the verbs and argument counts that
 * ControlServer's handle() accepts.
 */
#include "bbshost/control/control_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <ostream>
#include <vector>

#include "bbshost/control/control_server.h"
#include "bbshost/access/logon_guard.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/root_lock.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

using control::Json;
using Table = std::vector<std::vector<std::string>>;

// The first pass finds the widest cell of each column, the second pads to it. Rows may differ in
// length, as widths grows to the longest. Widths count bytes, not characters.
void printTable(std::ostream& out, const Table& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell of a row gets no padding, so it adds no blanks at the line's end. In a
      // column 7 wide, "who" is followed by 6 blanks: 4 to fill it and 2 between columns.
      if (i + 1 < row.size())
        line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

// Hours are not wrapped into days: 3725 gives 1:02:05 and 90000 gives 25:00:00. Negative input
// counts as 0.
std::string duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld",
                static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

std::string orDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

void printWho(std::ostream& out, const Json& answer) {
  Table rows{
      {"SESSION", "SERVICE", "USER", "ADDRESS", "SINCE", "IDLE", "DOING"}};
  for (const Json& s : answer["sessions"].items()) {
    std::string doing = s["doing"].text();
    if (!s["module"].text().empty()) doing += " " + s["module"].text();
    rows.push_back({s["session"].text(), s["service"].text(),
                    orDash(s["user"].text()), s["address"].text(),
                    s["since"].text(), duration(s["idle"].asInt()), doing});
  }
  printTable(out, rows);
  // The heading is a row too, so a size of 1 means that no session was added.
  if (rows.size() == 1) out << "(nobody is connected)\n";
}

void printStatus(std::ostream& out, const Json& a) {
  Table services{{"SERVICE", "LISTENING", "SESSIONS", "WAITING"}};
  for (const Json& s : a["services"].items()) {
    services.push_back({s["service"].text(), orDash(s["listening"].text()),
                        s["sessions"].text(), s["waiting"].text()});
  }
  printTable(out, services);
  out << "\n";
  // The server sends an empty time for something that has not happened yet; the count is then left
  // out.
  auto when = [](const Json& time, const Json& count, const char* what) {
    if (time.text().empty()) return std::string("none since the start");
    return time.text() + " (" + count.text() + " " + what + " since the start)";
  };
  printTable(
      out,
      {{"Root:", a["root"].text()},
       {"Sessions:", a["sessions"].text()},
       {"Waiting to log on:", a["waiting"].text()},
       {"Bans:", a["bans"].text()},
       {"Password queue:", a["passwordQueue"].text()},
       {"Last commit:", when(a["lastCommit"], a["commits"], "commit(s)")},
       {"Last sync:", when(a["lastSync"], a["syncs"], "sync(s)")},
       {"Write failures:", a["writeFailures"].text()},
       {"Writes:", a["writesStopped"].text().empty()
                       ? std::string("taken")
                       : "stopped at " + a["writesStopped"].text() +
                             "; restart the host to write again"},
       {"Last nightly cleanup:",
        a["lastNightly"].text().empty() ? "never" : a["lastNightly"].text()}});
}

void printBans(std::ostream& out, const Json& answer) {
  Table rows{{"ADDRESS", "UNTIL", "LEFT"}};
  for (const Json& b : answer["bans"].items()) {
    rows.push_back(
        {b["address"].text(), b["until"].text(), duration(b["left"].asInt())});
  }
  printTable(out, rows);
  if (rows.size() == 1) out << "(no address is banned)\n";
}

int fail(std::ostream& err, const std::string& message) {
  err << journalPrefix(LogLevel::error) << "bbshost: " << message << "\n";
  return 1;
}

// The ban command on host.db alone, with no host serving.
Json offlineBans(const std::string& root, const std::vector<std::string>& f,
                 int minutes, std::string* failure) {
  // The lock is taken before the host is opened and, being declared first, is released last, after
  // guard and host are gone.
  auto lock = RootLock::acquire(root);
  if (!lock) {
    *failure = "nothing answers on " + root + "/" + kControlSocketName +
               ", and " + lock.status().message();
    return {};
  }
  auto host = Host::open(root);
  if (!host) {
    *failure = host.status().message();
    return {};
  }
  const HostSettings& settings = host.value()->settings();
  auto guard =
      LogonGuard::open(host.value()->hostDatabase(), settings.banFailures,
                       std::chrono::minutes(settings.banMinutes));
  if (!guard) {
    *failure = guard.status().message();
    return {};
  }
  Json answer;
  // The server answers these verbs with the same control:: functions, so results and refusals read
  // alike. The last branch takes whatever is left, hence f must hold one of the three ban verbs,
  // with the address in f[1] for lift and add.
  if (f[0] == "ban-list") {
    answer = control::banList(*guard.value());
  } else if (f[0] == "ban-lift") {
    answer = control::banLift(*guard.value(), f[1]);
  } else {
    answer = control::banAdd(*guard.value(), f[1], minutes);
  }
  // Runs after a refusal too. The answer is handed back only when this succeeds, so a ban that
  // could not be stored is not reported as set.
  Status stored = host.value()->commitWrites();
  if (!stored) {
    *failure = stored.message();
    return {};
  }
  return answer;
}

}  // namespace

// CLI11 keeps references to the members bound here and writes them while parsing, so this object
// must not move before that. The subcommands belong to app, which must still exist when run() asks
// them whether they were parsed.
ControlCommands::ControlCommands(CLI::App& app) {
  auto addRoot = [this](CLI::App* command) {
    command->add_option("ROOT", root_, "Root directory")->required();
    command->add_flag("--json", json_, "Print the host's answer as JSON");
  };
  who_ = app.add_subcommand(
      "who",
      "List who is connected to the serving host: session, service, user, "
      "address, since, idle, doing (logon, menu, mailbox, editor, module, "
      "transfer, client)");
  addRoot(who_);
  status_ = app.add_subcommand(
      "status",
      "Show the serving host's state: sessions and waiting connections per "
      "service, bans, password queue, last commit and sync, last nightly "
      "cleanup");
  addRoot(status_);
  kick_ = app.add_subcommand(
      "kick",
      "End a session (a SESSION from who, or every session of a USERID); "
      "the caller is told why");
  addRoot(kick_);
  kick_->add_option("TARGET", target_, "USERID or SESSION (as who shows it)")
      ->required();
  kick_->add_option("--reason", reason_,
                    "What the caller is told (at most 200 characters)");
  auto* ban = app.add_subcommand(
      "ban",
      "List, lift or add bans of addresses (also with no host serving, on "
      "host.db)");
  // Makes ban without list, lift or add a usage error, so run() needs no case for ban alone.
  ban->require_subcommand(1);
  banList_ = ban->add_subcommand("list", "List banned addresses");
  addRoot(banList_);
  banLift_ = ban->add_subcommand(
      "lift", "Lift an address's ban and forget its failed logons");
  addRoot(banLift_);
  banLift_->add_option("ADDRESS", address_, "IP address")->required();
  banAdd_ = ban->add_subcommand("add", "Ban an address for a while");
  addRoot(banAdd_);
  banAdd_->add_option("ADDRESS", address_, "IP address")->required();
  banAdd_->add_option("--minutes", minutes_, "How long the ban lasts")
      ->check(CLI::Range(1, kMaxBanMinutes))
      ->required();
}

std::optional<int> ControlCommands::run(std::ostream& out,
                                        std::ostream& err) const {
  std::vector<std::string> fields;
  if (who_->parsed()) {
    fields = {"who"};
  } else if (status_->parsed()) {
    fields = {"status"};
  } else if (kick_->parsed()) {
    if (Status ok = control::checkReason(reason_); !ok) {
      return fail(err, ok.message());
    }
    // A tab separates the fields of a request, so one inside the target would add a field: "kick"
    // would arrive with three arguments instead of two, and handle() would refuse it.
    if (target_.empty() || target_.find('\t') != std::string::npos) {
      return fail(err, "name a user-id or a session");
    }
    // The reason is sent even when empty, because handle() asks for exactly two arguments after
    // "kick".
    fields = {"kick", target_, reason_};
  } else if (banList_->parsed()) {
    fields = {"ban-list"};
  } else if (banLift_->parsed() || banAdd_->parsed()) {
    auto address = control::checkAddress(address_);
    if (!address) return fail(err, address.status().message());
    if (banLift_->parsed()) {
      fields = {"ban-lift", address.value()};
    } else {
      fields = {"ban-add", address.value(), std::to_string(minutes_)};
    }
  } else {
    return std::nullopt;
  }
  // Three outcomes: an error, an empty optional when no host listens, or the host's answer.
  auto answered = control::request(root_, fields);
  if (!answered) return fail(err, answered.status().message());
  Json answer;
  if (answered->has_value()) {
    // rfind with position 0 can match only at the start, so this tests for the prefix "ban-".
    answer = std::move(**answered);
  } else if (fields[0].rfind("ban-", 0) == 0) {
    std::string failure;
    answer = offlineBans(root_, fields, minutes_, &failure);
    if (!failure.empty()) return fail(err, failure);
  } else {
    return fail(err, "no host serves " + root_ + ": nothing answers on " +
                         root_ + "/" + kControlSocketName);
  }
  // Comes ahead of the "ok" test, so with --json a refusal also prints its JSON on out, then the
  // message on err, and exits with 1.
  if (json_) out << answer.dump() << "\n";
  if (!answer["ok"].asBool()) {
    return fail(err, answer["error"].isString() ? answer["error"].text()
                                                : "the host refused");
  }
  if (json_) return 0;
  const std::string& verb = fields[0];
  if (verb == "who") {
    printWho(out, answer);
  } else if (verb == "status") {
    printStatus(out, answer);
  } else if (verb == "kick") {
    for (const Json& id : answer["kicked"].items()) {
      out << "logged off " << id.text() << "\n";
    }
  } else if (verb == "ban-list") {
    printBans(out, answer);
  } else if (verb == "ban-lift") {
    out << "lifted the ban on " << answer["lifted"].text() << "\n";
  } else {
    out << "banned " << answer["banned"].text() << " for "
        << answer["minutes"].text() << " minute(s)\n";
  }
  return 0;
}

}  // namespace bbs
